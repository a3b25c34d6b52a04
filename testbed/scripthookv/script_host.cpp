// Stand-in for the game's script host: runs each registered script on a script thread of its
// own, lets it wait, and answers native calls from the simulated world. After every wait it
// appends what the script asked for since the previous one to "ScriptHookV.trace" beside it,
// for the tests to count (a file of its own: the game's console output would interleave).
// With the world's "ticks" event it times the script's ticks instead, for the benchmarks.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "world.h"

typedef void (*ScriptFunction)();

namespace {
const int kMaxArguments = 32;
const uint64_t kEntityModel = 0x9F47B058362C84B5;
const uint64_t kDisplayName = 0xB215AAC32D25D019;

// Written and read on the script thread only, except `scriptThreadId` (set at registration).
volatile DWORD scriptThreadId = 0;
DWORD scriptMs = 0; // milliseconds the script has waited so far: the world's clock
uint64_t pendingHash = 0;
uint64_t arguments[kMaxArguments];
int argumentCount = 0;
uint64_t resultCells[4];
volatile uintptr_t faultAddress = 0x10; // never mapped: a scheduled fault writes here

// Counts since the previous wait, printed and reset by scriptWait.
struct Counters {
  unsigned long natives, models, names, wrong, legacy;
} counts;

void Print(const char* format, ...) {
  if (TimingTicks()) return; // a timed tick holds only what the script itself costs
  char text[512];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return;
  if (length >= (int)sizeof text) length = sizeof text - 1;
  static HANDLE trace = INVALID_HANDLE_VALUE; // opened on first use, never closed
  if (trace == INVALID_HANDLE_VALUE) {
    char path[MAX_PATH];
    PathBesideThisModule("ScriptHookV.trace", path);
    trace = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  DWORD written = 0;
  WriteFile(trace, text, (DWORD)length, &written, nullptr);
}

void NoteWrongCall(const char* what, uint64_t hash) {
  ++counts.wrong;
  Print("shv: chamada errada (%s) 0x%016llX\n", what, (unsigned long long)hash);
}

// The script thread stuck in the host, as a game's main thread stuck in the game would be.
__attribute__((noinline)) void StallScriptThread(DWORD milliseconds) {
  Sleep(milliseconds);
  __asm__ volatile(""); // keeps the call to Sleep from becoming a tail jump
}

DWORD WINAPI ScriptThread(LPVOID script) {
  scriptThreadId = GetCurrentThreadId();
  AdvanceWorld(scriptMs);
  NoteTickStart();
  ((ScriptFunction)script)();
  return 0;
}

int ListOnScriptThread(int (*list)(int*, int), int* handles, int capacity, const char* name) {
  if (GetCurrentThreadId() != scriptThreadId) NoteWrongCall(name, 0);
  AdvanceWorld(scriptMs);
  int count = list(handles, capacity);
  Print("shv: %s %d\n", name, count);
  return count;
}
} // namespace

extern "C" {
void ShvScriptRegister(HMODULE module, ScriptFunction script) {
  Print("shv: script registrado (modulo %s)\n", module ? "informado" : "nulo");
  LoadWorld();
  // Under the loader lock when called from a plug-in's attach: start the thread, never wait.
  HANDLE thread = CreateThread(nullptr, 0, ScriptThread, (LPVOID)script, 0, nullptr);
  if (thread) CloseHandle(thread);
}

void ShvScriptWait(DWORD milliseconds) {
  NoteTickEnd();
  Print("shv: espera %lu ms em %lu: nativas %lu modelos %lu nomes %lu erradas %lu legado %lu\n",
        milliseconds, scriptMs, counts.natives, counts.models, counts.names, counts.wrong,
        counts.legacy);
  memset(&counts, 0, sizeof counts);
  if (DWORD stall = TakeScriptStall()) StallScriptThread(stall);
  Sleep(TimingTicks() ? TickSleepMs() : milliseconds);
  scriptMs += milliseconds;
  NoteTickStart();
}

void ShvNativeInit(uint64_t hash) {
  pendingHash = hash;
  argumentCount = 0;
}

void ShvNativePush64(uint64_t argument) {
  if (argumentCount < kMaxArguments) arguments[argumentCount++] = argument;
}

uint64_t* ShvNativeCall() {
  uint64_t hash = pendingHash;
  ++counts.natives;
  if (hash == kEntityModel) ++counts.models;
  if (hash == kDisplayName) ++counts.names;
  if (GetCurrentThreadId() != scriptThreadId) NoteWrongCall("fora do script thread", hash);
  AdvanceWorld(scriptMs);
  FaultKind fault = NativeFault(hash);
  if (fault != kNoFault) Print("shv: falha provocada em 0x%016llX\n", (unsigned long long)hash);
  if (fault == kFaultAccessViolation) *(volatile int*)faultAddress = 1;
  if (fault == kFaultRaised) RaiseException(kRaisedFaultCode, 0, 0, nullptr);
  if (!EvaluateNative(hash, arguments, argumentCount, resultCells))
    NoteWrongCall("hash ou argumentos", hash);
  pendingHash = 0;
  argumentCount = 0;
  return resultCells;
}

// An older entry point whose decorated name contains the current one's and sorts before it.
uint64_t* ShvLegacyNativeCall() {
  ++counts.legacy;
  return ShvNativeCall();
}

int ShvWorldGetAllVehicles(int* handles, int capacity) {
  return ListOnScriptThread(ListVehicles, handles, capacity, "veiculos");
}
int ShvWorldGetAllPeds(int* handles, int capacity) {
  return ListOnScriptThread(ListPeds, handles, capacity, "peds");
}
int ShvWorldGetAllObjects(int* handles, int capacity) {
  return ListOnScriptThread(ListObjects, handles, capacity, "objetos");
}
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
