// The stand-in script host's simulated world: a schedule of events read from
// "ScriptHookV.world" next to the DLL, applied as the script's own waited time passes.
#pragma once
#include <windows.h>
#include <stdint.h>

// Handles the world hands out; vehicle and ped list handles count up from their bases.
const int32_t kPlayerCharacter = 0x100;
const uint64_t kPlayerIndex = 3;
const int32_t kVehicleHandleBase = 0x10000;
const int32_t kPedHandleBase = 0x40000;
const int32_t kObjectHandleBase = 0x80000;

// `name` in the folder of the stand-in DLL; `path` holds MAX_PATH bytes.
void PathBesideThisModule(const char* name, char* path);
// Reads the schedule once; a missing file leaves an empty world (player at 0 0 0 on foot).
void LoadWorld();
// Applies every event due at `scriptMs` (milliseconds the script has waited so far).
void AdvanceWorld(DWORD scriptMs);

// Evaluates one native; fills `cells` (4 cells) and returns false when the hash is unknown or
// an argument is not what the game expects.
bool EvaluateNative(uint64_t hash, const uint64_t* arguments, int argumentCount, uint64_t* cells);
enum FaultKind {
  kNoFault,
  kFaultAccessViolation, // a write to an unmapped address, as a broken native would do
  kFaultRaised,          // RaiseException(kRaisedFaultCode), continuable
};
const DWORD kRaisedFaultCode = 0xE0005A4B;
// The fault scheduled for this native and due now, once; kNoFault otherwise.
FaultKind NativeFault(uint64_t hash);
// A stall scheduled by "stall MS" and due now, once: the script thread stops that long; else 0.
DWORD TakeScriptStall();
// Fills `handles` like the host's worldGetAll exports; returns the world's full count.
int ListVehicles(int* handles, int capacity);
int ListPeds(int* handles, int capacity);
int ListObjects(int* handles, int capacity);

// "ticks COUNT MS" makes the host time the script's next COUNT ticks (from its start or the end
// of a wait to its next wait), sleep MS ms for every wait whatever it asked for, and write no
// trace; it then writes one tick per line, in microseconds, to "ScriptHookV.ticks" beside it.
void StartTickTiming(int count, DWORD sleepMs);
bool TimingTicks();
DWORD TickSleepMs();
void NoteTickStart();
void NoteTickEnd();
