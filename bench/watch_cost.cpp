// What the plug-in's own threads cost a running game per second of game time, in processor time:
// an idling game with its window (the hang watch probes it once a second, the focus watch polls
// every 250 ms, the supervisor retries the script host once a second) against the same game
// without the plug-in, both measured at the same time; and the heartbeat's work (the "vivo" line
// and the memory line, every 30 s) timed on its own. Goal: together under 0.1% of one core,
// 1,000 us a second. Wine runs each thread as a Linux task, whose run time Linux counts in
// nanoseconds. Needs a display (run under Wine's null driver): the hang watch probes a window.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_util.h"
#include "core/core.h"
#include "core/core_internal.h"
#include "inspect/inspect.h"

namespace {
const int kRounds = 3;
const DWORD kSettleMs = 5000; // the plug-in's start-up is over by then
const DWORD kMeasuredMs = 20000;
const int kHeartbeats = 200;
const double kHeartbeatPeriodSeconds = 30.0;

struct Game {
  Child child;
  std::string folder;
};

Game StartGame(const char* name, bool plugin) {
  std::vector<std::string> files = {"zk_host.exe"};
  if (plugin) files.push_back("ZK_CrashLog.asi");
  Game game;
  game.folder = MakeBenchFolder(name, files);
  std::string line = "\"" + game.folder + "zk_host.exe\" window " + std::to_string(kSettleMs) +
                     " cpu-pump " + std::to_string(kMeasuredMs) + " exit 0";
  game.child = StartIn(game.folder, line, game.folder + "host.txt");
  return game;
}

// Processor microseconds per second of the game's run, from its "host: cpu" line; -1 if none.
double MicrosecondsPerSecond(Game& game, std::string* threads) {
  WaitForSingleObject(game.child.process, kSettleMs + kMeasuredMs + 120000);
  EndChild(game.child);
  std::string output = ReadAll(game.folder + "host.txt");
  size_t at = output.find("host: cpu ");
  unsigned long long nanoseconds = 0;
  double milliseconds = 0;
  if (at == std::string::npos ||
      sscanf(output.c_str() + at, "host: cpu %llu in %lf ms", &nanoseconds, &milliseconds) != 2 ||
      milliseconds <= 0) {
    printf("  no processor time from the game: %s\n", output.c_str());
    return -1;
  }
  // The busiest threads, for where the time goes.
  std::vector<std::pair<unsigned long long, std::string>> busy;
  for (size_t line = output.find("host: cpu thread ", at); line != std::string::npos;
       line = output.find("host: cpu thread ", line + 1)) {
    char task[32];
    unsigned long long used = 0;
    if (sscanf(output.c_str() + line, "host: cpu thread %31s %llu", task, &used) == 2)
      busy.push_back({used, task});
  }
  std::sort(busy.rbegin(), busy.rend());
  char text[64];
  snprintf(text, sizeof text, "%zu threads, busiest (us/s):", busy.size());
  *threads = text;
  for (size_t i = 0; i < busy.size() && i < 6; ++i) {
    snprintf(text, sizeof text, " %.0f", busy[i].first / milliseconds);
    *threads += text;
  }
  return nanoseconds / milliseconds; // ns per ms = us per s
}

unsigned long long ThreadRunNanoseconds() {
  HANDLE file = CreateFileA("Z:\\proc\\thread-self\\schedstat", GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char text[128] = "";
  DWORD got = 0;
  ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  text[got] = '\0';
  return strtoull(text, nullptr, 10);
}

// The heartbeat's work, as the supervisor does it every 30 s, into a log of its own.
double HeartbeatMicroseconds() {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string path = std::string(temp) + "zk_bench_watch.log";
  DeleteFileA(path.c_str());
  WCHAR widePath[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, widePath, MAX_PATH);
  InitLogLock();
  OpenLog(widePath);
  std::vector<double> beats;
  for (int i = 0; i < kHeartbeats; ++i) {
    unsigned long long before = ThreadRunNanoseconds();
    LogLine("vivo");
    LogMemoryStatus();
    beats.push_back((ThreadRunNanoseconds() - before) / 1000.0);
  }
  return Median(beats);
}
} // namespace

int main() {
  if (ThreadRunNanoseconds() == 0) {
    printf("no Linux run times under Z:\\proc: cannot measure\n");
    return 2;
  }
  printf("Processor time of an idling game with its window, with the plug-in and without, "
         "measured %lu s side by side after %lu s of start-up\n",
         kMeasuredMs / 1000, kSettleMs / 1000);
  std::vector<double> extras;
  for (int round = 0; round < kRounds; ++round) {
    Game withPlugin = StartGame("zk_bench_watch", true);
    Game bare = StartGame("zk_bench_watch_bare", false);
    std::string pluginThreads, bareThreads;
    double plugin = MicrosecondsPerSecond(withPlugin, &pluginThreads);
    double without = MicrosecondsPerSecond(bare, &bareThreads);
    if (plugin < 0 || without < 0) return 3;
    extras.push_back(plugin - without);
    printf("  round %d: with the plug-in %.0f us/s (%s); without %.0f us/s (%s)\n", round + 1,
           plugin, pluginThreads.c_str(), without, bareThreads.c_str());
  }
  double heartbeat = HeartbeatMicroseconds();
  std::sort(extras.begin(), extras.end());
  double watch = Median(extras);
  double heartbeatPerSecond = heartbeat / kHeartbeatPeriodSeconds;
  printf("plug-in's threads while the game idles: %.0f us/s (rounds %.0f-%.0f)\n", watch,
         extras.front(), extras.back());
  printf("heartbeat: %.1f us of processor per beat (median of %d), %.1f us/s at one beat in 30 s\n",
         heartbeat, kHeartbeats, heartbeatPerSecond);
  double share = (watch + heartbeatPerSecond) / 1e6 * 100.0;
  printf("together: %.0f us/s, %.3f%% of one core  goal: < 0.1%%\n", watch + heartbeatPerSecond,
         share);
  PrintFigure("watch_threads_cpu_us_per_s", watch, "<1000");
  PrintFigure("heartbeat_cpu_us_per_s", heartbeatPerSecond, "<1000");
  PrintFigure("watch_and_heartbeat_core_pct", share, "<0.1");
  return 0;
}
