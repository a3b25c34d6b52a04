// A helper that does not end within the launcher's 200 s: it is terminated with exit code 9 and
// the end of the game goes on without a fallback dump. Runs at its real length.
#include <windows.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/core.h"
#include "dump/dump.h"
#include "e2e.h"
#include "launcher_game.h"

namespace {
std::string folder;      // the game folder of the running test
HANDLE helper = nullptr; // the fake helper, opened while the launcher waits for it

DWORD WINAPI WatchHelperStart(LPVOID) {
  for (int i = 0; i < 600 && !helper; ++i) {
    // The fake writes its whole record, ending in "ready", before it starts to sleep.
    if (ReadFileBytes(folder + "\\fake_helper_record.txt").find("ready") != std::string::npos)
      helper = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           strtoul(FakeHelperRecord(folder, "pid").c_str(), nullptr, 10));
    Sleep(100);
  }
  return 0;
}
} // namespace

TEST(DumpLauncherSlow, HelperStillRunningAfter200SecondsIsTerminated) {
  folder = PrepareLauncherGame(kFakeHelper, "0 400000");
  DumpType = 2;
  HANDLE watcher = CreateThread(nullptr, 0, WatchHelperStart, nullptr, 0, nullptr);
  EXPECT_TRUE(LaunchDumpHelper(0xC0000005));
  WaitForSingleObject(watcher, 70000);
  CloseHandle(watcher);

  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "minidump: ZK_CrashDump.exe iniciado (pid " +
                          FakeHelperRecord(folder, "pid") +
                          "); o resultado sai nas linhas [ZK_CrashDump] abaixo");
  EXPECT_EQ(lines[1],
            "minidump: o ZK_CrashDump.exe nao terminou em 200 s - encerro ele e sigo "
            "com o fim do jogo");
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(WaitForSingleObject(helper, 10000), (DWORD)WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(helper, &code);
  EXPECT_EQ(code, 9ul);
  CloseHandle(helper);
}
