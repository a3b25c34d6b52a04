// The in-process dump writer that never returns: the terminating thread gives up on it after
// 90 s and the game still ends with its own status. Slow by nature: it waits out the limit.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {
TEST(ProcessEndSlow, HangingInProcessWriterIsGivenUpAfter90Seconds) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "standin\\dbghelp.dll", "dbghelp.dll");
  WriteFile(folder + "\\dbghelp_standin.txt", "hang\r\n");
  // Wine prefers its own dbghelp.dll unless told otherwise; Windows takes the game folder's.
  SetEnvironmentVariableA("WINEDLLOVERRIDES", "dbghelp=n");
  HostRun run = RunHost(folder, "waitlog \"gancho MessageBoxA\" 20000 end-av", 200000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005u) << "the termination must go on";
  std::vector<std::string> lines = ReadLogLines(folder);
  int fallback = FindLine(lines, "minidump: caminho antigo (de dentro do processo).", 0, true);
  ASSERT_GE(fallback, 0);
  EXPECT_EQ(lines.back(), "minidump: demorou mais de 90 s - desisti (o log acima continua valendo)");
  EXPECT_EQ(FindLine(lines, "minidump gravado", fallback, true), -1);
  EXPECT_EQ(FindLine(lines, "minidump FALHOU", fallback, true), -1);
}
} // namespace
