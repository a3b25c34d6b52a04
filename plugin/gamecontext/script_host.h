// Inside the game-context subsystem: the script host's entry points as the binding found them,
// and the sampler script's pieces. Other subsystems use gamecontext/gamecontext.h only.
#pragma once
#include <windows.h>
#include <stdint.h>

typedef void (*ScriptFunction)();
typedef void (*ScriptRegisterFn)(HMODULE module, ScriptFunction script);
typedef void (*ScriptWaitFn)(DWORD milliseconds);
typedef void (*NativeInitFn)(uint64_t hash);
typedef void (*NativePush64Fn)(uint64_t argument);
typedef uint64_t* (*NativeCallFn)();                      // result as 64-bit cells
typedef int (*WorldGetAllFn)(int* handles, int capacity); // handles written

// The script host's services; each null until found. Written by BindScriptHookV before it
// registers the sampler, read only by the sampler on the script thread afterwards.
struct ScriptHostEntryPoints {
  ScriptWaitFn scriptWait;
  NativeInitFn nativeInit;
  NativePush64Fn nativePush64;
  NativeCallFn nativeCall;
  WorldGetAllFn worldGetAllVehicles; // optional, like the two below
  WorldGetAllFn worldGetAllPeds;
  WorldGetAllFn worldGetAllObjects;
};
extern ScriptHostEntryPoints ScriptHost;

// The first export of a loaded module whose name contains `pattern` (case-sensitive), in the
// order of its name table; null when none does or the headers do not hold together.
void* FindExportBySubstring(HMODULE module, const char* pattern);

// The script registered with the host: samples every 2 s, checks the screen every 250 ms.
void SamplerScript();

const int kEntityHandleCapacity = 4096;
// Distinct models of the first `count` handles of the entity buffer, first met first (<= 160).
int CollectModels(int count, DWORD* list);
// Models of `current` that `previous` lacks, in order, at most 40.
int NewModels(const DWORD* current, int currentCount, const DWORD* previous, int previousCount,
              DWORD* out);
