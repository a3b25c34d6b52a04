// One unwind step over generated code with registered unwind data: the frame is followed when
// every slot the unwinder reads is there, and the walk ends, without a fault, when one is not.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include "inspect/inspect.h"

namespace {
// Two functions and their unwind data in one executable page (offsets from the page).
const DWORD kFramePointerFunction = 0x000; // push rbp; mov rbp,rsp; <body>
const DWORD kBigFrameFunction = 0x040;     // sub rsp,0x2000; <body>
const DWORD kUnwindData = 0x200;
const DWORD kBodyOffset = 0x10; // a point past both prologues
const size_t kBigFrame = 0x2000;

const unsigned char kFramePointerUnwind[] = {0x01, 0x04, 0x02, 0x05, 0x04, 0x03, 0x01, 0x50};
const unsigned char kBigFrameUnwind[] = {0x01, 0x07, 0x02, 0x00, 0x07, 0x01, 0x00, 0x04};

struct Fixture {
  unsigned char* code = nullptr;
  RUNTIME_FUNCTION functions[2];
  unsigned char* stack = nullptr; // committed, with nothing mapped right above it
  size_t stackSize = 0x10000;

  Fixture() {
    code = (unsigned char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE,
                                        PAGE_EXECUTE_READWRITE);
    memset(code, 0xCC, 0x1000);
    memcpy(code + kUnwindData, kFramePointerUnwind, sizeof kFramePointerUnwind);
    memcpy(code + kUnwindData + 0x20, kBigFrameUnwind, sizeof kBigFrameUnwind);
    functions[0] = {kFramePointerFunction, kFramePointerFunction + 0x30, kUnwindData};
    functions[1] = {kBigFrameFunction, kBigFrameFunction + 0x30, kUnwindData + 0x20};
    RtlAddFunctionTable(functions, 2, (DWORD64)(uintptr_t)code);
    stack = (unsigned char*)VirtualAlloc(nullptr, stackSize + 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    VirtualAlloc(stack, stackSize, MEM_COMMIT, PAGE_READWRITE);
  }
  ~Fixture() {
    RtlDeleteFunctionTable(functions);
    VirtualFree(code, 0, MEM_RELEASE);
    VirtualFree(stack, 0, MEM_RELEASE);
  }
  uintptr_t Top() const { return (uintptr_t)stack + stackSize; }
};

uintptr_t Unmapped() {
  void* block = VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  VirtualFree(block, 0, MEM_RELEASE);
  return (uintptr_t)block + 0x100;
}

// Where the unwound frames return to: any address; the step does not look at it.
const DWORD64 kReturnAddress = 0x123456789A;

struct StepCase {
  const char* name;
  bool bigFrame;
  bool readable; // every slot the unwinder reads is mapped
};

class UnwindOneFrameCase : public testing::TestWithParam<StepCase> {};
} // namespace

TEST_P(UnwindOneFrameCase, FollowsOrStopsWithoutAFault) {
  const StepCase& c = GetParam();
  Fixture f;
  CONTEXT frame = {};
  uintptr_t expectedRsp = 0;
  if (c.bigFrame) {
    // A 0x2000-byte frame: the return slot lies at Rsp + 0x2000, far past a 256-byte probe.
    frame.Rip = (DWORD64)(uintptr_t)(f.code + kBigFrameFunction + kBodyOffset);
    uintptr_t slot = c.readable ? f.Top() - 8 : f.Top();
    frame.Rsp = slot - kBigFrame;
    if (c.readable) *(DWORD64*)slot = kReturnAddress;
    expectedRsp = slot + 8;
  } else {
    // A frame-pointer function: saved RBP and return address are read at RBP, not RSP.
    frame.Rip = (DWORD64)(uintptr_t)(f.code + kFramePointerFunction + kBodyOffset);
    frame.Rsp = f.Top() - 0x100;
    uintptr_t base = c.readable ? f.Top() - 0x40 : Unmapped();
    frame.Rbp = base;
    if (c.readable) {
      ((DWORD64*)base)[0] = 0xBBBB;
      ((DWORD64*)base)[1] = kReturnAddress;
    }
    expectedRsp = base + 16;
  }
  CONTEXT before = frame;
  UnwindStep step = UnwindOneFrame(&frame);
  if (!c.readable) {
    EXPECT_EQ(step, kUnwindBlocked);
    EXPECT_EQ(memcmp(&before, &frame, sizeof frame), 0) << "a blocked step leaves the frame";
    return;
  }
  ASSERT_EQ(step, kUnwound);
  EXPECT_EQ(frame.Rip, kReturnAddress);
  EXPECT_EQ(frame.Rsp, expectedRsp);
  if (!c.bigFrame) {
    EXPECT_EQ(frame.Rbp, 0xBBBBu);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, UnwindOneFrameCase,
                         testing::Values(StepCase{"BigFrameReadable", true, true},
                                         StepCase{"BigFrameReturnSlotUnmapped", true, false},
                                         StepCase{"FramePointerReadable", false, true},
                                         StepCase{"FramePointerStale", false, false}),
                         [](const testing::TestParamInfo<StepCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(UnwindOneFrame, CodeWithoutUnwindDataIsALeaf) {
  unsigned char* leaf = (unsigned char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE,
                                                     PAGE_EXECUTE_READWRITE);
  CONTEXT frame = {};
  frame.Rip = (DWORD64)(uintptr_t)leaf;
  EXPECT_EQ(UnwindOneFrame(&frame), kLeafFrame);
  VirtualFree(leaf, 0, MEM_RELEASE);
}
