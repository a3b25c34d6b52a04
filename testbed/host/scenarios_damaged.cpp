// Faults on damaged stacks, each resumed by a handler of the game as if nothing had happened:
//   exc-damaged KIND...  stale-rbp    a frame-pointer function faults after RBP went stale
//                        big-frame    a 0x2000-byte frame whose return slot is unmapped
//                        rsp-unreadable  the caller's frame ends right where mapped memory ends
//                        unmapped-return  a leaf whose return address lies in unmapped memory
// The stubs are generated code with unwind data registered through RtlAddFunctionTable, and the
// stacks they run on are built by hand. Prints "host: damaged KIND resumed" after each.
//   exc-toggled-tree N   N faults with six registers pointing into a page of pointers to itself,
//                        while another thread flips that page between readable and not: memory
//                        that a report found readable may be gone when it reads it.
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "scenario.h"

namespace {
const size_t kStaleRbpStub = 0x000;
const size_t kBigFrameStub = 0x040;
const size_t kLeafStub = 0x080;
const size_t kUnwindInfo = 0x200;
const size_t kStackSize = 0x40000; // room below the fake stack for the exception's own frames

// push rbp; mov rbp,rsp; mov rbp,rdx (stale); xor eax,eax; mov rax,[rax]; ret
const unsigned char kStaleRbpCode[] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x89, 0xD5,
                                       0x31, 0xC0, 0x48, 0x8B, 0x00, 0xC3};
const size_t kStaleRbpFault = 9;
// mov rsp,rcx; sub rsp,0x2000; xor eax,eax; mov rax,[rax]; ret
const unsigned char kBigFrameCode[] = {0x48, 0x89, 0xCC, 0x48, 0x81, 0xEC, 0x00, 0x20,
                                       0x00, 0x00, 0x31, 0xC0, 0x48, 0x8B, 0x00, 0xC3};
// mov rsp,rcx; xor eax,eax; mov rax,[rax]; ret   (no unwind data: a leaf)
const unsigned char kLeafCode[] = {0x48, 0x89, 0xCC, 0x31, 0xC0, 0x48, 0x8B, 0x00, 0xC3};

// Unwind data: version 1; prologue size; code count; frame register and offset; codes.
const unsigned char kStaleRbpUnwind[] = {0x01, 0x04, 0x02, 0x05, // RBP is the frame register
                                         0x04, 0x03,             // at 4: set frame pointer
                                         0x01, 0x50};            // at 1: push rbp
const unsigned char kBigFrameUnwind[] = {0x01, 0x0A, 0x02,
                                         0x00, 0x0A, 0x01, // at 10: alloc large, size / 8 follows
                                         0x00, 0x04};      // 0x400 * 8 = 0x2000

unsigned char* code = nullptr;
RUNTIME_FUNCTION functions[2];
CONTEXT resumePoint;           // where the game's handler sends a faulting stub back to
volatile LONG resumeArmed = 0; // 1 while a stub runs
volatile LONG resumed = 0;

typedef void (*StubFn)(uintptr_t rcx, uintptr_t rdx);

// The game's handler: a fault in one of the stubs goes back to the point before the stub ran.
LONG CALLBACK ResumeDamaged(EXCEPTION_POINTERS* pointers) {
  uintptr_t rip = (uintptr_t)pointers->ContextRecord->Rip;
  if (!resumeArmed || rip < (uintptr_t)code || rip >= (uintptr_t)code + 0x200)
    return EXCEPTION_CONTINUE_SEARCH;
  resumeArmed = 0;
  resumed = 1;
  *pointers->ContextRecord = resumePoint;
  return EXCEPTION_CONTINUE_EXECUTION;
}

void Prepare() {
  if (code) return;
  code = (unsigned char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE,
                                      PAGE_EXECUTE_READWRITE);
  memset(code, 0xCC, 0x1000);
  memcpy(code + kStaleRbpStub, kStaleRbpCode, sizeof kStaleRbpCode);
  memcpy(code + kBigFrameStub, kBigFrameCode, sizeof kBigFrameCode);
  memcpy(code + kLeafStub, kLeafCode, sizeof kLeafCode);
  memcpy(code + kUnwindInfo, kStaleRbpUnwind, sizeof kStaleRbpUnwind);
  memcpy(code + kUnwindInfo + 0x20, kBigFrameUnwind, sizeof kBigFrameUnwind);
  functions[0] = {(DWORD)kStaleRbpStub, (DWORD)(kStaleRbpStub + sizeof kStaleRbpCode),
                  (DWORD)kUnwindInfo};
  functions[1] = {(DWORD)kBigFrameStub, (DWORD)(kBigFrameStub + sizeof kBigFrameCode),
                  (DWORD)kUnwindInfo + 0x20};
  RtlAddFunctionTable(functions, 2, (DWORD64)(uintptr_t)code);
  FlushInstructionCache(GetCurrentProcess(), code, 0x1000);
  AddVectoredExceptionHandler(0, ResumeDamaged);
}

