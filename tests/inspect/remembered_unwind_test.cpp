// Unwind steps remembered per code address against the system's unwinder: generated functions
// (pushes, saves by move and of an XMM register, frame pointers, frames large and small, chained
// and machine-frame unwind data) at addresses in their prologues, bodies and epilogues. A step,
// once learnt, must bring any frame at that address where RtlVirtualUnwind brings it, whatever
// the stack holds; frames it must not learn keep the system's answer.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "inspect/inspect.h"

namespace {
const DWORD kUnwindArea = 0x600; // unwind data of function i at kUnwindArea + 0x20 * i
const int kStackSlots = 0x1000;  // 32 KB of this thread's own stack for the frames
const size_t kFrameAt = 0x100;   // Rsp's slot in it
const size_t kRbpAbove = 0x80;   // Rbp = Rsp + this in every frame

struct GeneratedFunction {
  const char* name;
  unsigned char code[0x40]; // from the function's start; the rest of its 0x40 bytes are nop
  size_t codeSize;
  unsigned char unwind[0x20];
  size_t unwindSize;
  int chainedTo; // -1, or the function this one's unwind data chains to
};

// Each function occupies 0x40 bytes at 0x40 * index of the code page.
const GeneratedFunction kFunctions[] = {
    // push rbx; push rsi; push rdi; push r12; sub rsp,28h | add rsp,28h; pop r12; pop rdi;
    // pop rsi; pop rbx; ret at 20h
    {"pushes",
     {0x53, 0x56, 0x57, 0x41, 0x54, 0x48, 0x83, 0xEC, 0x28},
     9,
     {0x01, 0x09, 0x05, 0x00, 0x09, 0x42, 0x05, 0xC0, 0x03, 0x70, 0x02, 0x60, 0x01, 0x30, 0, 0},
     16,
     -1},
    // sub rsp,48h; mov [rsp+40h],rbx; movaps [rsp+20h],xmm6
    {"saves by move",
     {0x48, 0x83, 0xEC, 0x48, 0x48, 0x89, 0x5C, 0x24, 0x40, 0x0F, 0x29, 0x74, 0x24, 0x20},
     14,
     {0x01, 0x0E, 0x05, 0x00, 0x0E, 0x68, 0x02, 0x00, 0x09, 0x34, 0x08, 0x00, 0x04, 0x82, 0, 0},
     16,
     -1},
    // push rbp; mov rbp,rsp
    {"frame pointer",
     {0x55, 0x48, 0x89, 0xE5},
     4,
     {0x01, 0x04, 0x02, 0x05, 0x04, 0x03, 0x01, 0x50},
     8,
     -1},
    // push rbp; push rbx; sub rsp,28h; lea rbp,[rsp+20h]: the frame register 20h above its base
    {"frame pointer with an offset",
     {0x55, 0x53, 0x48, 0x83, 0xEC, 0x28, 0x48, 0x8D, 0x6C, 0x24, 0x20},
     11,
     {0x01, 0x0B, 0x04, 0x25, 0x0B, 0x03, 0x06, 0x42, 0x02, 0x30, 0x01, 0x50},
     12,
     -1},
    // sub rsp,300h (a large allocation, within what is learnt)
    {"large allocation",
     {0x48, 0x81, 0xEC, 0x00, 0x03, 0x00, 0x00},
     7,
     {0x01, 0x07, 0x02, 0x00, 0x07, 0x01, 0x60, 0x00},
     8,
     -1},
    // sub rsp,2000h: beyond what is learnt
    {"frame beyond what is learnt",
     {0x48, 0x81, 0xEC, 0x00, 0x20, 0x00, 0x00},
     7,
     {0x01, 0x07, 0x02, 0x00, 0x07, 0x01, 0x00, 0x04},
     8,
     -1},
    // no prologue of its own: its unwind data chains to "pushes"
    {"chained", {}, 0, {0x21, 0x00, 0x00, 0x00}, 4, 0},
    // an interrupt frame: the caller's Rsp is read from the stack
    {"machine frame", {}, 0, {0x01, 0x00, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x00}, 8, -1},
};
const int kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];

// The epilogue of "pushes", at 20h.
const unsigned char kPushesEpilogue[] = {0x48, 0x83, 0xC4, 0x28, 0x41,
                                         0x5C, 0x5F, 0x5E, 0x5B, 0xC3};
const DWORD kPushesEpilogueAt = 0x20;

struct CodePage {
  unsigned char* code = nullptr;
  RUNTIME_FUNCTION entries[kFunctionCount];

