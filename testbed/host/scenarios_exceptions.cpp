// Exceptions the stand-in game raises for the exception-report tests: faults of every kind from
// small machine-code stubs (resumed by skipping the faulting instruction, as if a handler of the
// game had dealt with them), raised codes, C++ throws from zk_cppfixture.dll, debug output,
// unhandled crashes, a real stack overflow, a report under a held heap lock, and a storm of
// exceptions on eight threads.
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../cppfixture/cpp_fixture.h"
#include "scenario.h"

namespace {
// Stub offsets in the code page; each faults at its first instruction unless noted.
const size_t kReadStub = 0x00;      // mov rax,[rcx]; ret
const size_t kWriteStub = 0x10;     // mov [rcx],rax; ret
const size_t kIllegalStub = 0x20;   // ud2; ret
const size_t kBreakStub = 0x30;     // int3; ret
const size_t kRegistersStub = 0x40; // loads r8..r11 and rdx from the table at rdx, then reads [rcx]
const size_t kRegistersFault = 0x40 + 19;

const unsigned char kReadCode[] = {0x48, 0x8B, 0x01, 0xC3};
const unsigned char kWriteCode[] = {0x48, 0x89, 0x01, 0xC3};
const unsigned char kIllegalCode[] = {0x0F, 0x0B, 0xC3};
const unsigned char kBreakCode[] = {0xCC, 0xC3};
const unsigned char kRegistersCode[] = {
    0x4C, 0x8B, 0x42, 0x08, // mov r8,[rdx+8]
    0x4C, 0x8B, 0x4A, 0x10, // mov r9,[rdx+16]
    0x4C, 0x8B, 0x52, 0x18, // mov r10,[rdx+24]
    0x4C, 0x8B, 0x5A, 0x20, // mov r11,[rdx+32]
    0x48, 0x8B, 0x12,       // mov rdx,[rdx]
    0x48, 0x8B, 0x01,       // mov rax,[rcx]
    0xC3,                   // ret
};

unsigned char* codePage = nullptr;      // the stubs above; written once before any fault
unsigned char* pageAfterHole = nullptr; // a read stub at the first byte of a page after a hole
unsigned char* dataPage = nullptr; // read-write, not executable: the target of the execute fault
volatile LONG resumeRaised = 0;    // 1 while "raise" wants its codes resumed
HANDLE reportsDone = nullptr;      // set by the game's handler once the plug-in's reports ran

typedef void (*StubFn)(uintptr_t rcx, uintptr_t rdx);

// Straight to the handle: no buffer, no heap.
void WriteOut(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)strlen(text), &written, nullptr);
}

bool IsOurStub(uintptr_t rip, uintptr_t stub) {
  return codePage && rip == (uintptr_t)codePage + stub;
}

