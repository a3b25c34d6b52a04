// LogLine throughput on 1 and 8 threads against the limit: raw WriteFile of the same bytes on an
// append handle, each write under a lock as LogLine's is. Prints the time per line of each and
// their ratio, and without the lock for scale.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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
  for (int i = 0; i < linesPerThread; ++i)
    WriteFile(rawHandle, rawRecord, rawLength, &written, nullptr);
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
template <typename Piece>
double MicrosecondsPerCall(Piece piece) {
  const int calls = 20000;
  double best = BestOf(3, [&] {
    double start = NowSeconds();
    for (int i = 0; i < calls; ++i) piece();
    return NowSeconds() - start;
  });
  return best / calls * 1e6;
}

// A clock called by 8 threads at once, per call: under Wine GetLocalTime goes through a
// process-wide lock (the time zone cache), so its cost grows with contention; the log's own
// clock takes no lock.
DWORD WINAPI CallGetLocalTime(LPVOID) {
  SYSTEMTIME now;
  for (int i = 0; i < 20000; ++i) GetLocalTime(&now);
  return 0;
}

DWORD WINAPI CallLogClock(LPVOID) {
  SYSTEMTIME now;
  for (int i = 0; i < 20000; ++i) LocalTimeOfDay(&now);
  return 0;
}

double ClockOnThreads(LPTHREAD_START_ROUTINE clock, int threads) {
  HANDLE handles[8];
  double best = BestOf(3, [&] {
    double start = NowSeconds();
    for (int t = 0; t < threads; ++t)
      handles[t] = CreateThread(nullptr, 0, clock, nullptr, 0, nullptr);
    WaitForMultipleObjects(threads, handles, TRUE, INFINITE);
    for (int t = 0; t < threads; ++t) CloseHandle(handles[t]);
    return NowSeconds() - start;
  });
  return best / 20000 * 1e6; // wall time per call of each thread
}

int FormatText(char* out, int room, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = FormatLineText(out, room, format, args);
  va_end(args);
  return length;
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
  double logClock = MicrosecondsPerCall([&] {
    SYSTEMTIME now;
    LocalTimeOfDay(&now);
    sink += now.wMilliseconds;
  });
  double threadId = MicrosecondsPerCall([&] { sink += GetCurrentThreadId(); });
  double format = MicrosecondsPerCall([&] { sink += FormatText(line, sizeof line, "%s", kText); });
  double runtimeFormat =
      MicrosecondsPerCall([&] { sink += _snprintf(line, sizeof line, "%s", kText); });
  double locking = MicrosecondsPerCall([&] {
    EnterCriticalSection(&lock);
    LeaveCriticalSection(&lock);
  });
  double write = MicrosecondsPerCall([&] {
    DWORD written = 0;
    WriteFile(rawHandle, rawRecord, rawLength, &written, nullptr);
  });
  DeleteCriticalSection(&lock);
  printf(
      "  one line on 1 thread, in microseconds: log clock %.2f (GetLocalTime %.2f), "
      "GetCurrentThreadId %.2f, formatting the text %.2f (_snprintf %.2f), "
      "lock enter+leave %.2f, WriteFile %.2f\n",
      logClock, localTime, threadId, format, runtimeFormat, locking, write);
  printf(
      "  wall time per call of each thread: log clock %.2f us on 1 thread, %.2f us on 8; "
      "GetLocalTime %.2f us on 1 thread, %.2f us on 8\n",
      ClockOnThreads(CallLogClock, 1), ClockOnThreads(CallLogClock, 8),
      ClockOnThreads(CallGetLocalTime, 1), ClockOnThreads(CallGetLocalTime, 8));
}

double Run(LPTHREAD_START_ROUTINE routine, int threads) {
  linesPerThread = kLines / threads;
  HANDLE handles[8];
  double start = NowSeconds();
  for (int t = 0; t < threads; ++t)
    handles[t] = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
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
  WCHAR wideLogPath[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, logPath.c_str(), -1, wideLogPath, MAX_PATH);
  OpenLog(wideLogPath);
  rawHandle = CreateFileA(rawPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The same bytes LogLine writes: a prefix of the same width, the text, CR LF.
  rawLength =
      (DWORD)wsprintfA(rawRecord, "12:34:56.789 [t%lu] %s\r\n", GetCurrentThreadId(), kText);

  if (argc == 3) {
    int threads = atoi(argv[2]);
    if (threads < 1 || threads > 8) return 2;
    LPTHREAD_START_ROUTINE routine = strcmp(argv[1], "log") == 0      ? WriteWithLogLine
                                     : strcmp(argv[1], "locked") == 0 ? WriteRawLocked
                                                                      : WriteRaw;
    for (int i = 0; i < 5; ++i)
      printf("%s %d threads: %.3f ms\n", argv[1], threads, Run(routine, threads) * 1000.0);
    return 0;
  }
  printf("LogLine throughput, %d lines per run\n", kLines);
  const int threadCounts[] = {1, 8};
  for (int threads : threadCounts) {
    // Side by side: the three are measured in turn, so that a burst of load elsewhere on the
    // machine hits all of them; each keeps its best run.
    const int rounds = 7;
    long long rawLinesBefore = LinesIn(rawPath), logLinesBefore = LinesIn(logPath);
    double raw = 1e9, logged = 1e9, rawLocked = 1e9;
    for (int round = 0; round < rounds; ++round) {
      raw = std::min(raw, Run(WriteRaw, threads));
      rawLocked = std::min(rawLocked, Run(WriteRawLocked, threads));
      logged = std::min(logged, Run(WriteWithLogLine, threads));
    }
    long long rawLines = LinesIn(rawPath) - rawLinesBefore;
    long long logLines = LinesIn(logPath) - logLinesBefore;
    char name[80];
    // Whole lines need the lock: raw writes each under a critical section are the limit.
    wsprintfA(name, "LogLine vs raw WriteFile each under a lock, %d thread(s)", threads);
    PrintRatio(name, rawLocked / logged, "LogLine", logged, "raw+lock", rawLocked,
               "at least 0.95x");
    wsprintfA(name, "log_vs_locked_raw_%d_thread%s", threads, threads > 1 ? "s" : "");
    PrintFigure(name, rawLocked / logged, ">=0.95");
    wsprintfA(name, "  ... vs raw WriteFile without a lock, %d thread(s)", threads);
    PrintRatio(name, raw / logged, "LogLine", logged, "raw", raw, "(lines may mix or be lost)");
    printf(
        "  lines found in the files: raw %lld of %d (with and without the lock), LogLine %lld "
        "of %d\n",
        rawLines, 2 * rounds * kLines, logLines, rounds * kLines);
  }
  PrintBreakdown();
  DeleteFileA(logPath.c_str());
  DeleteFileA(rawPath.c_str());
  return 0;
}
