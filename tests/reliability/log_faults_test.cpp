// The log in trouble: held open exclusively by another process, the plug-in stays silent and the
// game runs as before.
#include <windows.h>

#include <gtest/gtest.h>

#include "e2e.h"

TEST(LogFaults, LogHeldExclusivelyByAnotherProcessSilencesOnlyTheLog) {
  std::string game = MakeGameFolder();
  std::string log = game + "\\ZK_CrashLog.log";
  HANDLE held = CreateFileA(log.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  HostRun run = RunHost(game, "sleep 1500 exit 7");
  LARGE_INTEGER size = {};
  GetFileSizeEx(held, &size);
  CloseHandle(held);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 7u);
  EXPECT_EQ(size.QuadPart, 0) << "nothing was written through the held file";
}
