// Start-up as the game sees it: the banner, the session and settings-file lines, the heap lines,
// where the log goes, and a log that can be opened nowhere.
#include <windows.h>

#include <gtest/gtest.h>

#include "e2e.h"
#include "zk_version.h"

namespace {
// Builds the exact banner expected from one run. The pid is taken from the host's own output, so
// two runs in the same log are told apart by it; if "host: pid " is not there the pid becomes 0
// and the comparison fails.
std::string Banner(const HostRun& run) {
  size_t at = run.output.find("host: pid ");
  // The 10 skips the text "host: pid " itself; strtoul then stops at the first character that is
  // not a digit.
  unsigned long pid =
      at == std::string::npos ? 0 : strtoul(run.output.c_str() + at + 10, nullptr, 10);
  return "==== ZK_CrashLog " ZK_VERSION_TEXT " iniciado (pid " + std::to_string(pid) + ") ====";
}

std::string NoSettingsLine(const std::string& game) {
  return "ini: " + LogText(game + "\\ZK_CrashLog.ini") +
         " nao existe; valem os padroes de todas as chaves";
}

std::string SettingsLine(const std::string& game) {
  return "ini: configuracoes lidas de " + LogText(game + "\\ZK_CrashLog.ini");
}
} // namespace

TEST(Startup, BannerFirstThenWaitingForOpenRageWithoutSettings) {
  std::string game = MakeGameFolder();
  HostRun run = RunHost(game, "sleep 300");
  ASSERT_FALSE(
      run.timedOut); // process attach waits for nothing, or the loader lock would hang here
  std::vector<std::string> lines = ReadLogLines(game);
  // Leaves the test when the log is too short, so the indexing up to lines[3] stays in range.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], Banner(run));
  // rfind with position 0 tries only the start of the line, which makes this a prefix test; the
  // rest of the session line is left open.
  EXPECT_EQ(lines[1].rfind("sessao: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], NoSettingsLine(game));
  EXPECT_EQ(lines[3], "heap: aguardando OpenRAGE.asi");
  EXPECT_EQ(CountLines(lines, "heap: ", true), 1);
}

TEST(Startup, Forca64GBOffWritesOnlyItsOwnHeapLine) {
  std::string game = MakeGameFolder();
  WriteFile(game + "\\ZK_CrashLog.ini", "[heap]\r\nForca64GB=0\r\n");
  HostRun run = RunHost(game, "sleep 300");
  std::vector<std::string> lines = ReadLogLines(game);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], Banner(run));
  EXPECT_EQ(lines[2], SettingsLine(game));
  EXPECT_EQ(lines[3], "heap: Forca64GB=0 (desligado)");
  // With the key at 0 the line about waiting for OpenRAGE.asi must not appear as well.
  EXPECT_EQ(CountLines(lines, "heap: ", true), 1);
}

TEST(Startup, OpenRageLoadedEarlierGivesBothHeapLines) {
  std::string game = MakeGameFolder();
  CreateDirectoryA((game + "\\early").c_str(), nullptr);
  CopyBuildFile(game + "\\early", "zk_empty.dll", "OpenRAGE.asi");
  HostRun run = RunHost(game, "pre early\\OpenRAGE.asi sleep 300");
  std::vector<std::string> lines = ReadLogLines(game);
  ASSERT_GE(lines.size(), 5u) << run.output;
  EXPECT_EQ(lines[0], Banner(run));
  // The waiting line is expected even though the module is already loaded; the result follows as a
  // line of its own.
  EXPECT_EQ(lines[3], "heap: aguardando OpenRAGE.asi");
  EXPECT_EQ(lines[4], "heap: OpenRAGE ja estava carregado antes (sem efeito)");
}

TEST(Startup, ExistingLogIsAppendedToAcrossRuns) {
  std::string game = MakeGameFolder();
  WriteFile(game + "\\ZK_CrashLog.log", "linha de uma sessao antiga\r\n");
  HostRun first = RunHost(game, "sleep 200");
  HostRun second = RunHost(game, "sleep 200");
  std::vector<std::string> lines = ReadLogLines(game);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "linha de uma sessao antiga");
  int firstBanner = FindLine(lines, Banner(first));
  // Index 0 holds the old line, so a result above 0 shows that the file was kept and the banner
  // added after it.
  EXPECT_GT(firstBanner, 0);
  EXPECT_GT(FindLine(lines, Banner(second)), firstBanner);
}

TEST(Startup, PluginInSubfolderLogsThereAndReadsSettingsNextToTheGame) {
  std::string game = MakeGameFolder();
  std::string plugins = game + "\\plugins";
  CreateDirectoryA(plugins.c_str(), nullptr);
  // Moved, not copied: a plugin left in the game folder could write the very log whose absence is
  // checked below.
  ASSERT_TRUE(
      MoveFileA((game + "\\ZK_CrashLog.asi").c_str(), (plugins + "\\ZK_CrashLog.asi").c_str()));
  // The two files hold opposite values, so the heap line with Forca64GB=0 shows which of them was
  // read.
  WriteFile(game + "\\ZK_CrashLog.ini", "[heap]\r\nForca64GB=0\r\n");
  WriteFile(plugins + "\\ZK_CrashLog.ini", "[heap]\r\nForca64GB=1\r\n"); // must be ignored
  RunHost(game, "load plugins\\ZK_CrashLog.asi sleep 300");
  EXPECT_FALSE(FileExists(game + "\\ZK_CrashLog.log"));
  std::vector<std::string> lines = ReadLogLines(plugins);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], SettingsLine(game));
  EXPECT_EQ(lines[3], "heap: Forca64GB=0 (desligado)");
}

// A directory where the log would be, and a %LOCALAPPDATA% that is a file: no folder takes the
// log, and only the log falls silent.
TEST(Startup, LogOpenableNowhereSilencesOnlyTheLog) {
  std::string game = MakeGameFolder();
  ASSERT_TRUE(CreateDirectoryA((game + "\\ZK_CrashLog.log").c_str(), nullptr));
  WriteFile(game + "\\not_a_folder", "x");
  ScopedLocalAppData appData(game + "\\not_a_folder");
  HostRun run = RunHost(game, "sleep 1500 exit 7");
  EXPECT_FALSE(run.timedOut);
  // The 7 comes from the script's own "exit 7", so the host got through its script without a log.
  EXPECT_EQ(run.exitCode, 7u);
  EXPECT_NE(GetFileAttributesA((game + "\\ZK_CrashLog.log").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            0u);
  // For a missing path GetFileAttributesA returns a value with all bits set, so this also fails if
  // the file was deleted, not only if a folder replaced it.
  EXPECT_EQ(GetFileAttributesA((game + "\\not_a_folder").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}
