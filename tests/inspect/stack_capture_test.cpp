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
int RecurseOther(int depth);
// Called through volatile pointers so the compiler keeps every frame.
int (*volatile recurseNext)(int) = Recurse;
int (*volatile recurseOther)(int) = RecurseOther;
bool alternate = false;

int Recurse(int depth) {
  if (depth == 0) {
    RtlCaptureContext(&deepContext);
    UnwindStack(&deepContext);
    return 0;
  }
  return (alternate ? recurseOther : recurseNext)(depth - 1) + 1;
}

// With Recurse, a recursion whose return addresses alternate: no two frames in a row alike.
int RecurseOther(int depth) { return recurseNext(depth) + 1; }

__declspec(noinline) void CallerWithAnEntry() { TakeLogLines(); }
} // namespace

TEST(UnwindStack, ZeroInstructionPointerWritesNothing) {
  OpenTestLog();
  CONTEXT context = {};
  UnwindStack(&context);
  EXPECT_TRUE(TakeLogLines().empty());
}

TEST(UnwindStack, StopsAtFortyLinesNumberedWithTwoDigits) {
  OpenTestLog();
  alternate = true;
  EXPECT_EQ(recurseNext(60), 120);
  alternate = false;
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0], FrameLine(0, deepContext.Rip));
  for (int i = 0; i < 40; ++i) {
    char number[16];
    snprintf(number, sizeof number, "    #%02d ", i);
    EXPECT_EQ(lines[i].compare(0, 8, number), 0) << lines[i];
    EXPECT_EQ(lines[i].find("repetido"), std::string::npos) << lines[i];
  }
  // Every frame below the capture lies in the recursion.
  std::string recursion = FrameText((uintptr_t)&Recurse);
  std::string module = recursion.substr(0, recursion.find('+'));
  for (int i = 1; i < 40; ++i) EXPECT_NE(lines[i].find(module), std::string::npos) << lines[i];
}

TEST(UnwindStack, FoldsARunOfIdenticalFramesIntoOneLine) {
  OpenTestLog();
  EXPECT_EQ(recurseNext(60), 60);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], FrameLine(0, deepContext.Rip));
  // Frames #01 to #60 return to the same call in Recurse; the next line keeps its depth, #61.
  CONTEXT frame = deepContext;
  ASSERT_EQ(UnwindOneFrame(&frame), kUnwound);
  EXPECT_EQ(lines[1], FrameLine(1, frame.Rip) + " (repetido 60 vezes)");
  EXPECT_EQ(lines[2].compare(0, 8, "    #61 "), 0) << lines[2];
  EXPECT_EQ(lines[2].find("repetido"), std::string::npos) << lines[2];
}

TEST(UnwindStack, LeafFrameTakesTheReturnAddressFromTheTopOfTheStack) {
  OpenTestLog();
  // Code without a function-table entry, as a leaf function or generated code has.
  unsigned char* leaf =
      (unsigned char*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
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

namespace {
DWORD WINAPI CaptureOnNewThread(LPVOID) {
  CaptureCallerStack("thread");
  return 0;
}
} // namespace

TEST(CaptureCallerStack, EndsAtTheThreadsStart) {
  OpenTestLog();
  TakeLogLines();
  HANDLE thread = CreateThread(nullptr, 0, CaptureOnNewThread, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  pilha (thread):");
  // Below the thread's start routine Wine's capture goes on into stale slots (a null return
  // address, then addresses in no module); Windows' capture stops at the start routine itself.
  // Either way every line written names a module.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find(" 0x"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("+0x"), std::string::npos) << lines[i];
  }
}
