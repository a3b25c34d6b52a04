// Where the log and the dumps go, and how they stay bounded: the fallback folder when the game
// folder takes no log, the size bound of the log, and the retention of old dumps.
#include <windows.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {
std::string Backslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::vector<std::string> FilesIn(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Wide(folder + "\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do names.push_back(Utf8(found.cFileName));
  while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

const char kFallbackLinePrefix[] = "log: a pasta do plug-in nao aceita escrita (erro ";
} // namespace

// A directory standing where the log would be (works without root): the log, the helper's lines
// and the dump go to %LOCALAPPDATA%\ZK_CrashLog\, created for the purpose, and the first line
// after the banner says so.
TEST(FallbackFolder, DirectoryInPlaceOfTheLogSendsLogAndDumpToLocalAppData) {
  std::string game = MakeGameFolder();
  CopyBuildFile(game, "ZK_CrashDump.exe");
  ASSERT_TRUE(CreateDirectoryA((game + "\\ZK_CrashLog.log").c_str(), nullptr));
  std::string appData = Backslashes(game + "\\appdata");
  ASSERT_TRUE(CreateDirectoryA(appData.c_str(), nullptr));
  ScopedLocalAppData scoped(appData);
  std::string fallback = appData + "\\ZK_CrashLog";

  HostRun run = RunHost(game, "waitlog \"gancho MessageBoxA\" 20000 end-av", 120000);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005ul);

  std::vector<std::string> lines = ReadLogLines(fallback);
  ASSERT_GE(lines.size(), 2u) << run.output;
  EXPECT_EQ(lines[0].rfind("==== ZK_CrashLog ", 0), 0u) << lines[0];
  ASSERT_EQ(lines[1].rfind(kFallbackLinePrefix, 0), 0u) << lines[1];
  // Windows answers ERROR_ACCESS_DENIED (5) for a directory opened as a file; Wine the same.
  EXPECT_NE(lines[1].find("); log e dumps em " + LogText(fallback + "\\")), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].find("(erro 0)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("sessao: ", 0), 0u) << lines[2];

  std::vector<std::string> dumps = FilesIn(fallback, "ZK_CrashLog_*.dmp");
  ASSERT_EQ(dumps.size(), 1u);
  int written =
      FindLine(lines, "dump medio: GRAVADO " + LogText(fallback + "\\" + dumps[0]) + " (", 0, true);
  EXPECT_GE(written, 0);
  EXPECT_GE(
      FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)", written),
      0);
  EXPECT_GT(ReadFileBytes(fallback + "\\" + dumps[0]).size(), 4096u);
  EXPECT_TRUE(FilesIn(game, "*.dmp").empty());
}

// With the plug-in's folder writable, nothing goes to the fallback and no line mentions it.
TEST(FallbackFolder, WritableGameFolderKeepsEverything) {
  std::string game = MakeGameFolder();
  std::string appData = Backslashes(game + "\\appdata");
  ASSERT_TRUE(CreateDirectoryA(appData.c_str(), nullptr));
  ScopedLocalAppData scoped(appData);
  RunHost(game, "sleep 300");
  std::vector<std::string> lines = ReadLogLines(game);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(CountLines(lines, "log: ", true), 0);
  EXPECT_FALSE(FileExists(appData + "\\ZK_CrashLog"));
}

// The log's bound, checked before the banner: a log above it is set aside whole as
// ZK_CrashLog_anterior.log (replacing an older one) and the new file starts with the banner.
struct BoundCase {
  const char* name;
  const char* ini;    // null: no settings file, so the default of 20 MB
  size_t oldLogBytes; // size of the log left by earlier runs
  bool setAside;
  const char* line; // the line after the banner on a set-aside, or "" when none
};