  CodePage() {
    code = (unsigned char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE,
                                        PAGE_EXECUTE_READWRITE);
    memset(code, 0x90, 0x1000);
    for (int i = 0; i < kFunctionCount; ++i) {
      const GeneratedFunction& f = kFunctions[i];
      memcpy(code + 0x40 * i, f.code, f.codeSize);
      entries[i] = {(DWORD)(0x40 * i), (DWORD)(0x40 * i + 0x40), kUnwindArea + 0x20 * (DWORD)i};
    }
    memcpy(code + kPushesEpilogueAt, kPushesEpilogue, sizeof kPushesEpilogue);
    for (int i = 0; i < kFunctionCount; ++i) {
      const GeneratedFunction& f = kFunctions[i];
      memcpy(code + entries[i].UnwindData, f.unwind, f.unwindSize);
      if (f.chainedTo >= 0)
        memcpy(code + entries[i].UnwindData + f.unwindSize, &entries[f.chainedTo],
               sizeof(RUNTIME_FUNCTION));
    }
    RtlAddFunctionTable(entries, kFunctionCount, (DWORD64)(uintptr_t)code);
  }
  ~CodePage() {
    RtlDeleteFunctionTable(entries);
    VirtualFree(code, 0, MEM_RELEASE);
  }
};

struct StepCase {
  const char* name;
  int function;
  DWORD at;        // offset from the function's start
  bool remembered; // a step is kept for the address
};

const StepCase kCases[] = {
    {"PushesBody", 0, 0x10, true},
    {"PushesInsideThePrologue", 0, 0x03, true},
    {"PushesAtTheEpilogue", 0, kPushesEpilogueAt, true},
    {"PushesInsideTheEpilogue", 0, kPushesEpilogueAt + 6, true},
    {"SavesByMoveBody", 1, 0x20, true},
    {"SavesByMoveInsideThePrologue", 1, 0x09, true},
    {"FramePointerBody", 2, 0x10, true},
    {"FramePointerBeforeItIsSet", 2, 0x01, true},
    {"FramePointerWithAnOffsetBody", 3, 0x20, true},
    {"LargeAllocationBody", 4, 0x10, true},
    {"FrameBeyondWhatIsLearnt", 5, 0x10, false},
    {"ChainedBody", 6, 0x10, true},
    {"MachineFrame", 7, 0x10, false},
};

uint64_t Scramble(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state ^ (state >> 29);
}

// A frame at `rip` on `stack` (this thread's own) holding values drawn from `seed`, with Rbp
// kRbpAbove above Rsp and the machine frame's saved Rsp pointing back into the stack.
CONTEXT FrameOn(DWORD64* stack, DWORD64 rip, uint64_t seed) {
  for (int i = 0; i < kStackSlots; ++i) stack[i] = Scramble(seed);
  CONTEXT frame;
  memset(&frame, 0, sizeof frame);
  frame.ContextFlags = CONTEXT_FULL;
  DWORD64* registers = &frame.Rax;
  for (int r = 0; r < 16; ++r) registers[r] = Scramble(seed);
  M128A* xmm = &frame.Xmm0;
  for (int x = 0; x < 16; ++x) xmm[x] = {Scramble(seed), (LONGLONG)Scramble(seed)};
  frame.Rip = rip;
  frame.Rsp = (DWORD64)(uintptr_t)(stack + kFrameAt);
  frame.Rbp = frame.Rsp + kRbpAbove;
  stack[kFrameAt + 3] = (DWORD64)(uintptr_t)(stack + kFrameAt + 0x200); // a machine frame's Rsp
  return frame;
}

CONTEXT SystemUnwind(const CodePage& page, const CONTEXT& frame) {
  CONTEXT unwound = frame;
  DWORD64 imageBase = 0;
  PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(frame.Rip, &imageBase, nullptr);
  EXPECT_EQ(imageBase, (DWORD64)(uintptr_t)page.code);
  PVOID handlerData = nullptr;
  DWORD64 establisherFrame = 0;
  RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, frame.Rip, entry, &unwound, &handlerData,
                   &establisherFrame, nullptr);
  return unwound;
}

void ExpectSameFrame(const CONTEXT& actual, const CONTEXT& expected, const char* what) {
  EXPECT_EQ(actual.Rip, expected.Rip) << what;
  const DWORD64* a = &actual.Rax;
  const DWORD64* e = &expected.Rax;
  for (int r = 0; r < 16; ++r) EXPECT_EQ(a[r], e[r]) << what << ": register " << r;
  EXPECT_EQ(memcmp(&actual.Xmm0, &expected.Xmm0, 16 * sizeof(M128A)), 0) << what << ": xmm";
}

// A walk's frame, as the C++ repeat's own walk starts it.
FrameRegisters RegistersOf(const CONTEXT& frame) {
  FrameRegisters registers;
  memcpy(registers.registers, &frame.Rax, sizeof registers.registers);
  registers.rip = frame.Rip;
  return registers;
}

// Two unwinds at `rip` on `stack`, as the first throws from there make (the second learns the
// step), then whether a walk from a third frame there takes the remembered step.
bool LearnStepAt(DWORD64 rip, DWORD64* stack, uint64_t seed) {
  ImageRegions images = {};
  ProbeMemo memo = {0, 0, &images, false};
  for (int round = 0; round < 2; ++round) {
    CONTEXT frame = FrameOn(stack, rip, seed + round);
    if (UnwindOneFrame(&frame, &memo) != kUnwound) return false;
  }
  FrameRegisters walked = RegistersOf(FrameOn(stack, rip, seed + 2));
  return StepToCallerRemembered(ModuleUnloadGeneration(), &walked);
}

