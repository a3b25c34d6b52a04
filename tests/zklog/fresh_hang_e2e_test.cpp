// zklog on the log of a game that hung and never answered again: the stand-in game's window stops
// answering (the hang watch at 2 s) and the player ends the frozen game from outside. Runs in the
// prefix with the null display driver, without which Wine makes no window.
#include <gtest/gtest.h>

#include "e2e.h"
#include "zklog_answer.h"

TEST(FreshLog, ZklogTellsTheGameHungForGood) {
  std::string game = MakeGameFolder();
  CopyBuildFile(game, "ZK_CrashDump.exe");
  CopyBuildFile(game, "ScriptHookV.dll");
  WriteFile(game + "\\ZK_CrashLog.ini", "[travamento]\r\nSegundos=2\r\n");
  // Ended from outside once the hang report is surely written (it comes 2 s into the stall).
  HostRun run = RunHost(game, "pre ScriptHookV.dll window 1500 stall 600000", 20000);
  EXPECT_TRUE(run.timedOut) << run.output;

  std::string json = ZklogLastRun(game);
  ASSERT_FALSE(json.empty());
  EXPECT_NE(JsonField(json, "cause").find("\"kind\":\"hang\""), std::string::npos) << json;
  EXPECT_NE(JsonField(json, "cause")
                .find("\"headline\":\"TRAVAMENTO: a janela do jogo nao "
                      "responde ha "),
            std::string::npos)
      << json;
  EXPECT_NE(JsonField(json, "end").find("\"recorded\":false"), std::string::npos) << json;
  EXPECT_NE(JsonField(json, "hangs").find("\"reported\":1"), std::string::npos) << json;
}
