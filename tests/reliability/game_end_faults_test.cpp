// The game crashes and its dump goes wrong from the helper's side: the helper is killed in the
// middle of a dump, or no usable dbghelp.dll is there. The launcher logs the helper's exit code
// in words, tries no dump of its own, and the game ends with its own status.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {
const unsigned long kKilledWith = 77;
const char* const kStarted = "minidump: ZK_CrashDump.exe iniciado (pid ";

bool WaitForWriterCall(const std::string& folder, unsigned limitMs) {
  DWORD started = GetTickCount();
  while (GetTickCount() - started < limitMs) {
    if (ReadFileBytes(folder + "\\dbghelp_standin.log").find("call 1 ") != std::string::npos)
      return true;
    Sleep(50);
  }
  return false;
}

// A game folder with the helper and a dbghelp.dll of the test's choosing, found before the
// system's.
std::string CrashFolder(const std::string& dbghelp) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  CopyBuildFile(folder, dbghelp, "dbghelp.dll");
  // Wine prefers its own dbghelp.dll unless told otherwise; Windows takes the folder's first.
  SetEnvironmentVariableA("WINEDLLOVERRIDES", "dbghelp=n");
  return folder;
}

const char* const kCrashOnceHooked = "waitlog \"gancho MessageBoxA\" 20000 end-av";
} // namespace

TEST(GameEndFaults, HelperKilledMidDumpIsLoggedAndTheGameEnds) {
  std::string folder = CrashFolder("standin\\dbghelp.dll");
  WriteFile(folder + "\\dbghelp_standin.txt", "hang\r\n");

  HostRun run;
  std::thread game([&] { run = RunHost(folder, kCrashOnceHooked, 120000); });
  bool started = WaitForLogLine(folder, kStarted, 60000);
  bool writing = started && WaitForWriterCall(folder, 60000);
  unsigned long helperId = 0;
  if (started) {
    std::vector<std::string> lines = ReadLogLines(folder);
    int at = FindLine(lines, kStarted, 0, true);
    if (at >= 0) sscanf(lines[at].c_str() + strlen(kStarted), "%lu", &helperId);
  }
  HANDLE helper = helperId ? OpenProcess(PROCESS_TERMINATE, FALSE, helperId) : nullptr;
  if (helper) {
    TerminateProcess(helper, kKilledWith);
    CloseHandle(helper);
  }
  game.join();

  ASSERT_TRUE(started) << "the helper was never started\n" << run.output;
  EXPECT_TRUE(writing) << "the helper never reached the dump writer";
  ASSERT_NE(helper, nullptr) << "helper pid " << helperId;
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005ul) << "the game ends with its own status";
  std::vector<std::string> lines = ReadLogLines(folder);
  char expected[128];
  snprintf(expected, sizeof expected,
           "minidump: ZK_CrashDump.exe terminou com codigo %lu (falha do auxiliar)", kKilledWith);
  EXPECT_GE(FindLine(lines, expected), 0);
  EXPECT_EQ(FindLine(lines, "minidump: caminho antigo", 0, true), -1)
      << "a helper that ran is not followed by the in-process dump";
}

// A dbghelp.dll in the game folder that fails to initialise: the helper cannot load it.
TEST(GameEndFaults, WithoutDbghelpTheHelperSaysSoAndTheGameEnds) {
  std::string folder = CrashFolder("dbghelp_refuses_load\\dbghelp.dll");
  HostRun run = RunHost(folder, kCrashOnceHooked, 120000);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005ul) << "the game ends with its own status";
  std::vector<std::string> lines = ReadLogLines(folder);
  int started = FindLine(lines, kStarted, 0, true);
  ASSERT_GE(started, 0);
  EXPECT_GT(FindLine(lines, "dbghelp.dll indisponivel (erro ", started, true), started);
  EXPECT_GT(
      FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 2 (nenhum dump gravado)",
               started),
      started);
  EXPECT_EQ(FindLine(lines, "minidump: caminho antigo", 0, true), -1);
  WIN32_FIND_DATAA found;
  HANDLE dumps = FindFirstFileA((folder + "\\*.dmp").c_str(), &found);
  EXPECT_EQ(dumps, INVALID_HANDLE_VALUE) << "no dump file: " << found.cFileName;
  if (dumps != INVALID_HANDLE_VALUE) FindClose(dumps);
}
