// LogLine throughput on 1 and 8 threads against the limit: raw WriteFile of the same bytes on an
// append handle. Prints the time per line of each and their ratio.
#include <string>

#include "bench_util.h"
#include "core/core_internal.h"

namespace {
const int kLines = 40000;
const char* const kText = "EXCECAO 0xC0000005 em jogo.exe+0x1234 (n=1) e mais um pouco de texto";

HANDLE rawHandle = INVALID_HANDLE_VALUE;
char rawRecord[256];
DWORD rawLength = 0;
int linesPerThread = 0;

DWORD WINAPI WriteWithLogLine(LPVOID) {
  for (int i = 0; i < linesPerThread; ++i) LogLine("%s", kText);
  return 0;
}

DWORD WINAPI WriteRaw(LPVOID) {
  DWORD written = 0;
  for (int i = 0; i < linesPerThread; ++i) WriteFile(rawHandle, rawRecord, rawLength, &written, nullptr);
  return 0;
}

double Run(LPTHREAD_START_ROUTINE routine, int threads) {
  linesPerThread = kLines / threads;
  HANDLE handles[8];
  double start = NowSeconds();
  for (int t = 0; t < threads; ++t) handles[t] = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
  WaitForMultipleObjects(threads, handles, TRUE, INFINITE);
  double elapsed = NowSeconds() - start;
  for (int t = 0; t < threads; ++t) CloseHandle(handles[t]);
  return elapsed;
}
} // namespace

int main() {
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  std::string logPath = std::string(folder) + "zk_bench_log.log";
  std::string rawPath = std::string(folder) + "zk_bench_raw.log";
  DeleteFileA(logPath.c_str());
  DeleteFileA(rawPath.c_str());
  InitLogLock();
  OpenLog(logPath.c_str());
  rawHandle = CreateFileA(rawPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The same bytes LogLine writes: a prefix of the same width, the text, CR LF.
  rawLength = (DWORD)wsprintfA(rawRecord, "12:34:56.789 [t%lu] %s\r\n", GetCurrentThreadId(), kText);

  printf("LogLine throughput, %d lines per run\n", kLines);
  const int threadCounts[] = {1, 8};
  for (int threads : threadCounts) {
    double raw = BestOf(3, [&] { return Run(WriteRaw, threads); });
    double logged = BestOf(3, [&] { return Run(WriteWithLogLine, threads); });
    char name[64];
    wsprintfA(name, "LogLine throughput vs raw WriteFile, %d thread(s)", threads);
    PrintRatio(name, raw / logged, "LogLine", logged, "raw", raw, "at least 0.85x the limit");
  }
  DeleteFileA(logPath.c_str());
  DeleteFileA(rawPath.c_str());
  return 0;
}