class RememberedStepCase : public testing::TestWithParam<StepCase> {};
} // namespace

TEST_P(RememberedStepCase, GivesWhatTheSystemsUnwinderGives) {
  const StepCase& c = GetParam();
  ASSERT_TRUE(WatchModuleUnloads());
  LONG generation = ModuleUnloadGeneration();
  CodePage page;
  DWORD64 rip = (DWORD64)(uintptr_t)(page.code + 0x40 * c.function + c.at);
  ImageRegions images = {};
  ProbeMemo memo = {0, 0, &images, false};
  DWORD64 stack[kStackSlots];

  // The first unwinds look up the entry and learn the step with the system's unwinder.
  for (int round = 0; round < 2; ++round) {
    CONTEXT frame = FrameOn(stack, rip, 1 + round);
    CONTEXT expected = SystemUnwind(page, frame);
    ASSERT_EQ(UnwindOneFrame(&frame, &memo), kUnwound);
    ExpectSameFrame(frame, expected, "learning");
  }
  // Then other stack contents and registers at the same address: the step, if kept, must not
  // depend on what the frame it was learnt on held.
  for (uint64_t seed = 100; seed < 103; ++seed) {
    CONTEXT frame = FrameOn(stack, rip, seed);
    CONTEXT expected = SystemUnwind(page, frame);
    FrameRegisters walked = RegistersOf(frame);
    EXPECT_EQ(StepToCallerRemembered(generation, &walked), c.remembered);
    if (c.remembered) {
      EXPECT_EQ(walked.rip, expected.Rip);
      EXPECT_EQ(memcmp(walked.registers, &expected.Rax, sizeof walked.registers), 0);
    }
    ASSERT_EQ(UnwindOneFrame(&frame, &memo), kUnwound);
    ExpectSameFrame(frame, expected, "remembered");
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, RememberedStepCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StepCase>& info) {
                           return std::string(info.param.name);
                         });

// A step reads only this thread's committed stack: a frame elsewhere (a stack of another thread,
// a fiber's, a stale pointer) goes to the system's unwinder, which probes what it reads.
TEST(RememberedStep, FrameOutsideThisThreadsStackIsNotStepped) {
  ASSERT_TRUE(WatchModuleUnloads());
  LONG generation = ModuleUnloadGeneration();
  CodePage page;
  DWORD64 rip = (DWORD64)(uintptr_t)(page.code + 0x10); // the body of "pushes"
  DWORD64 stack[kStackSlots];
  ASSERT_TRUE(LearnStepAt(rip, stack, 6)) << "learnt";
  ImageRegions images = {};
  ProbeMemo memo = {0, 0, &images, false};

  DWORD64* elsewhere = (DWORD64*)VirtualAlloc(nullptr, kStackSlots * sizeof(DWORD64),
                                              MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(elsewhere, nullptr);
  CONTEXT frame = FrameOn(elsewhere, rip, 9);
  CONTEXT expected = SystemUnwind(page, frame);
  FrameRegisters walked = RegistersOf(frame);
  EXPECT_FALSE(StepToCallerRemembered(generation, &walked));
  EXPECT_EQ(walked.rip, rip) << "left as it was";
  ASSERT_EQ(UnwindOneFrame(&frame, &memo), kUnwound);
  ExpectSameFrame(frame, expected, "system's unwinder");
  VirtualFree(elsewhere, 0, MEM_RELEASE);
}

// Steps are only sound while their module stays: once any module is unloaded, another may lie at
// the same address, and every step is learnt again.
TEST(RememberedStep, StepsAreForgottenOnceAModuleIsUnloaded) {
  ASSERT_TRUE(WatchModuleUnloads());
  char own[MAX_PATH], copy[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, own, MAX_PATH);
  ASSERT_GT(length, 0u);
  snprintf(copy, sizeof copy, "%s", own);
  strcpy(strrchr(copy, '\\') + 1, "zk_cppfixture_steps.dll");
  strcpy(strrchr(own, '\\') + 1, "zk_cppfixture.dll");
  ASSERT_TRUE(CopyFileA(own, copy, FALSE));
  HMODULE module = LoadLibraryA(copy);
  ASSERT_NE(module, nullptr);
  DWORD64 rip = (DWORD64)(uintptr_t)GetProcAddress(module, "FixtureThrow") + 0x10;
  DWORD64 stack[kStackSlots];
  ASSERT_TRUE(LearnStepAt(rip, stack, 10)) << "learnt";

  ASSERT_TRUE(FreeLibrary(module));
  FrameRegisters walked = RegistersOf(FrameOn(stack, rip, 12));
  EXPECT_FALSE(StepToCallerRemembered(ModuleUnloadGeneration(), &walked));
  EXPECT_EQ(walked.rip, rip) << "left as it was";
  DeleteFileA(copy);
}
