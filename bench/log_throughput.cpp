// LogLine throughput on 1 and 8 threads against the limit: raw WriteFile of the same bytes on an
// append handle. Prints the time per line of each and their ratio.
#include <stdlib.h>
#include <string.h>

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

// Raw writes made whole: each under a plain critical section, as LogLine holds LogLock.
CRITICAL_SECTION rawLock;
DWORD WINAPI WriteRawLocked(LPVOID) {
  DWORD written = 0;
  for (int i = 0; i < linesPerThread; ++i) {
    EnterCriticalSection(&rawLock);
    WriteFile(rawHandle, rawRecord, rawLength, &written, nullptr);
    LeaveCriticalSection(&rawLock);
  }
  return 0;
}

long long LinesIn(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  static char buffer[1 << 16];
  long long lines = 0;
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    for (DWORD i = 0; i < got; ++i) lines += buffer[i] == '\n';
  CloseHandle(file);
  return lines;
}

// What one line costs, piece by piece, on one thread: where LogLine's time goes beside the write.
template <typename Piece> double MicrosecondsPerCall(Piece piece) {
  const int calls = 20000;
  double best = BestOf(3, [&] {
    double start = NowSeconds();
    for (int i = 0; i < calls; ++i) piece();
    return NowSeconds() - start;
  });
  return best / calls * 1e6;
}

// GetLocalTime called by 8 threads at once, per call: under Wine it goes through a process-wide
// lock (the time zone cache), so its cost grows with contention.
LONG localTimeCalls = 0;
DWORD WINAPI CallGetLocalTime(LPVOID) {
  SYSTEMTIME now;
  for (int i = 0; i < 20000; ++i) GetLocalTime(&now);
  InterlockedAdd(&localTimeCalls, 20000);
  return 0;
}

double LocalTimeOnThreads(int threads) {
  HANDLE handles[8];
  double best = BestOf(3, [&] {
    double start = NowSeconds();
    for (int t = 0; t < threads; ++t)
      handles[t] = CreateThread(nullptr, 0, CallGetLocalTime, nullptr, 0, nullptr);
    WaitForMultipleObjects(threads, handles, TRUE, INFINITE);
    for (int t = 0; t < threads; ++t) CloseHandle(handles[t]);
    return NowSeconds() - start;
  });
  return best / 20000 * 1e6; // wall time per call of each thread
}

void PrintBreakdown() {
  CRITICAL_SECTION lock;
  InitializeCriticalSection(&lock);
  char line[2048];
  volatile DWORD sink = 0;
  double localTime = MicrosecondsPerCall([&] {
    SYSTEMTIME now;
    GetLocalTime(&now);
    sink += now.wMilliseconds;
  });
  double threadId = MicrosecondsPerCall([&] { sink += GetCurrentThreadId(); });
  double format = MicrosecondsPerCall([&] {
    int prefix = _snprintf(line, sizeof line, "%02d:%02d:%02d.%03d [t%lu] ", 12, 34, 56, 789, 4242ul);
    sink += _snprintf(line + prefix, sizeof line - prefix, "%s", kText);
  });
  double locking = MicrosecondsPerCall([&] {
    EnterCriticalSection(&lock);
    LeaveCriticalSection(&lock);
  });
  double write = MicrosecondsPerCall([&] {
    DWORD written = 0;
    WriteFile(rawHandle, rawRecord, rawLength, &written, nullptr);
  });
  DeleteCriticalSection(&lock);
  printf("  one line on 1 thread, in microseconds: GetLocalTime %.2f, GetCurrentThreadId %.2f, "
         "formatting %.2f, lock enter+leave %.2f, WriteFile %.2f\n",
         localTime, threadId, format, locking, write);
  printf("  GetLocalTime, wall time per call of each thread: %.2f us on 1 thread, %.2f us on 8\n",
         LocalTimeOnThreads(1), LocalTimeOnThreads(8));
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

// With "log N", "raw N" or "locked N" it runs only that side, five times, for a profiler to watch.
int main(int argc, char** argv) {
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  std::string logPath = std::string(folder) + "zk_bench_log.log";
  std::string rawPath = std::string(folder) + "zk_bench_raw.log";
  DeleteFileA(logPath.c_str());
  DeleteFileA(rawPath.c_str());
  InitLogLock();
  InitializeCriticalSection(&rawLock);
  OpenLog(logPath.c_str());
  rawHandle = CreateFileA(rawPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The same bytes LogLine writes: a prefix of the same width, the text, CR LF.
  rawLength = (DWORD)wsprintfA(rawRecord, "12:34:56.789 [t%lu] %s\r\n", GetCurrentThreadId(), kText);

  if (argc == 3) {
    int threads = atoi(argv[2]);
    if (threads < 1 || threads > 8) return 2;
    LPTHREAD_START_ROUTINE routine = strcmp(argv[1], "log") == 0    ? WriteWithLogLine
                                     : strcmp(argv[1], "locked") == 0 ? WriteRawLocked
                                                                      : WriteRaw;
    for (int i = 0; i < 5; ++i) printf("%s %d threads: %.3f ms\n", argv[1], threads,
                                       Run(routine, threads) * 1000.0);
    return 0;
  }
  printf("LogLine throughput, %d lines per run\n", kLines);
  const int threadCounts[] = {1, 8};
  for (int threads : threadCounts) {
    // Side by side: the two are measured in turn, so that a burst of load elsewhere on the
    // machine hits both; each keeps its best run.
    const int rounds = 5;
    long long rawLinesBefore = LinesIn(rawPath), logLinesBefore = LinesIn(logPath);
    double raw = 1e9, logged = 1e9, rawLocked = 1e9;
    for (int round = 0; round < rounds; ++round) {
      double time = Run(WriteRaw, threads);
      if (time < raw) raw = time;
      time = Run(WriteWithLogLine, threads);
      if (time < logged) logged = time;
    }
    long long rawLines = LinesIn(rawPath) - rawLinesBefore;
    long long logLines = LinesIn(logPath) - logLinesBefore;
    char name[64];
    wsprintfA(name, "LogLine throughput vs raw WriteFile, %d thread(s)", threads);
    PrintRatio(name, raw / logged, "LogLine", logged, "raw", raw, "at least 0.85x the limit");
    if (threads > 1) {
      for (int round = 0; round < rounds; ++round) {
        double time = Run(WriteRawLocked, threads);
        if (time < rawLocked) rawLocked = time;
      }
      wsprintfA(name, "  ... vs raw WriteFile each under a lock, %d threads", threads);
      PrintRatio(name, rawLocked / logged, "LogLine", logged, "raw+lock", rawLocked,
                 "(whole lines need the lock)");
    }
    printf("  lines found in the files: raw %lld of %d, LogLine %lld of %d\n", rawLines,
           rounds * kLines, logLines, rounds * kLines);
  }
  PrintBreakdown();
  DeleteFileA(logPath.c_str());
  DeleteFileA(rawPath.c_str());
  return 0;
}
