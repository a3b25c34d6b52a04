// The script the host runs on its script thread: a game-state sample every 2 s, published for
// the reports, and a screen-state check every 250 ms. Only this thread calls the game's natives
// and touches the handle buffer and the last screen state; nothing here allocates.
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "gamecontext/gamecontext.h"
#include "gamecontext/script_host.h"
#include "gamecontext/snapshot.h"
#include "inspect/inspect.h"
#include "shared/log_texts.h"

namespace {
const uint64_t kPlayerPed = 0xD80958FC74E988A6;
const uint64_t kEntityCoords = 0x3FEF770D40960D5A;
const uint64_t kEntitySpeed = 0xD5037BA82E12416F;
const uint64_t kInteriorFromEntity = 0x2107BA504071A6BB;
const uint64_t kClockHours = 0x25223CA6B4D20B7F;
const uint64_t kClockMinutes = 0x13D2B8ADD79640F2;
const uint64_t kEntityModel = 0x9F47B058362C84B5;
const uint64_t kPedVehicle = 0x9A9112A0FE9A4713;
const uint64_t kDisplayNameFromModel = 0xB215AAC32D25D019;
const uint64_t kPlayerId = 0x4F8644AF03D0E0D6;
const uint64_t kPlayerControlOn = 0x49C32D60007AFA47;
const uint64_t kEntityVisible = 0x47D6F43D77935C75;
const uint64_t kTimecycleModifier = 0xFDF3D97C674AFB66;

// Screen-state bits 0 to 8, each a native without arguments, in bit order.
const uint64_t kScreenFlagNatives[] = {
    0xB16FCE9DDC7BA182, // faded out
    0x797AC7CB535BA28F, // fading out
    0x5C544BC6C57AC575, // fading in
    0x5A859503B0C08678, // faded in
    0x10D0A8F259E93EC9, // loading
    0xD9D2CFFF49FAB35F, // character switch
    0xD3C2E180A40F031E, // cutscene
    0xB0034A223497FFCB, // pause menu
    0x39B5D1B10383F0C8, // gameplay camera rendering
};
const int kControlBit = 9;
const int kVisibleBit = 10;
const DWORD kCheckWaitMs = 250;
const int kChecksPerSample = 8;
const DWORD kQuietGameLineMs = 30000;
// Ped entries of the new-models text are appended while it is at most this long.
const int kNewModelsStopLength = 599;

// Sampler state, written only on the script thread (scriptStartTick/scriptRan also read by the
// device-removal watch: the tick is written before the flag's exchange).
int EntityHandleBuffer[kEntityHandleCapacity];
volatile DWORD scriptStartTick = 0;
volatile LONG scriptRan = 0;          // 0 until the script first runs, then 1 for good
volatile LONG samplerThreadId = 0;    // the script host's thread that runs the sampler
volatile LONG samplerLastRunTick = 0; // GetTickCount each time the sampler gets control back
DWORD LastScreenState = 0xFFFFFFFFu;  // no 11-bit state equals it, so the first check logs
int32_t LastTimecycleModifier = -2;

uint64_t* CallNative(uint64_t hash) {
  ScriptHost.nativeInit(hash);
  return ScriptHost.nativeCall();
}

uint64_t* CallNative(uint64_t hash, uint64_t argument) {
  ScriptHost.nativeInit(hash);
  ScriptHost.nativePush64(argument);
  return ScriptHost.nativeCall();
}

uint64_t* CallNative(uint64_t hash, uint64_t first, uint64_t second) {
  ScriptHost.nativeInit(hash);
  ScriptHost.nativePush64(first);
  ScriptHost.nativePush64(second);
  return ScriptHost.nativeCall();
}

// A 32-bit result sits in the low half of cell 0; the host leaves the high half undefined.
uint32_t Low32(const uint64_t* cell) { return (uint32_t)*cell; }
float FloatCell(const uint64_t* cell) {
  uint32_t bits = Low32(cell);
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// Open-addressing table of the models a list holds: over three times the list's size, so that
// probes stay short.
const unsigned kModelSlots = 512;
static_assert(kModelSlots > 3 * kMaxModels && (kModelSlots & (kModelSlots - 1)) == 0,
              "a sparse power-of-two table");
unsigned ModelSlot(DWORD model) { return (model * 2654435761u) >> 23; } // top 9 bits: 0 to 511

DWORD ModelOfEntity(int32_t handle) {
  return Low32(CallNative(kEntityModel, (uint64_t)(int64_t)handle));
}

void CopyVehicleName(uint64_t address, char* name) {
  if (address == 0 || !IsReadable((uintptr_t)address, 4)) return;
  const char* text = (const char*)(uintptr_t)address;
  // Probe each further page the text reaches into; the slot was zero-filled, so the copy ends.
  for (int i = 0; i < kVehicleNameSize - 1; ++i) {
    uintptr_t at = (uintptr_t)(text + i);
    if (i >= 4 && at % 4096 == 0 && !IsReadable(at, 1)) return;
    if (text[i] == '\0') return;
    name[i] = text[i];
  }
}

// Handles returned by one worldGetAll call, as recorded; only the buffer's worth become models.
int CountedHandles(WorldGetAllFn getAll) {
  return getAll(EntityHandleBuffer, kEntityHandleCapacity);
}
int HandlesInBuffer(int count) {
  return count < kEntityHandleCapacity ? count : kEntityHandleCapacity;
}

void FillSample(GameSnapshot* sample, const GameSnapshot* previous) {
  uint64_t character = *CallNative(kPlayerPed);
  const uint64_t* position = CallNative(kEntityCoords, character, 1);
  sample->posX = FloatCell(position);
  sample->posY = FloatCell(position + 1);
  sample->posZ = FloatCell(position + 2);
  sample->speed = FloatCell(CallNative(kEntitySpeed, character));
  sample->interiorId = (int32_t)Low32(CallNative(kInteriorFromEntity, character));
  sample->clockHour = (int32_t)Low32(CallNative(kClockHours));
  sample->clockMinute = (int32_t)Low32(CallNative(kClockMinutes));
  sample->playerModel = Low32(CallNative(kEntityModel, character));
  int32_t vehicle = (int32_t)Low32(CallNative(kPedVehicle, character, 0));
  if (vehicle != 0) {
    sample->vehicleModel = ModelOfEntity(vehicle);
    CopyVehicleName(*CallNative(kDisplayNameFromModel, (uint64_t)sample->vehicleModel),
                    sample->vehicleName);
  }

  if (ScriptHost.worldGetAllVehicles) {
    sample->vehicleCount = CountedHandles(ScriptHost.worldGetAllVehicles);
    sample->vehicleModelCount =
        CollectModels(HandlesInBuffer(sample->vehicleCount), sample->vehicleModels);
  }
  if (ScriptHost.worldGetAllPeds) {
    sample->pedCount = CountedHandles(ScriptHost.worldGetAllPeds);
    sample->pedModelCount = CollectModels(HandlesInBuffer(sample->pedCount), sample->pedModels);
  }
  if (ScriptHost.worldGetAllObjects)
    sample->objectCount = CountedHandles(ScriptHost.worldGetAllObjects);

  if (previous) {
    sample->newVehicleModelCount =
        NewModels(sample->vehicleModels, sample->vehicleModelCount, previous->vehicleModels,
                  previous->vehicleModelCount, sample->newVehicleModels);
    sample->newPedModelCount =
        NewModels(sample->pedModels, sample->pedModelCount, previous->pedModels,
                  previous->pedModelCount, sample->newPedModels);
  }
}

void LogGameLine(const GameSnapshot* sample) {
  char text[640];
  int length = 0;
  for (int i = 0; i < sample->newVehicleModelCount; ++i)
    length +=
        _snprintf(text + length, sizeof text - length, "V:%08lX ", sample->newVehicleModels[i]);
  for (int i = 0; i < sample->newPedModelCount && length <= kNewModelsStopLength; ++i)
    length += _snprintf(text + length, sizeof text - length, "P:%08lX ", sample->newPedModels[i]);
  text[length] = '\0';
  LogLine(ZK_TEXT_SAMPLER "%.0f %.0f %.0f int %d | veic %d peds %d objs %d | novos: %s",
          (double)sample->posX, (double)sample->posY, (double)sample->posZ, sample->interiorId,
          sample->vehicleCount, sample->pedCount, sample->objectCount, length ? text : "-");
}

// Takes, publishes and maybe reports one sample; returns whether the "jogo:" line was written.
bool TakeSample(DWORD lastGameLineTick) {
  const GameSnapshot* previous = nullptr;
  GameSnapshot* sample = BeginSnapshot(&previous);
  sample->tick = GetTickCount();
  FillSample(sample, previous);
  PublishSnapshot(sample);
  if (sample->newVehicleModelCount == 0 && sample->newPedModelCount == 0 &&
      GetTickCount() - lastGameLineTick <= kQuietGameLineMs)
    return false;
  BeginRoutineLines();
  LogGameLine(sample);
  EndRoutineLines();
  return true;
}

const char* FadeWord(DWORD state) {
  if (state & 1) return "ESCURECIDA (fade out completo)";
  if (state & 2) return "ESCURECENDO";
  if (state & 4) return "CLAREANDO";
  if (state & 8) return "normal (fade in completo)";
  return "sem estado de fade";
}

void CheckScreenState() {
  DWORD state = 0;
  for (int bit = 0; bit < (int)(sizeof kScreenFlagNatives / sizeof kScreenFlagNatives[0]); ++bit)
    if (Low32(CallNative(kScreenFlagNatives[bit])) != 0) state |= 1u << bit;
  uint64_t player = *CallNative(kPlayerId);
  if (Low32(CallNative(kPlayerControlOn, player)) != 0) state |= 1u << kControlBit;
  uint64_t character = *CallNative(kPlayerPed);
  if (Low32(CallNative(kEntityVisible, character)) != 0) state |= 1u << kVisibleBit;
  int32_t modifier = (int32_t)Low32(CallNative(kTimecycleModifier));

  if (state == LastScreenState && modifier == LastTimecycleModifier) return;
  LastScreenState = state;
  LastTimecycleModifier = modifier;
  BeginRoutineLines();
  LogLine(ZK_TEXT_SCREEN
          "%s | carregamento %s | troca de personagem %s | cena %s | pausa %s | camera de "
          "jogo %s | controle do jogador %s | jogador visivel %s | modificador de timecycle %d",
          FadeWord(state), state & (1u << 4) ? "ATIVO" : "nao",
          state & (1u << 5) ? "EM CURSO" : "nao", state & (1u << 6) ? "TOCANDO" : "nao",
          state & (1u << 7) ? "ABERTA" : "nao", state & (1u << 8) ? "sim" : "NAO (outra camera)",
          state & (1u << kControlBit) ? "sim" : "NAO", state & (1u << kVisibleBit) ? "sim" : "NAO",
          modifier);
  EndRoutineLines();
}
} // namespace

int CollectModels(int count, DWORD* list) {
  // Which models the list holds, by hash: searching the list itself for each of 4096 handles
  // took hundreds of microseconds of the game's script thread in a crowded world. A slot holds
  // the model's index in the list plus one, 0 when free; the table never fills, so every probe
  // ends at a free slot or at the model.
  uint16_t slots[kModelSlots] = {};
  int used = 0;
  for (int i = 0; i < count && i < kEntityHandleCapacity; ++i) {
    DWORD model = ModelOfEntity(EntityHandleBuffer[i]);
    if (used >= kMaxModels) continue; // every handle still costs its native, as the host expects
    unsigned slot = ModelSlot(model);
    while (slots[slot] != 0 && list[slots[slot] - 1] != model) slot = (slot + 1) % kModelSlots;
    if (slots[slot] != 0) continue;
    list[used++] = model;
    slots[slot] = (uint16_t)used;
  }
  return used;
}

int NewModels(const DWORD* current, int currentCount, const DWORD* previous, int previousCount,
              DWORD* out) {
  int found = 0;
  for (int i = 0; i < currentCount && found < kMaxNewModels; ++i) {
    bool known = false;
    for (int j = 0; j < previousCount && !known; ++j) known = previous[j] == current[i];
    if (!known) out[found++] = current[i];
  }
  return found;
}

void SamplerScript() {
  LogLine("contexto do jogo: script ScriptHookV rodando");
  scriptStartTick = GetTickCount();
  InterlockedExchange(&samplerThreadId, (LONG)GetCurrentThreadId());
  InterlockedExchange(&samplerLastRunTick, (LONG)scriptStartTick);
  InterlockedExchange(&scriptRan, 1);
  DWORD lastGameLineTick = GetTickCount();
  for (;;) {
    if (TakeSample(lastGameLineTick)) lastGameLineTick = GetTickCount();
    for (int check = 0; check < kChecksPerSample; ++check) {
      CheckScreenState();
      ScriptHost.scriptWait(kCheckWaitMs);
      InterlockedExchange(&samplerLastRunTick, (LONG)GetTickCount());
    }
  }
}

bool ScriptRan() { return InterlockedCompareExchange(&scriptRan, 0, 0) != 0; }

DWORD ScriptStartTick() { return scriptStartTick; }

DWORD SamplerThreadId() { return (DWORD)InterlockedCompareExchange(&samplerThreadId, 0, 0); }

DWORD SamplerLastRunTick() { return (DWORD)InterlockedCompareExchange(&samplerLastRunTick, 0, 0); }
