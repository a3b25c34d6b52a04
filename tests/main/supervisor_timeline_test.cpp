// The supervisor's real timeline when the script host never appears in time: 120 one-second
// binding attempts, the timeout line, a heartbeat every 30 s, and the module list once after the
// second. A script host the game loads after the last attempt is never bound. Runs about 3.5
// minutes: the product's timings are never shortened for tests, and this is the one run that
// waits out the binding window without a script host.
#include <gtest/gtest.h>

#include <string>

#include "e2e.h"

namespace {
// Seconds since midnight from a raw log line's "hh:mm:ss.mmm" prefix.
double LineTime(const std::string& raw) {
  return std::stoi(raw.substr(0, 2)) * 3600 + std::stoi(raw.substr(3, 2)) * 60 +
         std::stoi(raw.substr(6, 2)) + std::stoi(raw.substr(9, 3)) / 1000.0;
}

std::vector<std::string> RawLines(const std::string& folder) {
  std::string bytes = ReadFileBytes(folder + "\\ZK_CrashLog.log");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  return lines;
}
} // namespace

TEST(SupervisorTimeline, WithoutScriptHostWaits120sThenBeatsEvery30s) {
  std::string game = MakeGameFolder();
  CopyBuildFile(game, "ScriptHookV.dll"); // the stand-in, loaded by the game only after the window
  HostRun run = RunHost(
      game, "waitlog \"nao apareceu em 120 s\" 180000 load ScriptHookV.dll sleep 102000", 260000);
  ASSERT_FALSE(run.timedOut);
  std::vector<std::string> raw = RawLines(game);
  std::vector<std::string> lines = ReadLogLines(game);

  int timeout = FindLine(
      lines, "contexto do jogo: ScriptHookV nao apareceu em 120 s (sem posicao/modelos no log)");
  ASSERT_GE(timeout, 0);
  int summary = FindLine(lines, "gpu: ", 0, true);
  double waited = LineTime(raw[timeout]) - LineTime(raw[summary]);
  EXPECT_GE(waited, 119.0);
  EXPECT_LE(waited, 125.0);

  int firstBeat = FindLine(lines, "vivo", timeout);
  ASSERT_GT(firstBeat, timeout);
  EXPECT_EQ(lines[firstBeat + 1].compare(0, 11, "  memoria: "), 0);
  int secondBeat = FindLine(lines, "vivo", firstBeat + 1);
  ASSERT_GT(secondBeat, firstBeat);
  EXPECT_EQ(lines[secondBeat + 1].compare(0, 11, "  memoria: "), 0);
  EXPECT_EQ(lines[secondBeat + 2], "-- modulos carregados (1 min depois de abrir) --");
  int thirdBeat = FindLine(lines, "vivo", secondBeat + 1);
  ASSERT_GT(thirdBeat, secondBeat) << "the run lasts past the third heartbeat";
  EXPECT_EQ(CountLines(lines, "-- modulos carregados (", true), 1);
  EXPECT_NEAR(LineTime(raw[firstBeat]) - LineTime(raw[timeout]), 30.0, 2.0);
  EXPECT_NEAR(LineTime(raw[secondBeat]) - LineTime(raw[firstBeat]), 30.0, 2.0);

  // Loaded after the last attempt: never bound, never asked for anything.
  EXPECT_NE(std::string::npos, run.output.find("host: load ScriptHookV.dll ok")) << run.output;
  EXPECT_EQ(0, CountLines(lines, "contexto do jogo: registrado no ScriptHookV", true));
  EXPECT_EQ(0, CountLines(lines, "contexto do jogo: script ScriptHookV rodando"));
  EXPECT_EQ(1, CountLines(lines, "  contexto do jogo (no fim): ainda sem retrato"));
  EXPECT_EQ("", ReadFileBytes(game + "\\ScriptHookV.trace"))
      << "the stand-in was asked for something";
}
