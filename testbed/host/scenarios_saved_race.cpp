// Serious exceptions that name the thread that raised them, raised while a dump reads the saved
// exception:
//   exc-tagged-av               an access violation at the address TagOf(this thread), with R12
//                               holding the same tag, resumed by the game's handler
//   storm-between-reads T N     T threads wait for the stand-in dbghelp's
//   "zk_standin_between_reads"
//                               event (set between its reads of the saved record and context),
//                               then raise N tagged access violations each; returns at once
// The tag of a thread is TagOf(id): an address below 0x10000, where nothing is ever mapped.
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scenario.h"

namespace {
// push r12; mov r12,rcx; mov rax,[rcx]; pop r12; ret
const unsigned char kTaggedFaultCode[] = {0x41, 0x54, 0x49, 0x89, 0xCC, 0x48,
                                          0x8B, 0x01, 0x41, 0x5C, 0xC3};
const size_t kFaultOffset = 5;
const size_t kFaultLength = 3;

unsigned char* stub = nullptr;
HANDLE betweenReads = nullptr;
int faultsPerThread = 0;

uintptr_t TagOf(DWORD threadId) { return 0x100 + threadId % 0xFF00; }

LONG CALLBACK StepOverTaggedFault(EXCEPTION_POINTERS* pointers) {
  if (!stub || pointers->ContextRecord->Rip != (DWORD64)(uintptr_t)(stub + kFaultOffset))
    return EXCEPTION_CONTINUE_SEARCH;
  pointers->ContextRecord->Rip += kFaultLength;
  return EXCEPTION_CONTINUE_EXECUTION;
}

void Prepare() {
  if (stub) return;
  unsigned char* page = (unsigned char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE,
                                                     PAGE_EXECUTE_READWRITE);
  memcpy(page, kTaggedFaultCode, sizeof kTaggedFaultCode);
  FlushInstructionCache(GetCurrentProcess(), page, 0x1000);
  stub = page;
  AddVectoredExceptionHandler(0, StepOverTaggedFault);
}

void RaiseTagged() { ((void (*)(uintptr_t))(void*)stub)(TagOf(GetCurrentThreadId())); }

int TaggedAccessViolation(int, char**) {
  Prepare();
  RaiseTagged();
  printf("host: tagged fault of thread %lu resumed\n", GetCurrentThreadId());
  return 0;
}

DWORD WINAPI RaiseWhenTheDumpReads(LPVOID) {
  if (WaitForSingleObject(betweenReads, 60000) != WAIT_OBJECT_0) return 0;
  for (int i = 0; i < faultsPerThread; ++i) RaiseTagged();
  return 0;
}

int StormBetweenReads(int argc, char** argv) {
  if (argc < 2) return -1;
  Prepare();
  betweenReads = CreateEventA(nullptr, TRUE, FALSE, "zk_standin_between_reads");
  int threads = atoi(argv[0]);
  faultsPerThread = atoi(argv[1]);
  for (int t = 0; t < threads && t < 64; ++t)
    CloseHandle(CreateThread(nullptr, 0, RaiseWhenTheDumpReads, nullptr, 0, nullptr));
  return 2;
}
} // namespace

ZK_SCENARIO("exc-tagged-av", TaggedAccessViolation);
ZK_SCENARIO("storm-between-reads", StormBetweenReads);
