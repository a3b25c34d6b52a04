// A game folder that is read-only (on Windows a folder under Program Files; here a read-only bind
// mount, made by the fixture when the tests run as root): the crash is recorded all the same, the
// log and the dump in %LOCALAPPDATA%\ZK_CrashLog\ with the line that says why.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

TEST(ReadOnlyGameFolder, CrashIsRecordedInTheFallbackFolder) {
  std::string root = ZK_READONLY_DIR;
  if (!FileExists(root + "\\mounted.txt")) {
    std::string reason = ReadFileBytes(root + "\\skip.txt");
    GTEST_SKIP() << (reason.empty() ? "the read-only fixture did not run" : reason);
  }
  // The files go in through the writable side and show through the read-only one.
  for (const char* name : {"zk_host.exe", "ZK_CrashLog.asi", "ZK_CrashDump.exe"})
    CopyBuildFile(root + "\\src", name);
  std::string game = root + "\\ro";
  std::string appData = MakeGameFolder() + "\\appdata";
  std::replace(appData.begin(), appData.end(), '/', '\\');
  ASSERT_TRUE(CreateDirectoryA(appData.c_str(), nullptr));
  ScopedLocalAppData scoped(appData);
  std::string fallback = appData + "\\ZK_CrashLog";

  HostRun run = RunHost(game, "waitlog \"gancho MessageBoxA\" 20000 end-av", 120000);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005ul);
  EXPECT_FALSE(FileExists(game + "\\ZK_CrashLog.log"));

  std::vector<std::string> lines = ReadLogLines(fallback);
  ASSERT_GE(lines.size(), 2u) << run.output;
  EXPECT_EQ(lines[0].rfind("==== ZK_CrashLog ", 0), 0u) << lines[0];
  // Wine answers a read-only mount with ERROR_ACCESS_DENIED (5), as Windows answers a folder
  // under Program Files; the line carries whichever code the system gave.
  EXPECT_EQ(lines[1].rfind("log: a pasta do plug-in nao aceita escrita (erro ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("); log e dumps em " + LogText(fallback + "\\")), std::string::npos)
      << lines[1];
  int written =
      FindLine(lines, "dump medio: GRAVADO " + LogText(fallback + "\\ZK_CrashLog_"), 0, true);
  EXPECT_GE(written, 0);
  EXPECT_GE(
      FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)", written),
      0);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((fallback + "\\ZK_CrashLog_*.dmp").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  EXPECT_GT(found.nFileSizeLow, 4096u);
}
