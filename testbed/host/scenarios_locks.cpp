// Scenarios of a game that ends while a lock the system needs is held for good, as in modded
// games: a module load that waits on a crashed thread holds the loader lock, a heap corruption
// crash inside the allocator holds the heap's lock.
//   loader-hold        another thread takes the loader lock and never gives it back
//   heap-hold-forever  another thread takes the process heap's lock and never gives it back
//   av-heap-locked     this thread takes the heap's lock and then faults, as inside an allocation
//   stall-loader-locked MS  this thread (the game window's) takes the loader lock and stops
//                      answering for MS ms, as a thread stuck in a module's start-up, then goes on
// Each prints its "host: ..." line with raw writes: stdio may allocate.
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "scenario.h"

namespace {
typedef LONG(NTAPI* LdrLockLoaderLockFn)(ULONG flags, ULONG* state, ULONG_PTR* cookie);

void Print(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)strlen(text), &written, nullptr);
}

DWORD WINAPI HoldLoaderLock(LPVOID ready) {
  LdrLockLoaderLockFn lock = (LdrLockLoaderLockFn)(void*)GetProcAddress(
      GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock");
  ULONG_PTR cookie = 0;
  if (lock) lock(0, nullptr, &cookie);
  SetEvent((HANDLE)ready);
  Sleep(INFINITE);
  return 0;
}

DWORD WINAPI HoldHeapLockForGood(LPVOID ready) {
  HeapLock(GetProcessHeap());
  SetEvent((HANDLE)ready);
  Sleep(INFINITE);
  return 0;
}

void HoldOnAnotherThread(LPTHREAD_START_ROUTINE hold, const char* line) {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, hold, ready, 0, nullptr);
  if (thread) CloseHandle(thread);
  Print(WaitForSingleObject(ready, 10000) == WAIT_OBJECT_0 ? line : "host: lock not taken\n");
}

int LoaderHold(int, char**) {
  HoldOnAnotherThread(HoldLoaderLock, "host: loader lock held for good\n");
  return 0;
}

int HeapHoldForever(int, char**) {
  HoldOnAnotherThread(HoldHeapLockForGood, "host: heap lock held for good\n");
  return 0;
}

int StallLoaderLocked(int argc, char** argv) {
  if (argc < 1) return -1;
  LdrLockLoaderLockFn lock = (LdrLockLoaderLockFn)(void*)GetProcAddress(
      GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock");
  typedef LONG(NTAPI * LdrUnlockLoaderLockFn)(ULONG flags, ULONG_PTR cookie);
  LdrUnlockLoaderLockFn unlock = (LdrUnlockLoaderLockFn)(void*)GetProcAddress(
      GetModuleHandleA("ntdll.dll"), "LdrUnlockLoaderLock");
  ULONG_PTR cookie = 0;
  if (!lock || !unlock || lock(0, nullptr, &cookie) < 0) {
    Print("host: loader lock not taken\n");
    return 1;
  }
  Print("host: stalling with the loader lock\n");
  Sleep(strtoul(argv[0], nullptr, 10));
  unlock(0, cookie);
  Print("host: loader lock given back\n");
  return 1;
}

int AccessViolationHeapLocked(int, char**) {
  HeapLock(GetProcessHeap());
  Print("host: faulting with the heap lock held\n");
  volatile int* nowhere = (volatile int*)(uintptr_t)0x10;
  *nowhere = 1;
  return 0;
}
} // namespace

ZK_SCENARIO("loader-hold", LoaderHold);
ZK_SCENARIO("heap-hold-forever", HeapHoldForever);
ZK_SCENARIO("av-heap-locked", AccessViolationHeapLocked);
ZK_SCENARIO("stall-loader-locked", StallLoaderLocked);
