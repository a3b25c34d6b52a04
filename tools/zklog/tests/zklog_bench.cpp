// Benchmark, not a test: how fast zklog reads a long log. Builds a log of about SIZE MB from
// the real logs (game runs one after the other, with their pids and times changed), writes it to
// FILE, then times the whole scan of that file and prints MB/s, side by side with `wc -l` and a
// plain line count of the same file, and the peak resident memory. With "quadros" it builds a
// hostile log instead: every run a crash whose reports carry 48 frames of 400 bytes. The reading
// and `wc -l` alternate ROUNDS times (5 by default): on a shared machine one pair can fall on a
// slow moment, so the ratio is given as the median of the pairs, with the best and the worst.
//   zklog_bench FIXTURES_FOLDER FILE [SIZE_MB] [quadros] [ROUNDS]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <chrono>

#include "test_support.h"

namespace {
// The real logs again and again, each copy with a pid of its own so that every copy is a run.
std::string BuildLog(const std::string& folder, size_t megabytes) {
  std::vector<std::string> logs;
  for (const char* name : {"crash.log", "gpu.log", "msgbox.log", "killed.log", "two_games.log",
                           "edge_cpp_and_filter.log"})
    logs.push_back(ReadWholeFile(folder + "/" + name));
  std::string out;
  size_t target = megabytes << 20;
  for (unsigned copy = 0; out.size() < target; ++copy) {
    std::string log = logs[copy % logs.size()];
    std::string pid = "(pid " + std::to_string(100000 + copy) + ")";
    for (size_t at = 0; (at = log.find("(pid ", at)) != std::string::npos; at += pid.size()) {
      size_t close = log.find(')', at);
      if (close == std::string::npos) break;
      log.replace(at, close + 1 - at, pid);
    }
    out += log;
  }
  return out;
}
// Runs one after the other, each with reports of 16 codes whose 48 frames are as long as the
// plug-in ever writes them: what a reader keeping every run whole would hold in memory.
std::string BuildLongFramesLog(size_t megabytes) {
  std::string out, name(380, 'm');
  size_t target = megabytes << 20;
  for (unsigned run = 0; out.size() < target; ++run) {
    out += "10:00:00.000 [t8] ==== ZK_CrashLog 1.5.1 iniciado (pid " + std::to_string(1000 + run) +
           ") ====\r\n";
    for (unsigned code = 0; code < 16; ++code) {
      char headline[96];
      snprintf(headline, sizeof headline,
               "10:00:01.000 [t8] EXCECAO 0xC00000%02X em a.exe+0x1 (n=1)\r\n", code);
      out += headline;
      for (int frame = 0; frame < 48; ++frame)
        out += "10:00:01.000 [t8]     #" + std::string(frame < 10 ? "0" : "") +
               std::to_string(frame) + " " + name + std::to_string(run) + ".dll+0x1234\r\n";
    }
    out +=
        "10:00:02.000 [t8] FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)\r\n";
  }
  return out;
}

double WcSeconds(const char* path, long long& lines) {
  std::string command = std::string("wc -l < '") + path + "'";
  auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  lines = -1;
  if (pipe) {
    if (fscanf(pipe, "%lld", &lines) != 1) lines = -1;
    pclose(pipe);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reading, in a child process of its own so that its peak resident memory is the reader's
// alone (the builder held the whole log); the output is dropped in chunks as zklog writes it.
// Returns the seconds it took and the runs found, through a pipe.
bool TimeReading(const char* path, double& seconds, size_t& runs, double& peakMb) {
  int ends[2];
  if (pipe(ends) != 0) return false;
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    auto start = std::chrono::steady_clock::now();
    LogScan scan;
    ScanFile(path, scan);
    std::string out;
    PrintTextFile(out, path, scan, false, [](std::string& text) { text.clear(); });
    double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t found = scan.firstRunId + scan.runs.size();
    bool sent = write(ends[1], &taken, sizeof taken) == sizeof taken &&
                write(ends[1], &found, sizeof found) == sizeof found;
    _exit(sent ? 0 : 1);
  }
  close(ends[1]);
  bool got = child > 0 && read(ends[0], &seconds, sizeof seconds) == sizeof seconds &&
             read(ends[0], &runs, sizeof runs) == sizeof runs;
  close(ends[0]);
  int status = 0;
  struct rusage usage;
  if (child <= 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return false;
  peakMb = usage.ru_maxrss / 1024.0; // Linux reports kilobytes
  return got;
}
} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "uso: zklog_bench FIXTURES FILE [SIZE_MB] [quadros|-] [RODADAS]\n");
    return 2;
  }
  size_t megabytes = argc > 3 ? (size_t)strtoul(argv[3], nullptr, 10) : 100;
  bool longFrames = argc > 4 && strcmp(argv[4], "quadros") == 0;
  int rounds = argc > 5 ? atoi(argv[5]) : 5;
  if (rounds < 1) rounds = 1;
  std::string log = longFrames ? BuildLongFramesLog(megabytes) : BuildLog(argv[1], megabytes);
  FILE* file = fopen(argv[2], "wb");
  if (!file || fwrite(log.data(), 1, log.size(), file) != log.size()) {
    fprintf(stderr, "zklog_bench: nao consegui gravar %s\n", argv[2]);
    return 1;
  }
  fclose(file);
  double mb = log.size() / 1048576.0;
  std::string().swap(log);

  // Side by side: reading the same file only counting its lines, then wc -l and zklog in turn.
  auto start = std::chrono::steady_clock::now();
  size_t lines = 0;
  if (FILE* raw = fopen(argv[2], "rb")) {
    std::vector<char> buffer(1 << 20);
    for (size_t got; (got = fread(buffer.data(), 1, buffer.size(), raw)) > 0;)
      for (const char* at = buffer.data();
           (at = (const char*)memchr(at, '\n', buffer.data() + got - at)); ++at)
        ++lines;
    fclose(raw);
  }
  double rawSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<double> ratios;
  double seconds = 0, wcSeconds = 0, peakMb = 0;
  long long wcLines = 0;
  size_t runs = 0;
  for (int round = 0; round < rounds; ++round) {
    double wcTaken = WcSeconds(argv[2], wcLines), taken = 0, peak = 0;
    if (!TimeReading(argv[2], taken, runs, peak)) {
      fprintf(stderr, "zklog_bench: a leitura falhou\n");
      return 1;
    }
    printf("rodada %d: zklog %.3f s, wc -l %.3f s (%.1fx), %.0f MB\n", round + 1, taken, wcTaken,
           taken / wcTaken, peak);
    ratios.push_back(taken / wcTaken);
    seconds += taken / rounds;
    wcSeconds += wcTaken / rounds;
    if (peak > peakMb) peakMb = peak;
  }
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted[sorted.size() / 2];
  printf(
      "zklog_bench: %.1f MB, %zu linhas, %zu jogos: %.3f s em media, %.1f MB/s (meta: 100 MB em 2 "
      "s = 50 MB/s); so contar as linhas: %.3f s (%.1fx); wc -l (%lld linhas): %.3f s em media; "
      "zklog / wc -l em %d rodadas: mediana %.1fx, de %.1fx a %.1fx (meta <= 5x); memoria "
      "residente maxima da leitura %.0f MB (meta < 256 MB)\n",
      mb, lines, runs, seconds, mb / seconds, rawSeconds, seconds / rawSeconds, wcLines, wcSeconds,
      rounds, median, sorted.front(), sorted.back(), peakMb);
  printf("zklog_vs_wc_l %.2f <=5\nzklog_peak_rss_mb %.0f <256\n", median, peakMb);
  return 0;
}
