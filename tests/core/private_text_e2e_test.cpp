// Logs that players post: a game installed under the player's profile, the fallback folder in
// its AppData, and texts in a register's memory view (the command line, environment entries)
// hold the user and computer names; with [log] Privado on (the default) none of them is in the
// log, the placeholders stand where they were, and the helper's lines do the same. Privado=0
// writes them as they are. The profile lives in the test's folder: the plug-in reads it, the user
// name and the computer name from the environment Windows gives every process of the session
// (USERPROFILE, USERNAME, COMPUTERNAME), which the test sets for the game it starts.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {
const char kUser[] = "fulano";
const char kComputer[] = "ESTACAO-ZK7";

class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::string& value) : name_(name) {
    wchar_t old[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(name, old, MAX_PATH);
    had_ = length > 0 && length < MAX_PATH;
    if (had_) old_ = old;
    SetEnvironmentVariableW(name, Wide(value).c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_;
};

// root\Users\<user> as the profile, the game in its Games folder with the helper.
struct Player {
  std::string profile, game;
};

Player MakePlayer(const std::string& user) {
  Player player;
  std::string root = MakeGameFolder();
  std::replace(root.begin(), root.end(), '/', '\\'); // as Windows gives %USERPROFILE%
  player.profile = root + "\\Users\\" + user;
  player.game = player.profile + "\\Games";
  for (const std::string& folder :
       {root + "\\Users", player.profile, player.game, player.profile + "\\AppData",
        player.profile + "\\AppData\\Local"})
    CreateDirectoryA(folder.c_str(), nullptr);
  for (const char* file : {"zk_host.exe", "ZK_CrashLog.asi", "ZK_CrashDump.exe"})
    CopyBuildFile(player.game, file);
  return player;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return (char)tolower(c); });
  return text;
}

bool HasLineWith(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}
} // namespace

TEST(PrivateLog, NamesInPathsAndMemoryTextsAreHiddenUnlessPrivadoIsZero) {
  struct Case {
    const char* settings;
    bool hidden;
  } cases[] = {{"[dump]\r\nTipo=medio\r\n", true}, {"[log]\r\nPrivado=0\r\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Player player = MakePlayer(kUser);
    WriteFile(player.game + "\\ZK_CrashLog.ini", c.settings);
    // A directory where the log would be: log and dump go to %LOCALAPPDATA%\ZK_CrashLog\.
    ASSERT_TRUE(CreateDirectoryA((player.game + "\\ZK_CrashLog.log").c_str(), nullptr));
    std::string fallback = player.profile + "\\AppData\\Local\\ZK_CrashLog";
    ScopedLocalAppData appData(player.profile + "\\AppData\\Local");
    ScopedVariable profile(L"USERPROFILE", player.profile);
    ScopedVariable user(L"USERNAME", kUser);
    ScopedVariable computer(L"COMPUTERNAME", kComputer);

    HostRun run = RunHost(player.game,
                          "waitlog \"gancho MessageBoxA\" 20000 exc-names \"--jogador=FULANO\" "
                          "msgbox-a Erro \"salvo de FULANO perdido\" end-av",
                          120000);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0xC0000005ul);
    std::string log = ReadFileBytes(fallback + "\\ZK_CrashLog.log");
    std::vector<std::string> lines = ReadLogLines(fallback);
    ASSERT_GT(lines.size(), 10u) << run.output;

    // Where the names stood, in the plug-in's lines and the helper's. The helper, a child of the
    // game, sees the same environment and reads Privado from the game's settings file; on
    // Windows as here (Wine's GetComputerNameW answers the Unix host's name, hidden as well).
    std::string shownProfile = c.hidden ? "%USERPROFILE%" : LogText(player.profile);
    std::string shownUser = c.hidden ? "<usuario>" : kUser;
    std::string shownComputer = c.hidden ? "<computador>" : kComputer;
    EXPECT_TRUE(HasLineWith(
        lines, "); log e dumps em " + shownProfile + "\\AppData\\Local\\ZK_CrashLog\\"));
    EXPECT_GE(
        FindLine(lines, "ini: configuracoes lidas de " + shownProfile + "\\Games\\ZK_CrashLog.ini"),
        0);
    EXPECT_GE(FindLine(lines, std::string("privacidade: ") + (c.hidden ? "LIGADA" : "desligada") +
                                  " (ini [log] Privado)"),
              0);
    EXPECT_TRUE(HasLineWith(
        lines, " texto \"exc-names \"--jogador=" + std::string(c.hidden ? "<usuario>" : "FULANO") +
                   "\" msgbox-a Erro \"salvo de " + (c.hidden ? "<usuario>" : "FULANO") +
                   " perdido\" end-av\""));
    EXPECT_GE(FindLine(lines, std::string("MESSAGEBOX [Erro] salvo de ") +
                                  (c.hidden ? "<usuario>" : "FULANO") + " perdido"),
              0);
    EXPECT_TRUE(HasLineWith(lines, " texto \"USERNAME=" + shownUser + "\""));
    EXPECT_TRUE(HasLineWith(lines, " texto \"COMPUTERNAME=" + shownComputer + "\""));
    EXPECT_TRUE(HasLineWith(lines, "  " + shownProfile + "\\Games\\zk_host.exe"))
        << "the module list at the end";
    EXPECT_GE(FindLine(lines,
                       "dump medio: GRAVADO " + shownProfile +
                           "\\AppData\\Local\\ZK_CrashLog\\ZK_CrashLog_",
                       0, true),
              0);

    // Checked over the whole file, without case.
    std::string lower = Lower(log);
    for (const char* name : {kUser, kComputer}) {
      if (c.hidden) EXPECT_EQ(lower.find(Lower(name)), std::string::npos) << name;
      else EXPECT_NE(lower.find(Lower(name)), std::string::npos) << name;
    }
    for (const char* placeholder : {"%USERPROFILE%", "<usuario>", "<computador>"}) {
      if (c.hidden) EXPECT_NE(log.find(placeholder), std::string::npos) << placeholder;
      else EXPECT_EQ(log.find(placeholder), std::string::npos) << placeholder;
    }
  }
}

// A user named like a word of the log: only paths and memory texts change, never the log's own
// words ("jogo" in the session line and in the game-context lines).
TEST(PrivateLog, UserNamedLikeAWordOfTheLogLeavesTheLogsWordsAlone) {
  Player player = MakePlayer("jogo");
  WriteFile(player.game + "\\ZK_CrashLog.ini", "[dump]\r\nTipo=nenhum\r\n");
  ScopedVariable profile(L"USERPROFILE", player.profile);
  ScopedVariable user(L"USERNAME", "jogo");
  ScopedVariable computer(L"COMPUTERNAME", kComputer);
  HostRun run = RunHost(player.game, "exc-names \"--jogador=JOGO\" exit 0", 60000);
  ASSERT_FALSE(run.timedOut);
  std::vector<std::string> lines = ReadLogLines(player.game);
  EXPECT_GE(FindLine(lines, "ini: configuracoes lidas de %USERPROFILE%\\Games\\ZK_CrashLog.ini"),
            0);
  EXPECT_TRUE(HasLineWith(lines, " texto \"exc-names \"--jogador=<usuario>\" exit 0\""));
  int session = FindLine(lines, "sessao: ", 0, true);
  ASSERT_GE(session, 0);
  EXPECT_NE(lines[session].find(", jogo zk_host.exe versao "), std::string::npos) << lines[session];
  EXPECT_GE(FindLine(lines, "  contexto do jogo (na excecao)", 0, true), 0);
  EXPECT_FALSE(HasLineWith(lines, "contexto do <usuario>"));
}