// A hand-made stack: kStackSize committed bytes with nothing mapped right above them.
uintptr_t FakeStackTop() {
  unsigned char* region =
      (unsigned char*)VirtualAlloc(nullptr, kStackSize + 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  VirtualAlloc(region, kStackSize, MEM_COMMIT, PAGE_READWRITE);
  return (uintptr_t)region + kStackSize;
}

uintptr_t UnmappedAddress() {
  void* block = VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  VirtualFree(block, 0, MEM_RELEASE);
  return (uintptr_t)block + 0x800;
}

// setjmp-like: the handler resumes at the capture with `resumed` set.
__attribute__((noinline)) void RunStub(size_t stub, uintptr_t rcx, uintptr_t rdx) {
  resumed = 0;
  RtlCaptureContext(&resumePoint);
  if (!resumed) {
    resumeArmed = 1;
    ((StubFn)(void*)(code + stub))(rcx, rdx);
  }
  resumeArmed = 0;
}

bool RunCase(const char* kind) {
  if (strcmp(kind, "stale-rbp") == 0) {
    RunStub(kStaleRbpStub, 0, UnmappedAddress());
  } else if (strcmp(kind, "big-frame") == 0) {
    RunStub(kBigFrameStub, FakeStackTop(), 0);
  } else if (strcmp(kind, "rsp-unreadable") == 0) {
    // RBP holds the saved RBP and a return address into the stub; the caller's stack pointer,
    // just above them, is the first unmapped byte.
    uintptr_t* frame = (uintptr_t*)(FakeStackTop() - 16);
    frame[0] = UnmappedAddress();
    frame[1] = (uintptr_t)code + kStaleRbpStub + kStaleRbpFault;
    RunStub(kStaleRbpStub, 0, (uintptr_t)frame);
  } else if (strcmp(kind, "unmapped-return") == 0) {
    uintptr_t* top = (uintptr_t*)(FakeStackTop() - 0x100);
    top[0] = UnmappedAddress();
    top[1] = 0;
    RunStub(kLeafStub, (uintptr_t)top, 0);
  } else {
    return false;
  }
  return true;
}

int Damaged(int argc, char** argv) {
  Prepare();
  int used = 0;
  for (; used < argc && RunCase(argv[used]); ++used)
    printf("host: damaged %s %s\n", argv[used], resumed ? "resumed" : "not resumed");
  return used;
}
// push rbx; push rsi; push rdi; mov rbx,rcx; mov rsi,rcx; mov rdi,rcx; mov rdx,rcx; mov r8,rcx;
// xor eax,eax; mov rax,[rax] (the fault; the game's handler steps over it); pop rdi; pop rsi;
// pop rbx; ret
const unsigned char kRegistersOnPageCode[] = {0x53, 0x56, 0x57, 0x48, 0x89, 0xCB, 0x48, 0x89, 0xCE,
                                              0x48, 0x89, 0xCF, 0x48, 0x89, 0xCA, 0x49, 0x89, 0xC8,
                                              0x31, 0xC0, 0x48, 0x8B, 0x00, 0x5F, 0x5E, 0x5B, 0xC3};
const size_t kRegistersOnPageFault = 20;
const size_t kToggledStub = 0x100;

unsigned char* toggledPage = nullptr;
volatile LONG keepToggling = 0;
volatile LONG flips = 0;

LONG CALLBACK StepOverRegistersFault(EXCEPTION_POINTERS* pointers) {
  if (pointers->ContextRecord->Rip !=
      (DWORD64)(uintptr_t)(code + kToggledStub + kRegistersOnPageFault))
    return EXCEPTION_CONTINUE_SEARCH;
  pointers->ContextRecord->Rip += 3;
  return EXCEPTION_CONTINUE_EXECUTION;
}

DWORD WINAPI TogglePage(LPVOID) {
  DWORD old = 0;
  while (keepToggling) {
    VirtualProtect(toggledPage, 0x1000, PAGE_NOACCESS, &old);
    VirtualProtect(toggledPage, 0x1000, PAGE_READWRITE, &old);
    InterlockedIncrement(&flips);
  }
  return 0;
}

int ToggledTree(int argc, char** argv) {
  if (argc < 1) return -1;
  Prepare();
  memcpy(code + kToggledStub, kRegistersOnPageCode, sizeof kRegistersOnPageCode);
  FlushInstructionCache(GetCurrentProcess(), code, 0x1000);
  AddVectoredExceptionHandler(0, StepOverRegistersFault);
  toggledPage =
      (unsigned char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  // Every qword points elsewhere into the page: the pointer trees walk it down to their budget.
  uintptr_t* slots = (uintptr_t*)toggledPage;
  for (int i = 0; i < 512; ++i) slots[i] = (uintptr_t)toggledPage + 8 * ((i * 37 + 11) % 500);
  InterlockedExchange(&keepToggling, 1);
  HANDLE toggler = CreateThread(nullptr, 0, TogglePage, nullptr, 0, nullptr);
  // The flips must already run when the first report reads the page: a thread can take
  // milliseconds to start on a loaded machine, as long as a report lasts.
  for (int waited = 0; flips == 0 && waited < 5000; ++waited) Sleep(1);
  int faults = atoi(argv[0]);
  for (int i = 0; i < faults; ++i)
    ((StubFn)(void*)(code + kToggledStub))((uintptr_t)toggledPage, 0);
  InterlockedExchange(&keepToggling, 0);
  WaitForSingleObject(toggler, 10000);
  printf("host: toggled tree x%d resumed\n", faults);
  return 1;
}
} // namespace

ZK_SCENARIO("exc-damaged", Damaged);
ZK_SCENARIO("exc-toggled-tree", ToggledTree);
