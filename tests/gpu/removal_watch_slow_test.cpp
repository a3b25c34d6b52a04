// The removal watch when the script host never runs the sampler: it waits its full 20 minutes,
// says so once and never touches the device. Runs about 20 minutes, so it is built only on
// request: cmake -DZK_SLOW20_TESTS=ON, then ctest -L slow20.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "gpu_game.h"

namespace {
double LineSeconds(const std::string& raw) {
  return std::stoi(raw.substr(0, 2)) * 3600 + std::stoi(raw.substr(3, 2)) * 60 +
         std::stoi(raw.substr(6, 2)) + std::stoi(raw.substr(9, 3)) / 1000.0;
}

// The raw log line (with its time) whose text after the prefix starts with `head`.
std::string RawLine(const std::string& game, const std::string& head) {
  std::string bytes = ReadFileBytes(game + "\\ZK_CrashLog.log");
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string raw = bytes.substr(start, end - start);
    if (StripPrefix(raw).compare(0, head.size(), head) == 0) return raw;
  }
  return "";
}
} // namespace

TEST(RemovalWatchSlow, ScriptThatNeverRunsStopsTheWatchAfterTwentyMinutes) {
  const std::string kGaveUp =
      "gpu: o script do ScriptHookV nao rodou em 20 min: vigia da remocao nao iniciada";
  // A device is there to be taken: the watch must not take it without the sampler.
  std::string game = MakeGpuGame("[gpu]\r\nVigiaRemocao=1\r\n");
  HostRun run = RunHost(
      game, "d3d12_device waitlog \"nao rodou em 20 min\" 1260000 sleep 2000 exit 0", 1320000);
  ASSERT_FALSE(run.timedOut);
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_EQ(CountLines(lines, kGaveUp), 1);
  EXPECT_EQ(CountLines(lines, "gpu: device D3D12 ", true), 0);
  std::string summary = RawLine(game, "gpu: DRED ");
  std::string gaveUp = RawLine(game, kGaveUp);
  ASSERT_FALSE(summary.empty());
  ASSERT_FALSE(gaveUp.empty());
  // Never earlier than the full wait (the log's clock is wall time within one day).
  EXPECT_GE(LineSeconds(gaveUp) - LineSeconds(summary), 1199.0);
}
