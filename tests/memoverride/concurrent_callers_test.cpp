// Threads of the stand-in OpenRAGE.asi call through its import slot while the slot flips between
// the real GlobalMemoryStatusEx and the replacement: each call must reach one of the two whole.
#include <gtest/gtest.h>

#include "../../testbed/openrage/openrage_sight.h"
#include "e2e.h"
#include "memoverride/openrage_patch.h"

namespace {
const int kFlips = 500;
const int kCallers = 3;

AskMemoryFn ask;
void* realStatus;
ULONGLONG realTotal;
volatile LONG flipping;
volatile LONG callsSeen;
volatile LONG strayCalls; // answers that match neither function

DWORD WINAPI Caller(LPVOID) {
  while (flipping) {
    OpenRageSight sight = {};
    ask(&sight);
    bool real = sight.statusFunction == realStatus && sight.status.ullTotalPhys == realTotal;
    bool replaced = sight.statusFunction == (void*)ReportedMemoryStatusEx &&
                    sight.status.ullTotalPhys == kReportedTotalBytes;
    if (!sight.statusResult || !(real || replaced)) InterlockedIncrement(&strayCalls);
    InterlockedIncrement(&callsSeen);
  }
  return 0;
}

TEST(PatchKernel32Import, CallersThroughAFlippingSlotReachOneOfTheTwoFunctions) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "openrage_byname.dll", "OpenRAGE.asi");
  HMODULE module = LoadLibraryA((folder + "\\OpenRAGE.asi").c_str());
  ASSERT_NE(module, nullptr);
  ask = (AskMemoryFn)(void*)GetProcAddress(module, "AskMemory");
  ASSERT_NE(ask, nullptr);
  OpenRageSight before = {};
  ask(&before); // nothing is patched yet: the slot holds the real function
  realStatus = before.statusFunction;
  realTotal = before.status.ullTotalPhys;
  ASSERT_EQ(realStatus,
            (void*)GetProcAddress(GetModuleHandleA("KERNEL32.dll"), "GlobalMemoryStatusEx"));

  flipping = 1;
  HANDLE callers[kCallers];
  for (HANDLE& thread : callers) thread = CreateThread(nullptr, 0, Caller, nullptr, 0, nullptr);
  for (int i = 0; i < kFlips; ++i)
    PatchKernel32Import(module, "GlobalMemoryStatusEx",
                        i % 2 ? realStatus : (void*)ReportedMemoryStatusEx);
  flipping = 0;
  EXPECT_EQ(WaitForMultipleObjects(kCallers, callers, TRUE, 30000), WAIT_OBJECT_0);
  for (HANDLE thread : callers) CloseHandle(thread);

  EXPECT_GT(callsSeen, 0);
  EXPECT_EQ(strayCalls, 0);
  OpenRageSight after = {};
  ask(&after); // the last flip put the real function back
  EXPECT_EQ(after.statusFunction, realStatus);
  FreeLibrary(module);
}
} // namespace
