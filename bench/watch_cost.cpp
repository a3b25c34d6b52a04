// What the plug-in's own threads cost a running game per second of game time, in processor time:
// an idling game with its window (the hang watch probes it once a second, the focus watch polls
// every 250 ms, the supervisor retries the script host once a second) against the same game
// without the plug-in and with the plug-in but no hang watch, all measured at the same time; and
// the heartbeat's work (the "vivo" line and the memory line, every 30 s) timed on its own. Goal:
// together under 0.1% of one core, 1,000 us a second. The figure is the time of the game's threads
// beside its main thread, whose own message loop moves by milliseconds a second; each thread's
// share is printed in the order the threads started (main, reporter, supervisor, focus watch,
// removal watch, hang watch, hang probe). Needs a display (run under Wine's null driver): the hang
// watch probes a window. Wine's server does part of some calls' work in its own process; that is
// not counted.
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
const char kSelf[] = "zk_bench_watch.exe";

// The Linux process of the Wine program whose path ends with `marker` ("" when none),
// remembered once found. Wine gives each Windows process a Linux process and each thread a task.
// Their files are read by absolute path: Wine's server opens them, so "self" would be the server.
std::string LinuxProcess(const std::string& marker) {
  static std::vector<std::pair<std::string, std::string>> known;
  for (const auto& entry : known)
    if (entry.first == marker) return entry.second;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA("Z:\\proc\\*", &found);
  if (search == INVALID_HANDLE_VALUE) return "";
  std::string process;
  do {
    if (found.cFileName[0] < '0' || found.cFileName[0] > '9') continue;
    // The program is the first argument: a shell that started it names it further on.
    std::string program =
        ReadAll(std::string("Z:\\proc\\") + found.cFileName + "\\cmdline").c_str();
    if (program.size() >= marker.size() &&
        program.compare(program.size() - marker.size(), marker.size(), marker) == 0)
      process = found.cFileName;
  } while (process.empty() && FindNextFileA(search, &found));
  FindClose(search);
  if (!process.empty()) known.push_back({marker, process});
  return process;
}

