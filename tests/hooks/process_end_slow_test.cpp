// The in-process dump writer that never returns (the scripted stand-in dbghelp.dll): the
// terminating thread gives up on it after 90 s, a second terminating thread stops waiting after
// 5 s, and the game still ends with its own status. The program runs with
// WINEDLLOVERRIDES=dbghelp=n (see CMakeLists.txt) so that the game folder's dbghelp.dll is used.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {
const char kFallbackLine[] = "minidump: caminho antigo (de dentro do processo).";
const char kGiveUpLine[] =
    "minidump: demorou mais de 90 s - desisti (o log acima continua valendo)";

std::string FolderWithHangingDumpWriter() {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "standin\\dbghelp.dll", "dbghelp.dll");
  WriteFile(folder + "\\dbghelp_standin.txt", "hang\r\n");
  return folder;
}

TEST(ProcessEndSlow, HangingInProcessWriterIsGivenUpAfter90Seconds) {
  std::string folder = FolderWithHangingDumpWriter();
  HostRun run = RunHost(folder, "waitlog \"gancho MessageBoxA\" 20000 end-av", 200000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005u) << "the termination must go on";
  std::vector<std::string> lines = ReadLogLines(folder);
  int fallback = FindLine(lines, kFallbackLine, 0, true);
  ASSERT_GE(fallback, 0);
  EXPECT_EQ(lines.back(), kGiveUpLine);
  EXPECT_EQ(FindLine(lines, "minidump gravado", fallback, true), -1);
  EXPECT_EQ(FindLine(lines, "minidump FALHOU", fallback, true), -1);
}

TEST(ProcessEndSlow, SecondTerminatingThreadStopsWaitingAfterFiveSecondsWithoutAHelper) {
  std::string folder = FolderWithHangingDumpWriter();
  HostRun run =
      RunHost(folder, "waitlog \"gancho MessageBoxA\" 20000 end-two-threads 0xC0000005", 60000);
  // The first thread would wait 90 s for the hanging writer; the process ends long before,
  // because the second thread passes its termination on after 5 s.
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005u);
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ(CountLines(lines, "FIM DO PROCESSO:", true), 1);
  int fallback = FindLine(lines, kFallbackLine, 0, true);
  ASSERT_GE(fallback, 0);
  EXPECT_EQ(lines.back().compare(0, sizeof kFallbackLine - 1, kFallbackLine), 0)
      << "nothing may follow the fallback line: " << lines.back();
}
} // namespace
