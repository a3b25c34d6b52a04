// A fault the game handles when little stack is left, as a deep recursion of the game's own meets
// one: "stack-left KB..." runs, for each size, a fresh thread (256 KB reserved) that uses its
// stack until about KB kilobytes are left, raises an access violation that a vectored handler of
// the game, registered after the plug-in's, resumes, and prints "host: stack left K KB at the
// fault: handled, thread lives" once the raise came back and the thread ended normally.
#include <windows.h>
#include <intrin.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scenario.h"

namespace {
const SIZE_T kThreadStack = 256 * 1024;
const unsigned long kTebDeallocationStack = 0x1478; // the lowest address of the stack reservation

volatile DWORD expectingThread = 0; // the thread whose raise the game's handler resumes
volatile LONG handled = 0;
volatile size_t leftAtFault = 0;

LONG CALLBACK GameHandler(EXCEPTION_POINTERS* pointers) {
  if (GetCurrentThreadId() != expectingThread ||
      pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  InterlockedIncrement(&handled);
  return EXCEPTION_CONTINUE_EXECUTION; // a raised exception: RaiseException returns
}

size_t StackLeft() {
  return (uintptr_t)__builtin_frame_address(0) - (uintptr_t)__readgsqword(kTebDeallocationStack);
}

__attribute__((noinline)) void RaiseHere() {
  leftAtFault = StackLeft();
  ULONG_PTR access[2] = {0, 0x10};
  RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 2, access);
}

__attribute__((noinline)) void FaultWithLeft(size_t wanted) {
  size_t left = StackLeft();
  // alloca probes each page on the way down, so the stack grows through its guard page.
  // Half a kilobyte for the frames below this one, so the fault sees the size asked for.
  if (left > wanted + 512) {
    volatile char* used = (volatile char*)alloca(left - wanted - 512);
    used[0] = 0;
    RaiseHere();
    used[0] = 1;
  } else {
    RaiseHere();
  }
}

DWORD WINAPI FaultThread(LPVOID wanted) {
  FaultWithLeft((size_t)(uintptr_t)wanted);
  return 0x600D;
}

int StackLeftTable(int argc, char** argv) {
  AddVectoredExceptionHandler(0, GameHandler); // after the plug-in's, as a game's own
  int used = 0;
  for (; used < argc && argv[used][0] >= '0' && argv[used][0] <= '9'; ++used) {
    size_t wanted = strtoul(argv[used], nullptr, 10) * 1024;
    LONG before = handled;
    HANDLE thread = CreateThread(nullptr, kThreadStack, FaultThread, (LPVOID)(uintptr_t)wanted,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED, nullptr);
    expectingThread = GetThreadId(thread);
    ResumeThread(thread);
    WaitForSingleObject(thread, 60000);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    printf("host: stack left %lu KB at the fault: %s, %s\n", (unsigned long)(leftAtFault / 1024),
           handled != before ? "handled" : "NOT handled",
           code == 0x600D ? "thread lives" : "thread died");
  }
  return used;
}
} // namespace

ZK_SCENARIO("stack-left", StackLeftTable);
