// Benchmark, not a test: how fast zklog reads a long log. Builds a log of about SIZE MB from
// the real logs (game runs one after the other, with their pids and times changed), writes it to
// FILE, then times the whole scan of that file and prints MB/s.
//   zklog_bench FIXTURES_FOLDER FILE [SIZE_MB]
#include <stdlib.h>

#include <string.h>

#include <chrono>

#include "test_support.h"

namespace {
// The real logs again and again, each copy with a pid of its own so that every copy is a run.
std::string BuildLog(const std::string& folder, size_t megabytes) {
  std::vector<std::string> logs;
  for (const char* name : {"crash.log", "gpu.log", "msgbox.log", "killed.log", "two_games.log", "edge_cpp_and_filter.log"})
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
} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "uso: zklog_bench FIXTURES FILE [SIZE_MB]\n");
    return 2;
  }
  size_t megabytes = argc > 3 ? (size_t)strtoul(argv[3], nullptr, 10) : 100;
  std::string log = BuildLog(argv[1], megabytes);
  FILE* file = fopen(argv[2], "wb");
  if (!file || fwrite(log.data(), 1, log.size(), file) != log.size()) {
    fprintf(stderr, "zklog_bench: nao consegui gravar %s\n", argv[2]);
    return 1;
  }
  fclose(file);

  // Side by side: reading the same file and only counting its lines.
  auto start = std::chrono::steady_clock::now();
  size_t lines = 0;
  if (FILE* raw = fopen(argv[2], "rb")) {
    std::vector<char> buffer(1 << 20);
    for (size_t got; (got = fread(buffer.data(), 1, buffer.size(), raw)) > 0;)
      for (const char* at = buffer.data(); (at = (const char*)memchr(at, '\n', buffer.data() + got - at)); ++at) ++lines;
    fclose(raw);
  }
  double rawSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  start = std::chrono::steady_clock::now();
  LogScan scan;
  ScanFile(argv[2], scan);
  std::string out;
  PrintTextFile(out, argv[2], scan, false);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double mb = log.size() / 1048576.0;
  printf("zklog_bench: %.1f MB, %zu linhas, %zu jogos: %.3f s, %.1f MB/s (meta: 100 MB em 2 s = 50 MB/s); "
         "so contar as linhas: %.3f s (%.1fx)\n",
         mb, lines, scan.firstRunId + scan.runs.size(), seconds, mb / seconds, rawSeconds, seconds / rawSeconds);
  return 0;
}
