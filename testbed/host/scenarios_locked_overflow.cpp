// A stack overflow while another thread holds a lock that creating a thread needs:
//   exc-overflow-locked heap|loader   the process heap's lock (HeapLock) or the loader lock
//                                     (LdrLockLoaderLock) is held while a thread overflows.
// As Windows does for an overflow nothing handles, the unhandled-exception filter is then called
// on the overflowing thread (Wine only ends that thread, so the host's last handler stands in).
// The holder keeps the lock until that thread has ended, at most 5 s, and prints which came first.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "scenario.h"

namespace {
typedef LONG(NTAPI* LdrLockLoaderLockFn)(ULONG flags, ULONG* state, ULONG_PTR* cookie);
typedef LONG(NTAPI* LdrUnlockLoaderLockFn)(ULONG flags, ULONG_PTR cookie);

const DWORD kReportLimitMs = 5000;

HANDLE startOverflow = nullptr;   // set by the holder once it has the lock
HANDLE reportsReturned = nullptr; // set once the handlers of the overflow have returned
bool holdLoaderLock = false;
volatile int keepRecursing = 1;

// The host's last handler: what Windows does with an overflow that nothing handles.
LONG CALLBACK UnhandledLikeWindows(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != STATUS_STACK_OVERFLOW)
    return EXCEPTION_CONTINUE_SEARCH;
  LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(filter);
  if (filter) filter(pointers);
  SetEvent(reportsReturned);
  return EXCEPTION_CONTINUE_SEARCH;
}

__attribute__((noinline)) int Recurse(volatile char* previous) {
  if (!keepRecursing) return 0;
  volatile char frame[512];
  frame[0] = previous ? previous[0] + 1 : 0;
  return Recurse(frame) + frame[1];
}

// Started before the lock is taken: a new thread's start-up needs the loader lock itself.
DWORD WINAPI OverflowThread(LPVOID) {
  WaitForSingleObject(startOverflow, INFINITE);
  return (DWORD)Recurse(nullptr);
}

DWORD WINAPI HoldLock(LPVOID) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  LdrLockLoaderLockFn lockLoader =
      (LdrLockLoaderLockFn)(void*)GetProcAddress(ntdll, "LdrLockLoaderLock");
  LdrUnlockLoaderLockFn unlockLoader =
      (LdrUnlockLoaderLockFn)(void*)GetProcAddress(ntdll, "LdrUnlockLoaderLock");
  ULONG_PTR cookie = 0;
  if (holdLoaderLock) lockLoader(0, nullptr, &cookie);
  else HeapLock(GetProcessHeap());
  SetEvent(startOverflow);
  // Ending a thread needs the loader lock as well, so the handlers' return is what is waited for.
  DWORD waited = WaitForSingleObject(reportsReturned, kReportLimitMs);
  const char* text = waited == WAIT_OBJECT_0 ? "host: overflow reported while the lock was held\n"
                                             : "host: overflow report still running after 5 s\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)strlen(text), &written, nullptr);
  if (holdLoaderLock) unlockLoader(0, cookie);
  else HeapUnlock(GetProcessHeap());
  return 0;
}

int OverflowLocked(int argc, char** argv) {
  if (argc < 1) return -1;
  holdLoaderLock = strcmp(argv[0], "loader") == 0;
  AddVectoredExceptionHandler(0, UnhandledLikeWindows);
  startOverflow = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  reportsReturned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE overflow = CreateThread(nullptr, 256 * 1024, OverflowThread, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  HANDLE holder = CreateThread(nullptr, 0, HoldLock, nullptr, CREATE_SUSPENDED, nullptr);
  Sleep(200); // both threads past their start-up before the lock is taken
  ResumeThread(holder);
  WaitForSingleObject(holder, 30000);
  WaitForSingleObject(overflow, 30000);
  printf("host: overflow-locked %s done\n", argv[0]);
  return 1;
}
} // namespace

ZK_SCENARIO("exc-overflow-locked", OverflowLocked);