const BoundCase kBoundCases[] = {
    {"DefaultBoundIs20MB", nullptr, 21 * 1048576, true,
     "log: o log anterior passou de 20 MB (21 MB) e agora e' ZK_CrashLog_anterior.log (ini [log] "
     "TamanhoMaximoMB)"},
    {"BelowTheDefaultIsAppendedTo", nullptr, 19 * 1048576, false, ""},
    {"SmallBound", "[log]\r\nTamanhoMaximoMB=1 ; um mega\r\n", 1048576 + 1, true,
     "log: o log anterior passou de 1 MB (1 MB) e agora e' ZK_CrashLog_anterior.log (ini [log] "
     "TamanhoMaximoMB)"},
    {"ExactlyAtTheBoundStays", "[log]\r\nTamanhoMaximoMB=1\r\n", 1048576, false, ""},
    {"ZeroMeansNoBound", "[log]\r\nTamanhoMaximoMB=0\r\n", 21 * 1048576, false, ""},
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class LogBound : public testing::TestWithParam<BoundCase> {};

TEST_P(LogBound, OversizedLogIsSetAsideWholeBeforeTheBanner) {
  const BoundCase& c = GetParam();
  std::string game = MakeGameFolder();
  if (c.ini) WriteFile(game + "\\ZK_CrashLog.ini", c.ini);
  // Whole lines of an earlier run, and an older set-aside log that a new one replaces.
  std::string line = "00:00:00.000 [t1] linha de uma sessao antiga\r\n";
  std::string old;
  old.reserve(c.oldLogBytes);
  while (old.size() + line.size() <= c.oldLogBytes) old += line;
  old += std::string(c.oldLogBytes - old.size(), 'x');
  WriteFile(game + "\\ZK_CrashLog.log", old);
  WriteFile(game + "\\ZK_CrashLog_anterior.log", "anterior mais velho\r\n");

  RunHost(game, "sleep 300");
  std::string now = ReadFileBytes(game + "\\ZK_CrashLog.log");
  std::string previous = ReadFileBytes(game + "\\ZK_CrashLog_anterior.log");
  if (c.setAside) {
    EXPECT_TRUE(previous == old) << "the earlier log is kept whole, " << previous.size()
                                 << " bytes";
    std::vector<std::string> lines = ReadLogLines(game);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("==== ZK_CrashLog ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], c.line);
  } else {
    EXPECT_EQ(previous, "anterior mais velho\r\n");
    ASSERT_GT(now.size(), old.size());
    EXPECT_TRUE(now.compare(0, old.size(), old) == 0) << "appended to, never cut";
    EXPECT_EQ(CountLines(ReadLogLines(game), "log: ", true), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogBound, testing::ValuesIn(kBoundCases),
                         [](const testing::TestParamInfo<BoundCase>& info) {
                           return std::string(info.param.name);
                         });

// Another game of the folder still holds the log open: it cannot be renamed, so this run appends
// to it and says why.
TEST(LogBoundHeld, LogHeldByAnotherGameIsAppendedToWithALine) {
  std::string game = MakeGameFolder();
  WriteFile(game + "\\ZK_CrashLog.ini", "[log]\r\nTamanhoMaximoMB=1\r\n");
  WriteFile(game + "\\ZK_CrashLog.log", std::string(2 * 1048576, 'x'));
  HANDLE held = CreateFileA((game + "\\ZK_CrashLog.log").c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  RunHost(game, "sleep 300");
  CloseHandle(held);
  EXPECT_FALSE(FileExists(game + "\\ZK_CrashLog_anterior.log"));
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_GE(FindLine(lines, "log: o log passou de 1 MB mas nao pude renomea-lo (erro ", 0, true),
            0);
}

// Retention: the oldest of the folder's own dumps beyond [dump] Manter go, once per game run;
// dumps of other names, even ending in .dmp, are never touched.
struct KeepCase {
  const char* name;
  const char* ini;
  int kept;         // of the 15 dumps of our own
  const char* line; // "" when nothing is deleted
};

const KeepCase kKeepCases[] = {
    {"DefaultKeepsTen", nullptr, 10, "dumps antigos apagados: 5 (ini [dump] Manter = 10)"},
    {"KeepThree", "[dump]\r\nManter=3\r\n", 3,
     "dumps antigos apagados: 12 (ini [dump] Manter = 3)"},
    {"ZeroKeepsEvery", "[dump]\r\nManter=0\r\n", 15, ""},
    {"MoreThanThereAre", "[dump]\r\nManter=40\r\n", 15, ""},
};

void PrintTo(const KeepCase& c, std::ostream* out) { *out << c.name; }

class Retention : public testing::TestWithParam<KeepCase> {};

TEST_P(Retention, OldestOwnDumpsBeyondTheSettingAreDeleted) {
  const KeepCase& c = GetParam();
  std::string game = MakeGameFolder();
  if (c.ini) WriteFile(game + "\\ZK_CrashLog.ini", c.ini);
  // 15 dumps over three days, two of them variants of one second; the newest are the last here.
  const char* const ours[] = {
      "ZK_CrashLog_20251230_235959.dmp",   "ZK_CrashLog_20260101_000000.dmp",
      "ZK_CrashLog_20260101_000000_2.dmp", "ZK_CrashLog_20260101_000000_10.dmp",
      "ZK_CrashLog_20260101_090000.dmp",   "ZK_CrashLog_20260101_120000.dmp",
      "ZK_CrashLog_20260101_120001.dmp",   "ZK_CrashLog_20260101_235959.dmp",
      "ZK_CrashLog_20260102_000000.dmp",   "ZK_CrashLog_20260102_010203.dmp",
      "ZK_CrashLog_20260102_010203_2.dmp", "ZK_CrashLog_20260102_010203_3.dmp",
      "ZK_CrashLog_20260102_120000.dmp",   "ZK_CrashLog_20260102_230000.dmp",
      "ZK_CrashLog_20260103_000001.dmp"};
  const char* const foreign[] = {"outro_jogo.dmp", "ZK_CrashLog_copia.dmp",
                                 "ZK_CrashLog_20200101_000000_1.dmp",
                                 "ZK_CrashLog_20200101_000000.dmp.txt"};
  // Written newest first, so that the files' own times disagree with the names' order.
  for (int i = 14; i >= 0; --i) WriteFile(game + "\\" + ours[i], "MDMP");
  for (const char* name : foreign) WriteFile(game + "\\" + name, "outro");

  HostRun run = RunHost(game, "waitlog \"minidump: \" 20000");
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_EQ(CountLines(lines, "dumps antigos apagados: ", true), *c.line ? 1 : 0) << run.output;
  if (*c.line) {
    EXPECT_GE(FindLine(lines, c.line), 0);
  }
  std::vector<std::string> expected(ours + 15 - c.kept, ours + 15);
  std::vector<std::string> left = FilesIn(game, "ZK_CrashLog_????????_??????*.dmp");
  std::sort(expected.begin(), expected.end());
  left.erase(std::remove(left.begin(), left.end(), "ZK_CrashLog_20200101_000000_1.dmp"),
             left.end());
  EXPECT_EQ(left, expected);
  for (const char* name : foreign) EXPECT_EQ(ReadFileBytes(game + "\\" + name), "outro") << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Retention, testing::ValuesIn(kKeepCases),
                         [](const testing::TestParamInfo<KeepCase>& info) {
                           return std::string(info.param.name);
                         });

// A Unix symbolic link made by the system's own ln, as a Proton player's folder may hold one;
// Wine 8 cannot make links itself (CreateSymbolicLinkW does nothing) but runs Unix programs.
bool MakeUnixLink(const std::string& target, const std::string& link) {
  auto unixPath = [](std::string path) {
    if (path.size() > 2 && path[1] == ':') path = path.substr(2); // Z: is the Unix root
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  };
  std::wstring command = Wide("/bin/ln -s \"" + unixPath(target) + "\" \"" + unixPath(link) + "\"");
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(L"Z:\\bin\\ln", &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return false;
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Wine's handle for a Unix program can be signalled before the program has run: the link is
  // waited for (bounded), not assumed.
  for (int waited = 0; waited < 100; ++waited) {
    if (GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(100);
  }
  return false;
}

// Only real dumps are deleted: a link named like an old dump (under Wine, deleting it deletes
// what it leads to, here a file outside the game folder) and a file of that name that is no
// minidump stay, and neither is counted as deleted. On Windows the link is a reparse point and
// is passed over before it is opened; Wine shows it as a plain file, and the signature check of
// what it leads to is what keeps it.
TEST(Retention, LinksAndFilesThatAreNotDumpsAreLeftAlone) {
  std::string game = MakeGameFolder();
  WriteFile(game + "\\ZK_CrashLog.ini", "[dump]\r\nManter=1\r\n");
  const char* const dumps[] = {"ZK_CrashLog_20260101_000000.dmp", "ZK_CrashLog_20260102_000000.dmp",
                               "ZK_CrashLog_20260103_000000.dmp"};
  for (const char* name : dumps) WriteFile(game + "\\" + name, "MDMP dump");
  std::string outside = game + "_jogo_salvo.sav";
  WriteFile(outside, "jogo salvo");
  const std::string link = "ZK_CrashLog_20200101_000000.dmp";
  const std::string notADump = "ZK_CrashLog_20200102_000000.dmp";
  ASSERT_TRUE(MakeUnixLink(outside, game + "\\" + link));
  ASSERT_EQ(ReadFileBytes(game + "\\" + link), "jogo salvo");
  WriteFile(game + "\\" + notADump, "MDM");

  HostRun run = RunHost(game, "waitlog \"minidump: \" 20000");
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_GE(FindLine(lines, "dumps antigos apagados: 2 (ini [dump] Manter = 1)"), 0) << run.output;
  EXPECT_EQ(ReadFileBytes(outside), "jogo salvo");
  EXPECT_EQ(ReadFileBytes(game + "\\" + link), "jogo salvo");
  EXPECT_EQ(ReadFileBytes(game + "\\" + notADump), "MDM");
  EXPECT_EQ(FilesIn(game, "ZK_CrashLog_2026*.dmp"), std::vector<std::string>{dumps[2]});
  DeleteFileA(outside.c_str());
}

struct ConcurrentGame {
  std::string commandLine, folder;
  HostRun result;
};

DWORD WINAPI RunConcurrentGame(LPVOID parameter) {
  ConcurrentGame* game = (ConcurrentGame*)parameter;
  game->result = RunProgram(game->commandLine, game->folder, 120000);
  return 0;
}

// Two games of one folder crash in the same second: each gets its dump, under two names. (Their
// lines share one log; Wine's appends are not atomic across processes, so the files are checked.)
TEST(DumpNames, TwoGamesCrashingInTheSameSecondLeaveTwoDumps) {
  std::string game = MakeGameFolder();
  CopyBuildFile(game, "ZK_CrashDump.exe");
  CopyBuildFile(game, "zk_host.exe", "zk_host2.exe");
  SYSTEMTIME now;
  GetLocalTime(&now);
  unsigned long crashAt = now.wHour * 3600ul + now.wMinute * 60ul + now.wSecond + 5;
  std::string verbs =
      "waitlog \"gancho MessageBoxA\" 20000 waitclock " + std::to_string(crashAt) + " end-av";
  // Two executables, so that the two games are two processes of the folder as players run them.
  ConcurrentGame games[2] = {{"\"" + game + "\\zk_host.exe\" " + verbs, game, {}},
                             {"\"" + game + "\\zk_host2.exe\" " + verbs, game, {}}};
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = CreateThread(nullptr, 0, RunConcurrentGame, &games[i], 0, nullptr);
  WaitForMultipleObjects(2, threads, TRUE, 130000);
  for (HANDLE thread : threads) CloseHandle(thread);
  for (const ConcurrentGame& run : games) {
    EXPECT_FALSE(run.result.timedOut);
    EXPECT_EQ(run.result.exitCode, 0xC0000005ul) << run.result.output;
  }
  std::vector<std::string> dumps = FilesIn(game, "ZK_CrashLog_*.dmp");
  ASSERT_EQ(dumps.size(), 2u);
  for (const std::string& name : dumps) {
    std::string bytes = ReadFileBytes(game + "\\" + name);
    EXPECT_EQ(bytes.compare(0, 4, "MDMP"), 0) << name;
    EXPECT_GT(bytes.size(), 4096u) << name;
  }
  // Sorted, a clash in one second reads "..._HHMMSS.dmp" then "..._HHMMSS_2.dmp".
  if (dumps[0].compare(0, 27, dumps[1], 0, 27) == 0) {
    EXPECT_EQ(dumps[1], dumps[0].substr(0, 27) + "_2.dmp");
  } else {
    printf("the two launches fell in different seconds: %s, %s\n", dumps[0].c_str(),
           dumps[1].c_str());
  }
}
