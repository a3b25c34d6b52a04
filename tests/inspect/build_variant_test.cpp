// The inspect code as other builds of the plug-in may compile it: the module list as a UNICODE
// program (MSVC projects define UNICODE, which turns the generic toolhelp names into the wide
// ones), and the caller-stack capture inside the caller's own translation unit, where the
// compiler may inline it (as link-time code generation does across files).
#include <windows.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/stack_capture.cpp"
#include "unit_log.h"

#ifndef UNICODE
#error "this test is built with UNICODE defined"
#endif

namespace {
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ModuleListUnicodeBuild, LinesCarryWholePaths) {
  OpenTestLog();
  TakeLogLines();
  LogModuleList("unicode");
  std::vector<std::string> lines = TakeLogLines();
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  int found = 0;
  // The path ends the module's part of the line; the file's version and "[mod]" follow it.
  for (const std::string& line : lines)
    found += EndsWith(line, std::string(" ") + path + "  sem versao [mod]");
  EXPECT_EQ(found, 1) << "no module line ends with " << path;
}

// Everything this function calls is inlined into it where the compiler can.
__attribute__((flatten, noinline)) void CaptureHere() {
  CaptureCallerStack("aqui");
  static volatile int afterCall;
  afterCall = afterCall + 1; // keeps the call from becoming a jump
}

TEST(CallerStackInlining, FrameZeroIsTheCallerThatMayInlineWhatItCalls) {
  OpenTestLog();
  TakeLogLines();
  CaptureHere();
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  pilha (aqui):");
  size_t plus = lines[1].find("+0x");
  ASSERT_NE(plus, std::string::npos) << lines[1];
  unsigned long long offset = 0;
  ASSERT_EQ(sscanf(lines[1].c_str() + plus + 3, "%llx", &offset), 1);
  DWORD64 base = 0;
  PRUNTIME_FUNCTION frame =
      RtlLookupFunctionEntry((uintptr_t)GetModuleHandleA(nullptr) + offset, &base, nullptr);
  PRUNTIME_FUNCTION caller = RtlLookupFunctionEntry((uintptr_t)&CaptureHere, &base, nullptr);
  ASSERT_NE(caller, nullptr);
  EXPECT_EQ(frame, caller) << lines[1] << " is not in CaptureHere";
}
} // namespace
