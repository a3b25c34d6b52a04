// Unwinding a context and capturing the caller's stack, written as numbered frame lines.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "inspect/inspect.h"
#include "unit_log.h"

namespace {
std::string FrameText(uintptr_t address) {
  char text[kAddressTextSize];
  DescribeAddress(address, text);
  return text;
}

std::string FrameLine(int index, uintptr_t address) {
  char line[400];
  snprintf(line, sizeof line, "    #%02d %s", index, FrameText(address).c_str());
  return line;
}

CONTEXT deepContext;
int Recurse(int depth);
// Called through a volatile pointer so the compiler keeps every frame.
int (*volatile recurseNext)(int) = Recurse;

int Recurse(int depth) {
  if (depth == 0) {
    RtlCaptureContext(&deepContext);
    UnwindStack(&deepContext);
    return 0;
  }
  return recurseNext(depth - 1) + 1;
}

__declspec(noinline) void CallerWithAnEntry() { TakeLogLines(); }
} // namespace

TEST(UnwindStack, ZeroInstructionPointerWritesNothing) {
  OpenTestLog();
  CONTEXT context = {};
  UnwindStack(&context);
  EXPECT_TRUE(TakeLogLines().empty());
}

TEST(UnwindStack, StopsAtFortyFramesNumberedWithTwoDigits) {
  OpenTestLog();
  EXPECT_EQ(recurseNext(60), 60);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0], FrameLine(0, deepContext.Rip));
  for (int i = 0; i < 40; ++i) {
    char number[16];
    snprintf(number, sizeof number, "    #%02d ", i);
    EXPECT_EQ(lines[i].compare(0, 8, number), 0) << lines[i];
  }
  // Every frame below the capture lies in the recursion.
  std::string recursion = FrameText((uintptr_t)&Recurse);
  std::string module = recursion.substr(0, recursion.find('+'));
  for (int i = 1; i < 40; ++i) EXPECT_NE(lines[i].find(module), std::string::npos) << lines[i];
}

TEST(UnwindStack, LeafFrameTakesTheReturnAddressFromTheTopOfTheStack) {
  OpenTestLog();
  // Code without a function-table entry, as a leaf function or generated code has.
  unsigned char* leaf = (unsigned char*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE,
                                                     PAGE_EXECUTE_READWRITE);
  leaf[0] = 0xC3;
  static DWORD64 stack[1024]; // zeros beyond the return address end the walk
  uintptr_t returnAddress = (uintptr_t)&CallerWithAnEntry + 4;
  stack[0] = returnAddress;
  CONTEXT context = {};
  context.Rip = (DWORD64)leaf;
  context.Rsp = (DWORD64)stack;
  UnwindStack(&context);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], FrameLine(0, (uintptr_t)leaf));
  EXPECT_EQ(lines[1], FrameLine(1, returnAddress));
  VirtualFree(leaf, 0, MEM_RELEASE);
}

TEST(UnwindStack, UnreadableStackGivesOnlyTheFirstFrame) {
  OpenTestLog();
  CONTEXT context = {};
  context.Rip = (DWORD64)&CallerWithAnEntry;
  context.Rsp = 0x20;
  UnwindStack(&context);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], FrameLine(0, (uintptr_t)&CallerWithAnEntry));
}

TEST(UnwindStack, LeavesTheCallersContextUnchanged) {
  OpenTestLog();
  CONTEXT context;
  RtlCaptureContext(&context);
  CONTEXT copy = context;
  UnwindStack(&context);
  EXPECT_EQ(memcmp(&copy, &context, sizeof context), 0);
  // Its frame lines are taken here, so a later test of this process does not read them as its own.
  EXPECT_FALSE(TakeLogLines().empty());
}

TEST(CaptureCallerStack, HeadingThenFrameZeroInTheCaller) {
  OpenTestLog();
  TakeLogLines(); // only this test's lines count, whatever earlier tests left unread
  CaptureCallerStack("quem encerrou");
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  pilha (quem encerrou):");
  ASSERT_EQ(lines[1].compare(0, 8, "    #00 "), 0);
  // Frame #00 lies in this test body: the same function-table entry as this function's code.
  unsigned long long offset = 0;
  std::string text = lines[1].substr(8);
  ASSERT_EQ(sscanf(text.c_str() + text.find("+0x") + 3, "%llx", &offset), 1);
  uintptr_t frame = (uintptr_t)GetModuleHandleA(nullptr) + offset;
  DWORD64 base = 0;
  PRUNTIME_FUNCTION frameEntry = RtlLookupFunctionEntry(frame, &base, nullptr);
  CONTEXT context;
  RtlCaptureContext(&context);
  PRUNTIME_FUNCTION ownEntry = RtlLookupFunctionEntry(context.Rip, &base, nullptr);
  ASSERT_NE(frameEntry, nullptr);
  EXPECT_EQ(frameEntry, ownEntry);
}