// Stands for the game's own handling: steps over the stubs' faults, resumes raised codes and C++
// throws, and returns from the execute fault. Registered after the plug-in's handler.
LONG CALLBACK ResumeLikeTheGame(EXCEPTION_POINTERS* pointers) {
  CONTEXT* context = pointers->ContextRecord;
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  uintptr_t rip = (uintptr_t)context->Rip;
  if (IsOurStub(rip, kReadStub) || IsOurStub(rip, kWriteStub) || IsOurStub(rip, kRegistersFault) ||
      (pageAfterHole && rip == (uintptr_t)pageAfterHole)) {
    context->Rip += 3;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (IsOurStub(rip, kIllegalStub)) {
    context->Rip += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (IsOurStub(rip, kBreakStub)) {
    context->Rip += 1;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (IsOurStub(rip, kBreakStub + 1)) return EXCEPTION_CONTINUE_EXECUTION; // already past int3
  if (dataPage && rip == (uintptr_t)dataPage) {
    context->Rip = *(DWORD64*)context->Rsp;
    context->Rsp += 8;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (record->ExceptionCode == 0xE06D7363 && reportsDone) {
    // The plug-in's handler ran before this one: its reports are complete. Wine's own raise path
    // may take the heap once handlers are done, so the lock is given back from here.
    SetEvent(reportsDone);
    WriteOut("host: heap-locked reports done\n");
  }
  if (record->ExceptionCode == 0xE06D7363 || record->ExceptionCode == 0x406D1388 || resumeRaised)
    return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_CONTINUE_SEARCH;
}

void PrepareStubs() {
  if (codePage) return;
  unsigned char* page = (unsigned char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE,
                                                     PAGE_EXECUTE_READWRITE);
  memset(page, 0xCC, 0x1000);
  memcpy(page + kReadStub, kReadCode, sizeof kReadCode);
  memcpy(page + kWriteStub, kWriteCode, sizeof kWriteCode);
  memcpy(page + kIllegalStub, kIllegalCode, sizeof kIllegalCode);
  memcpy(page + kBreakStub, kBreakCode, sizeof kBreakCode);
  memcpy(page + kRegistersStub, kRegistersCode, sizeof kRegistersCode);
  FlushInstructionCache(GetCurrentProcess(), page, 0x1000);

  unsigned char* reserved =
      (unsigned char*)VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  unsigned char* after =
      (unsigned char*)VirtualAlloc(reserved + 0x1000, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
  memcpy(after, kReadCode, sizeof kReadCode);
  FlushInstructionCache(GetCurrentProcess(), after, 0x1000);
  pageAfterHole = after;

  dataPage =
      (unsigned char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  codePage = page;
  AddVectoredExceptionHandler(0, ResumeLikeTheGame);
}

void RunStub(size_t offset, uintptr_t rcx, uintptr_t rdx) {
  ((StubFn)(void*)(codePage + offset))(rcx, rdx);
}

void FaultOnce(const char* kind) {
  if (strcmp(kind, "read") == 0) RunStub(kReadStub, 0x10, 0);
  else if (strcmp(kind, "write0") == 0) RunStub(kWriteStub, 0, 0);
  else if (strcmp(kind, "illegal") == 0) RunStub(kIllegalStub, 0, 0);
  else if (strcmp(kind, "breakpoint") == 0) RunStub(kBreakStub, 0, 0);
  else if (strcmp(kind, "pagestart") == 0) ((StubFn)(void*)pageAfterHole)(0x10, 0);
  else if (strcmp(kind, "exec") == 0) ((StubFn)(void*)dataPage)(0, 0);
}

// fault KIND COUNT: read, write0, exec, illegal, breakpoint or pagestart, resumed each time.
int Fault(int argc, char** argv) {
  if (argc < 2) return -1;
  PrepareStubs();
  int count = atoi(argv[1]);
  for (int i = 0; i < count; ++i) FaultOnce(argv[0]);
  printf("host: fault %s x%d done\n", argv[0], count);
  return 2;
}

// raise CODE COUNT FLAGS: RaiseException with no parameters, resumed each time.
int Raise(int argc, char** argv) {
  if (argc < 3) return -1;
  PrepareStubs();
  DWORD code = strtoul(argv[0], nullptr, 0);
  int count = atoi(argv[1]);
  DWORD flags = strtoul(argv[2], nullptr, 0);
  InterlockedExchange(&resumeRaised, 1);
  for (int i = 0; i < count; ++i) RaiseException(code, flags, 0, nullptr);
  InterlockedExchange(&resumeRaised, 0);
  printf("host: raise 0x%08lX x%d done\n", code, count);
  return 3;
}

// quiet: debug output, narrow and wide, and naming the thread for a debugger.
int Quiet(int, char**) {
  PrepareStubs();
  OutputDebugStringA("host: texto de depuracao");
  OutputDebugStringW(L"host: texto de depuracao largo");
  struct {
    DWORD type;
    LPCSTR name;
    DWORD threadId;
    DWORD flags;
  } naming = {0x1000, "host-main", (DWORD)-1, 0};
  RaiseException(0x406D1388, 0, sizeof naming / sizeof(ULONG_PTR), (const ULONG_PTR*)&naming);
  printf("host: quiet done\n");
  return 0;
}

// registers: a read fault with RDX on a heap copy of a fixture object, R8 on a text, R9 in the
// host's code, R10 on freed memory and R11 a small number.
int Registers(int, char**) {
  PrepareStubs();
  HMODULE fixture = LoadLibraryA(ZK_FIXTURE_DLL);
  FixtureVtableFn vtable =
      fixture ? (FixtureVtableFn)(void*)GetProcAddress(fixture, "FixtureVtable") : nullptr;
  if (!vtable) {
    printf("host: registers needs %s\n", ZK_FIXTURE_DLL);
    return 0;
  }
  uint64_t* heap =
      (uint64_t*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  heap[0] = (uintptr_t)vtable();
  char* text = (char*)heap + 0x100;
  strcpy(text, "ZK_CrashLog host text");
  uint64_t* freed =
      (uint64_t*)VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  VirtualFree(freed, 0x10000, MEM_DECOMMIT);
  uint64_t* table = heap + 0x100;
  table[0] = (uintptr_t)heap;
  table[1] = (uintptr_t)text;
  table[2] = (uintptr_t)&Registers;
  table[3] = (uintptr_t)freed + 0x20;
  table[4] = 5;
  printf("host: registers rdx=%016llX r8=%016llX r9=%016llX r10=%016llX\n",
         (unsigned long long)table[0], (unsigned long long)table[1], (unsigned long long)table[2],
         (unsigned long long)table[3]);
  RunStub(kRegistersStub, (uintptr_t)freed, (uintptr_t)table);
  printf("host: registers done\n");
  return 0;
}

// The entry NAME=... of the process's environment block, or null.
const char* EnvironmentEntry(const char* environment, const char* name) {
  size_t length = strlen(name);
  for (const char* entry = environment; *entry; entry += strlen(entry) + 1)
    if (_strnicmp(entry, name, length) == 0 && entry[length] == '=') return entry;
  return nullptr;
}

// names ARG: a read fault, resumed, with RDX on the command line from this verb on (where a
// program keeps its arguments), R8, R9 and R10 on the environment's USERNAME, COMPUTERNAME and
// USERPROFILE entries: texts in memory that hold the player's names.
int Names(int argc, char**) {
  if (argc < 1) return -1;
  PrepareStubs();
  const char* environment = GetEnvironmentStringsA();
  const char* arguments = strstr(GetCommandLineA(), "exc-names");
  uint64_t* table =
      (uint64_t*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  table[0] = (uintptr_t)arguments;
  table[1] = (uintptr_t)EnvironmentEntry(environment, "USERNAME");
  table[2] = (uintptr_t)EnvironmentEntry(environment, "COMPUTERNAME");
  table[3] = (uintptr_t)EnvironmentEntry(environment, "USERPROFILE");
  table[4] = 5;
  RunStub(kRegistersStub, 0x10, (uintptr_t)table);
  printf("host: names done\n");
  return 1;
}

FixtureThrowFn LoadThrow() {
  PrepareStubs();
  HMODULE fixture = LoadLibraryA(ZK_FIXTURE_DLL);
  return fixture ? (FixtureThrowFn)(void*)GetProcAddress(fixture, "FixtureThrow") : nullptr;
}

// cpp TYPE SITE COUNT: C++ throws of a fixture type from one site, each caught by the game.
int Cpp(int argc, char** argv) {
  if (argc < 3) return -1;
  FixtureThrowFn throwIt = LoadThrow();
  HMODULE fixture = GetModuleHandleA(ZK_FIXTURE_DLL);
  FixtureStdExceptionFn message =
      fixture ? (FixtureStdExceptionFn)(void*)GetProcAddress(fixture, "FixtureStdException")
              : nullptr;
  if (!throwIt || !message) return 3;
  int count = atoi(argv[2]);
  for (int i = 0; i < count; ++i)
    throwIt(atoi(argv[0]), message("host throw"), atoi(argv[1]), 4, 0);
  printf("host: cpp x%d done\n", count);
  return 3;
}

// An MSVC C++ throw of std::runtime_error from the fixture that no handler of the game takes:
// nothing of the resuming handler is registered for it.
void ThrowUnhandled() {
  HMODULE fixture = LoadLibraryA(ZK_FIXTURE_DLL);
  FixtureThrowFn throwIt =
      fixture ? (FixtureThrowFn)(void*)GetProcAddress(fixture, "FixtureThrow") : nullptr;
  FixtureStdExceptionFn message =
      fixture ? (FixtureStdExceptionFn)(void*)GetProcAddress(fixture, "FixtureStdException")
              : nullptr;
  if (!throwIt || !message) {
    printf("host: crash cpp needs %s\n", ZK_FIXTURE_DLL);
    return;
  }
  throwIt(kFixtureRuntimeError, message("host unhandled throw"), 0, 4, EXCEPTION_NONCONTINUABLE);
}

// crash KIND: an exception nothing handles. av: write to 0 in the host's code; jump: a call to
// an address in no module; raise CODE: RaiseException of that code; cpp: a C++ throw from the
// fixture (run it before any verb that registers the game's resuming handler).
int Crash(int argc, char** argv) {
  if (argc < 1) return -1;
  if (strcmp(argv[0], "av") == 0) *(volatile int*)0 = 1;
  if (strcmp(argv[0], "jump") == 0) ((void (*)())(void*)0x12340000)();
  if (strcmp(argv[0], "cpp") == 0) ThrowUnhandled();
  if (strcmp(argv[0], "raise") == 0 && argc >= 2) {
    RaiseException(strtoul(argv[1], nullptr, 0), 0, 0, nullptr);
    return 2;
  }
  return 1;
}

// crash-boxed MS: a write to 0 in the host's code that the game's own handler (registered after
// the plug-in's) holds for MS milliseconds, as a crash box waits for its player, and then ends
// the game with the fault's code, still inside the fault's dispatch.
DWORD boxedMs = 0;

LONG CALLBACK EndAfterTheBox(EXCEPTION_POINTERS* pointers) {
  DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (code != 0xC0000005) return EXCEPTION_CONTINUE_SEARCH;
  Sleep(boxedMs);
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_CONTINUE_SEARCH;
}

int CrashBoxed(int argc, char** argv) {
  if (argc < 1) return -1;
  boxedMs = strtoul(argv[0], nullptr, 0);
  AddVectoredExceptionHandler(0, EndAfterTheBox);
  *(volatile int*)0 = 1;
  return 1;
}

// A real stack overflow: unbounded recursion on a thread of its own, never resumed.
volatile int keepRecursing = 1; // never cleared; hides the unbounded recursion from the compiler

__attribute__((noinline)) int Recurse(volatile char* previous) {
  if (!keepRecursing) return 0;
  volatile char frame[512];
  frame[0] = previous ? previous[0] + 1 : 0;
  return Recurse(frame) + frame[1];
}

DWORD WINAPI OverflowThread(LPVOID) { return (DWORD)Recurse(nullptr); }

int StackOverflow(int, char**) {
  HANDLE thread = CreateThread(nullptr, 256 * 1024, OverflowThread, nullptr,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  WaitForSingleObject(thread, 30000);
  printf("host: stack overflow thread returned\n");
  return 0;
}

// heap-locked: another thread holds the process heap's lock while a fault and a C++ throw are
// reported. The holder gives the lock back when told, or says so after 20 s.
DWORD WINAPI HoldHeapLock(LPVOID locked) {
  HeapLock(GetProcessHeap());
  SetEvent((HANDLE)locked);
  if (WaitForSingleObject(reportsDone, 20000) != WAIT_OBJECT_0)
    WriteOut("host: heap lock held too long\n");
  HeapUnlock(GetProcessHeap());
  return 0;
}

int HeapLocked(int, char**) {
  FixtureThrowFn throwIt = LoadThrow();
  if (!throwIt) return 0;
  reportsDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE locked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE holder = CreateThread(nullptr, 0, HoldHeapLock, locked, 0, nullptr);
  WaitForSingleObject(locked, 10000);
  RunStub(kReadStub, 0x10, 0);
  throwIt(kFixtureComError, nullptr, 7, 4, 0);
  WaitForSingleObject(holder, 30000);
  return 0;
}

// storm THREADS MS: each thread raises a mix of faults, codes and C++ throws until the time is up.
struct StormPlan {
  DWORD until;
  FixtureThrowFn throwIt;
};
StormPlan storm;

DWORD WINAPI StormThread(LPVOID parameter) {
  unsigned index = (unsigned)(uintptr_t)parameter;
  for (unsigned i = index; GetTickCount() < storm.until; ++i) {
    switch (i % 6) {
    case 0: RunStub(kReadStub, 0x10, 0); break;
    case 1: RunStub(kBreakStub, 0, 0); break;
    case 2: RunStub(kIllegalStub, 0, 0); break;
    case 3: RaiseException(0xE0000000 + (i % 3), 0, 0, nullptr); break;
    case 4:
      storm.throwIt(kFixtureFirstNumbered + (int)(i % 8), nullptr, (int)(index % 8), 4, 0);
      break;
    default: RaiseException(0xC0000374, 0, 0, nullptr); break;
    }
  }
  return 0;
}

int Storm(int argc, char** argv) {
  if (argc < 2) return -1;
  storm.throwIt = LoadThrow();
  if (!storm.throwIt) return 2;
  int threads = atoi(argv[0]);
  if (threads > 16) threads = 16;
  storm.until = GetTickCount() + (DWORD)atoi(argv[1]);
  InterlockedExchange(&resumeRaised, 1);
  HANDLE handles[16];
  for (int t = 0; t < threads; ++t)
    handles[t] = CreateThread(nullptr, 0, StormThread, (LPVOID)(uintptr_t)t, 0, nullptr);
  DWORD waited = WaitForMultipleObjects((DWORD)threads, handles, TRUE, 120000);
  InterlockedExchange(&resumeRaised, 0);
  printf("host: storm %s\n", waited == WAIT_OBJECT_0 ? "done" : "stuck");
  return 2;
}
} // namespace

ZK_SCENARIO("exc-fault", Fault);
ZK_SCENARIO("exc-crash-boxed", CrashBoxed);
ZK_SCENARIO("exc-raise", Raise);
ZK_SCENARIO("exc-quiet", Quiet);
ZK_SCENARIO("exc-registers", Registers);
ZK_SCENARIO("exc-names", Names);
ZK_SCENARIO("exc-cpp", Cpp);
ZK_SCENARIO("exc-crash", Crash);
ZK_SCENARIO("exc-overflow", StackOverflow);
ZK_SCENARIO("exc-heap-locked", HeapLocked);
ZK_SCENARIO("exc-storm", Storm);
