// The game-state sample record and its two-slot publication, shared by the sampler (the only
// writer, on the script host's thread) and LogGameContext (any reader, any thread).
#pragma once
#include <windows.h>
#include <stdint.h>

#include <atomic>

const int kMaxModels = 160;   // distinct models kept per list, in the order first met
const int kMaxNewModels = 40; // models new since the previous sample, per list
const int kVehicleNameSize = 32;

// One complete sample of the game state; fixed size, no pointers, zero-filled before each use.
struct GameSnapshot {
  DWORD tick; // GetTickCount() when the sample began
  float posX;
  float posY;
  float posZ;
  float speed; // m/s
  int32_t interiorId;
  int32_t clockHour;
  int32_t clockMinute;
  DWORD playerModel;
  DWORD vehicleModel; // 0 on foot
  char vehicleName[kVehicleNameSize];
  int32_t vehicleCount;
  int32_t pedCount;
  int32_t objectCount;
  int32_t vehicleModelCount;
  int32_t pedModelCount;
  DWORD vehicleModels[kMaxModels];
  DWORD pedModels[kMaxModels];
  int32_t newVehicleModelCount;
  int32_t newPedModelCount;
  DWORD newVehicleModels[kMaxNewModels];
  DWORD newPedModels[kMaxNewModels];
};

// The two alternating slots; the one SnapshotIndex names is complete and is never written.
extern GameSnapshot SnapshotSlots[2];
// -1 until the first sample is published, then 0 or 1: the slot of the latest complete sample.
// Written only by the sampler, with one release store per sample.
extern std::atomic<int32_t> SnapshotIndex;

// Writer side: zero-fills the slot SnapshotIndex does not name and returns it; *previous gets
// the published slot, or null before the first sample.
GameSnapshot* BeginSnapshot(const GameSnapshot** previous);
// Makes `slot` (returned by BeginSnapshot) the latest complete sample.
void PublishSnapshot(const GameSnapshot* slot);

// Milliseconds from `tick` to `now` on the 32-bit tick counter, across its wrap.
DWORD SnapshotAgeMs(DWORD now, DWORD tick);
