// The latest game-state sample and its report block. The sampler fills one slot while readers
// use the other; LogGameContext runs inside exception handlers and end-of-process hooks, so it
// takes no lock but the log's, allocates nothing and reads only the static slots.
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "gamecontext/gamecontext.h"
#include "gamecontext/snapshot.h"
#include "shared/log_texts.h"

// Written only by the sampler on the script thread; read by any report, from any thread.
GameSnapshot SnapshotSlots[2];
std::atomic<int32_t> SnapshotIndex(-1); // -1 until the first sample, then the slot last published

namespace {
const int kTextSize = 2048;
const int kModelListStopLength = 1899; // appending stops once the text is longer than this

// Appends "%08lX " per model to `text` (holding `length` characters); with `stopLength` >= 0,
// stops as soon as the text is longer than it. Returns the new length.
int AppendModels(char* text, int length, const DWORD* models, int count, int stopLength) {
  for (int i = 0; i < count; ++i) {
    if (stopLength >= 0 && length > stopLength) break;
    int written = _snprintf(text + length, kTextSize - length, "%08lX ", models[i]);
    if (written < 0) break; // no room left: the buffer is sized so this never happens
    length += written;
  }
  text[length] = '\0';
  return length;
}

int ClampCount(int32_t count, int limit) { return count < 0 ? 0 : count > limit ? limit : count; }

void LogModelLine(const char* format, const DWORD* models, int32_t count) {
  char text[kTextSize];
  text[0] = '\0';
  AppendModels(text, 0, models, ClampCount(count, kMaxModels), kModelListStopLength);
  LogLine(format, text);
}

void LogNewModelLine(const char* format, const DWORD* models, int32_t count) {
  char text[kTextSize];
  text[0] = '\0';
  int length = AppendModels(text, 0, models, ClampCount(count, kMaxNewModels), -1);
  LogLine(format, length ? text : "-");
}
} // namespace

GameSnapshot* BeginSnapshot(const GameSnapshot** previous) {
  int32_t published = SnapshotIndex.load(std::memory_order_relaxed); // only we write it
  GameSnapshot* slot = &SnapshotSlots[published < 0 ? 0 : 1 - published];
  *previous = published < 0 ? nullptr : &SnapshotSlots[published];
  memset(slot, 0, sizeof *slot);
  return slot;
}

void PublishSnapshot(const GameSnapshot* slot) {
  SnapshotIndex.store((int32_t)(slot - SnapshotSlots), std::memory_order_release);
}

DWORD SnapshotAgeMs(DWORD now, DWORD tick) { return now - tick; }

void LogGameContext(const char* label) {
  int32_t index = SnapshotIndex.load(std::memory_order_acquire);
  if (index < 0 || index > 1) {
    LogLine(ZK_TEXT_CONTEXT "%s): ainda sem retrato", label);
    return;
  }
  const GameSnapshot& sample = SnapshotSlots[index];
  char vehicleName[kVehicleNameSize];
  memcpy(vehicleName, sample.vehicleName, sizeof vehicleName);
  vehicleName[kVehicleNameSize - 1] = '\0';

  LogLine(ZK_TEXT_CONTEXT
          "%s, %lu ms antes): pos %.1f %.1f %.1f | vel %.1f m/s | interior %d "
          "| hora %02d:%02d | jogador 0x%08lX | veiculo 0x%08lX %s",
          label, SnapshotAgeMs(GetTickCount(), sample.tick), (double)sample.posX,
          (double)sample.posY, (double)sample.posZ, (double)sample.speed, sample.interiorId,
          sample.clockHour, sample.clockMinute, sample.playerModel, sample.vehicleModel,
          vehicleName);
  LogLine("  no mundo: %d veiculos (%d modelos), %d peds (%d modelos), %d objetos",
          sample.vehicleCount, sample.vehicleModelCount, sample.pedCount, sample.pedModelCount,
          sample.objectCount);
  LogModelLine("  modelos de veiculos: %s", sample.vehicleModels, sample.vehicleModelCount);
  LogModelLine("  modelos de peds: %s", sample.pedModels, sample.pedModelCount);
  LogNewModelLine("  veiculos que ACABARAM de aparecer (ultimos 2 s): %s", sample.newVehicleModels,
                  sample.newVehicleModelCount);
  LogNewModelLine("  peds que ACABARAM de aparecer (ultimos 2 s): %s", sample.newPedModels,
                  sample.newPedModelCount);
}
