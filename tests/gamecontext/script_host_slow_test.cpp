// The supervisor's two minutes of binding attempts with a script host that lacks its native call,
// and the quiet "jogo:" line after 30 s. (A script host loaded after the two minutes is part of
// the supervisor's timeline test, which waits them out anyway.)
#include <gtest/gtest.h>

#include "script_host_support.h"

namespace {
const char* const kNoHost =
    "contexto do jogo: ScriptHookV nao apareceu em 120 s (sem posicao/modelos no log)";
const char* const kMissingExports = "contexto do jogo: exports do ScriptHookV nao encontrados";
const unsigned kTwoMinutesAndMore = 200000;
} // namespace

TEST(ScriptHostSlow, WithoutNativeCallEveryAttemptFailsAndNothingRegisters) {
  std::string folder = MakeFolderWithScriptHost("", "ScriptHookV_nonativecall.dll");
  HostRun run =
      RunHost(folder, "pre ScriptHookV.dll waitlog \"nao apareceu em 120 s\" 180000 exit 0",
              kTwoMinutesAndMore);
  ASSERT_FALSE(run.timedOut);
  std::vector<std::string> lines = ReadLogLines(folder);
  // One attempt at process attach, then 120 by the supervisor.
  EXPECT_EQ(121, CountLines(lines, kMissingExports));
  EXPECT_EQ(1, CountLines(lines, kNoHost));
  EXPECT_EQ(0, CountLines(lines, "contexto do jogo: registrado no ScriptHookV", true));
  EXPECT_EQ("", ScriptHostTrace(folder)) << "the stand-in was asked for something";
}

TEST(ScriptHostSlow, QuietWorldGetsAGameLineAfter30Seconds) {
  std::string folder = MakeFolderWithScriptHost("0 pos -5 7 1\n0 vehicles 3 0xB0000 3 0\n");
  HostRun run =
      RunHost(folder, "pre ScriptHookV.dll waitlog \"| novos: \" 60000 sleep 2500 exit 0", 80000);
  ASSERT_FALSE(run.timedOut);
  // Nothing new after the first sample; the first sample more than 30 s after the start writes.
  std::vector<std::string> expected = {"jogo: pos -5 7 1 int 0 | veic 3 peds 0 objs 0 | novos: -"};
  EXPECT_EQ(expected, LinesStartingWith(ReadLogLines(folder), "jogo:"));
}