// Run time in ns of each task of that process (time on the processor, schedstat's first field).
std::vector<std::pair<std::string, unsigned long long>> TaskRunNanoseconds(
    const std::string& marker) {
  std::vector<std::pair<std::string, unsigned long long>> times;
  std::string process = LinuxProcess(marker);
  if (process.empty()) return times;
  std::string tasks = "Z:\\proc\\" + process + "\\task\\";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((tasks + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return times;
  do {
    if (found.cFileName[0] != '.')
      times.push_back(
          {found.cFileName,
           strtoull(ReadAll(tasks + found.cFileName + "\\schedstat").c_str(), nullptr, 10)});
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return times;
}

unsigned long long ProcessRunNanoseconds(const std::string& marker) {
  unsigned long long total = 0;
  for (const auto& task : TaskRunNanoseconds(marker)) total += task.second;
  return total;
}

// Each task's run time between two readings in us/s, in the order the tasks started (Linux
// numbers a process's tasks upwards, the main thread first): the game's main thread, then the
// plug-in's threads as its start-up and supervisor create them, so that each cost has its place.
std::vector<double> TaskMicrosecondsPerSecond(
    const std::vector<std::pair<std::string, unsigned long long>>& before,
    const std::vector<std::pair<std::string, unsigned long long>>& after, double seconds) {
  std::vector<std::pair<unsigned long, double>> used;
  for (const auto& task : after) {
    unsigned long long earlier = 0;
    for (const auto& old : before)
      if (old.first == task.first) earlier = old.second;
    used.push_back(
        {strtoul(task.first.c_str(), nullptr, 10), (task.second - earlier) / 1000.0 / seconds});
  }
  std::sort(used.begin(), used.end());
  std::vector<double> inOrder;
  for (const auto& task : used) inOrder.push_back(task.second);
  return inOrder;
}

std::string InStartOrder(const std::vector<double>& perTask) {
  std::string text = std::to_string(perTask.size()) + " threads in start order:";
  for (double used : perTask) text += " " + std::to_string((int)used);
  return text;
}

// All but the main thread: the plug-in's threads (and any of Wine's, which the bare game shows).
double BesideMainThread(const std::vector<double>& perTask) {
  double sum = 0;
  for (size_t i = 1; i < perTask.size(); ++i) sum += perTask[i];
  return sum;
}

struct Game {
  Child child;
  std::string marker; // its folder and program, as its command line names them
  std::vector<std::pair<std::string, unsigned long long>> start;
};

enum Kind { kPlugin, kPluginWithoutHangWatch, kBare, kKinds };
const char* const kKindNames[kKinds] = {"with the plug-in", "without its hang watch",
                                        "without the plug-in"};

Game StartGame(const std::string& name, Kind kind) {
  std::vector<std::string> files = {"zk_host.exe"};
  if (kind != kBare) files.push_back("ZK_CrashLog.asi");
  Game game;
  std::string folder = MakeBenchFolder(name, files);
  if (kind == kPluginWithoutHangWatch)
    WriteText(folder + "ZK_CrashLog.ini", "[travamento]\r\nSegundos=0\r\n");
  game.marker = std::string(name) + "\\zk_host.exe";
  std::string line = "\"" + folder + "zk_host.exe\" window " +
                     std::to_string(kSettleMs + kMeasuredMs + 60000) + " exit 0";
  game.child = StartIn(folder, line, folder + "host.txt");
  return game;
}

// The heartbeat's work, as the supervisor does it every 30 s, into a log of its own; this
// program does nothing else meanwhile, so its whole run time is the beat's.
double HeartbeatMicroseconds() {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string path = std::string(temp) + "zk_bench_watch.log";
  DeleteFileA(path.c_str());
  WCHAR widePath[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, widePath, MAX_PATH);
  InitLogLock();
  OpenLog(widePath);
  // The run times move at the scheduler's ticks: all beats are timed together.
  unsigned long long before = ProcessRunNanoseconds(kSelf);
  for (int i = 0; i < kHeartbeats; ++i) {
    LogLine("vivo");
    LogMemoryStatus();
  }
  unsigned long long after = ProcessRunNanoseconds(kSelf);
  return (double)(after - before) / 1000.0 / kHeartbeats;
}
} // namespace

int main() {
  if (ProcessRunNanoseconds(kSelf) == 0) {
    printf("no Linux run times under Z:\\proc: cannot measure\n");
    return 2;
  }
  printf(
      "Processor time of an idling game with its window, with the plug-in and without, "
      "measured %lu s side by side after %lu s of start-up\n",
      kMeasuredMs / 1000, kSettleMs / 1000);
  std::vector<double> extras, ownThreads, hangWatch;
  for (int round = 0; round < kRounds; ++round) {
    // Folders named per round: each round's games are found by their command lines.
    Game games[kKinds];
    for (int k = 0; k < kKinds; ++k)
      games[k] = StartGame("zk_bench_watch_" + std::to_string(k) + "_" + std::to_string(round + 1),
                           (Kind)k);
    Sleep(kSettleMs);
    for (Game& game : games) game.start = TaskRunNanoseconds(game.marker);
    double start = NowSeconds();
    Sleep(kMeasuredMs);
    double perSecond[kKinds], besideMain[kKinds];
    std::string tasks[kKinds];
    for (int k = 0; k < kKinds; ++k) {
      std::vector<std::pair<std::string, unsigned long long>> end =
          TaskRunNanoseconds(games[k].marker);
      double seconds = NowSeconds() - start;
      if (games[k].start.empty() || end.empty()) {
        printf("  a game's run time could not be read\n");
        return 3;
      }
      std::vector<double> perTask = TaskMicrosecondsPerSecond(games[k].start, end, seconds);
      perSecond[k] = 0;
      for (double used : perTask) perSecond[k] += used;
      besideMain[k] = BesideMainThread(perTask);
      tasks[k] = InStartOrder(perTask);
    }
    for (Game& game : games) EndChild(game.child);
    extras.push_back(perSecond[kPlugin] - perSecond[kBare]);
    ownThreads.push_back(besideMain[kPlugin] - besideMain[kBare]);
    hangWatch.push_back(besideMain[kPlugin] - besideMain[kPluginWithoutHangWatch]);
    printf("  round %d:", round + 1);
    for (int k = 0; k < kKinds; ++k)
      printf(" %s %.0f us/s (%s)%s", kKindNames[k], perSecond[k], tasks[k].c_str(),
             k + 1 < kKinds ? ";" : "\n");
  }
  double heartbeat = HeartbeatMicroseconds();
  std::sort(extras.begin(), extras.end());
  std::sort(ownThreads.begin(), ownThreads.end());
  std::sort(hangWatch.begin(), hangWatch.end());
  // The threads beside the game's main thread are the figure: the main thread's own message loop
  // moves by milliseconds a second between games and rounds, far more than the watch costs.
  double watch = Median(ownThreads);
  double heartbeatPerSecond = heartbeat / kHeartbeatPeriodSeconds;
  printf(
      "plug-in's threads while the game idles: %.0f us/s (rounds %.0f-%.0f), of which the hang "
      "watch %.0f us/s (rounds %.0f-%.0f); whole game against the bare one %.0f us/s (rounds "
      "%.0f-%.0f, the main thread's noise included)\n",
      watch, ownThreads.front(), ownThreads.back(), Median(hangWatch), hangWatch.front(),
      hangWatch.back(), Median(extras), extras.front(), extras.back());
  printf(
      "heartbeat: %.1f us of processor per beat (%d timed together), %.1f us/s at one beat in "
      "30 s\n",
      heartbeat, kHeartbeats, heartbeatPerSecond);
  double share = (watch + heartbeatPerSecond) / 1e6 * 100.0;
  printf("together: %.0f us/s, %.3f%% of one core  goal: < 0.1%%\n", watch + heartbeatPerSecond,
         share);
  PrintFigure("watch_threads_cpu_us_per_s", watch, "<1000");
  PrintFigure("watch_threads_hang_watch_cpu_us_per_s", Median(hangWatch), "-");
  PrintFigure("heartbeat_cpu_us_per_s", heartbeatPerSecond, "<1000");
  PrintFigure("watch_and_heartbeat_core_pct", share, "<0.1");
  return 0;
}
