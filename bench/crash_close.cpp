// How long a game takes to close after it crashed: from an unhandled access violation to the end
// of the process as its parent sees it, with ZK_CrashDump writing the medium dump from outside and
// with the in-process fallback (no helper in the folder), for games holding 50 MB and 1 GB of
// heap. Beside each, on the same process just before its crash, MiniDumpWriteDump alone with the
// same dump type: from this program for the helper's way, from inside the game for the fallback.
// Goal: the close takes at most 1.2 times the writer's own time plus 200 ms. The log's time
// stamps say where the rest goes. Uses the system's dbghelp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_util.h"

namespace {
const int kHeapsMb[] = {50, 1024};
const int kRounds = 2;            // a 1 GB game takes a minute a run on a loaded machine
const DWORD kMediumDump = 0x3975; // the helper's and the fallback's medium type
const DWORD kLimitMs = 600000;

typedef BOOL(WINAPI* WriteDumpFn)(HANDLE, DWORD, HANDLE, DWORD, void*, void*, void*);
WriteDumpFn writeDump = nullptr;

// Milliseconds since midnight of a log line's "hh:mm:ss.mmm" prefix; -1 when it has none.
long LineTime(const std::string& line) {
  int h, m, s, ms;
  if (sscanf(line.c_str(), "%2d:%2d:%2d.%3d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

// Time of the first log line at or after `from` holding `text`; -1 if none.
long TimeOf(const std::string& log, const char* text, size_t* from) {
  size_t at = log.find(text, *from);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  *from = at;
  return LineTime(log.substr(start, 12));
}

struct Close {
  bool ok = false;
  double closeMs = 0, writerMs = 0;
  std::string breakdown; // where the time went, from the log's stamps
};

// The moment the crash began, on both clocks, from the host's "stamp" line.
bool ReadStamp(const std::string& output, long long* counter, long* localMs) {
  size_t at = output.find("host: stamp ");
  return at != std::string::npos &&
         sscanf(output.c_str() + at, "host: stamp %lld %ld", counter, localMs) == 2;
}

// Phases of the close in ms from the crash, read off the log: the reports up to the end report,
// the end report and the dump's start, the writing, and what follows it up to the exit.
std::string Breakdown(const std::string& log, long crashMs, double closeMs, bool helper) {
  size_t from = 0;
  long unhandled = TimeOf(log, "EXCECAO NAO TRATADA", &from);
  long end = TimeOf(log, "FIM DO PROCESSO", &from);
  char text[512];
  if (helper) {
    long started = TimeOf(log, "minidump: ZK_CrashDump.exe iniciado", &from);
    long read = TimeOf(log, "[ZK_CrashDump] pedido lido", &from);
    long written = TimeOf(log, ": GRAVADO ", &from);
    long back = TimeOf(log, "minidump: ZK_CrashDump.exe terminou", &from);
    snprintf(text, sizeof text,
             "unhandled report at %ld, end report at %ld, helper started %ld, request read %ld, "
             "dump written %ld, helper's end seen %ld, process gone %.0f",
             unhandled - crashMs, end - crashMs, started - crashMs, read - crashMs,
             written - crashMs, back - crashMs, closeMs);
  } else {
    long inside = TimeOf(log, "minidump: caminho antigo", &from);
    long written = TimeOf(log, "minidump gravado:", &from);
    snprintf(text, sizeof text,
             "unhandled report at %ld, end report at %ld, writer starts %ld, dump written %ld, "
             "process gone %.0f",
             unhandled - crashMs, end - crashMs, inside - crashMs, written - crashMs, closeMs);
  }
  return text;
}

Close CrashOnce(int heapMb, bool helper, int round) {
  std::vector<std::string> files = {"zk_host.exe", "ZK_CrashLog.asi"};
  if (helper) files.push_back("ZK_CrashDump.exe");
  // A folder per run: nothing a game of an earlier run may still hold open is read again.
  std::string folder =
      MakeBenchFolder("zk_bench_close_" + std::string(helper ? "helper_" : "inprocess_") +
                          std::to_string(heapMb) + "_" + std::to_string(round),
                      files);
  std::string hold = "\"" + folder + "zk_host.exe\" hold " + std::to_string(heapMb) +
                     " waitlog \"gancho NtTerminateProcess\" 60000 ";
  std::string line = helper ? hold + "waitfile go 600000 stamp end-av"
                            : hold + "selfdump " + std::to_string(kMediumDump) + " \"" + folder +
                                  "alone.dmp\" stamp end-av";
  Child game = StartIn(folder, line, folder + "host.txt");
  Close close;
  if (!game.process) return close;

  if (helper) {
    DWORD start = GetTickCount();
    while (ReadAll(folder + "host.txt").find("host: waiting for go") == std::string::npos &&
           GetTickCount() - start < kLimitMs)
      Sleep(20);
    HANDLE file = CreateFileA((folder + "alone.dmp").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    double started = NowSeconds();
    BOOL written = writeDump(game.process, game.id, file, kMediumDump, nullptr, nullptr, nullptr);
    close.writerMs = (NowSeconds() - started) * 1000.0;
    CloseHandle(file);
    if (!written) printf("  the writer alone failed on the game (%lu)\n", GetLastError());
    WriteText(folder + "go", "");
  }
  WaitForSingleObject(game.process, kLimitMs);
  LARGE_INTEGER gone, frequency;
  QueryPerformanceCounter(&gone);
  QueryPerformanceFrequency(&frequency);
  EndChild(game);

  std::string output = ReadAll(folder + "host.txt");
  long long crashCounter = 0;
  long crashMs = 0;
  if (!ReadStamp(output, &crashCounter, &crashMs)) {
    printf("  no stamp from the game: %s\n", output.c_str());
    return close;
  }
  close.closeMs = (double)(gone.QuadPart - crashCounter) * 1000.0 / (double)frequency.QuadPart;
  if (!helper) {
    int ok = 0;
    unsigned long ms = 0;
    size_t at = output.find("host: selfdump ");
    if (at != std::string::npos) sscanf(output.c_str() + at, "host: selfdump %d %lu", &ok, &ms);
    close.writerMs = ms;
  }
  std::string log = ReadAll(folder + "ZK_CrashLog.log");
  close.breakdown = Breakdown(log, crashMs, close.closeMs, helper);
  close.ok = close.writerMs > 0 &&
             log.find(helper ? ": GRAVADO " : "minidump gravado:") != std::string::npos;
  if (!close.ok) printf("  the dump was not written:\n%s\n", log.c_str());
  return close;
}

std::string Spread(const std::vector<double>& values, const char* format) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  char low[32], high[32];
  snprintf(low, sizeof low, format, sorted.front());
  snprintf(high, sizeof high, format, sorted.back());
  return std::string(low) + "-" + high;
}
} // namespace

int main() {
  HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
  writeDump = dbghelp ? (WriteDumpFn)(void*)GetProcAddress(dbghelp, "MiniDumpWriteDump") : nullptr;
  if (!writeDump) return 2;
  printf(
      "Crash to close: an unhandled access violation until the game's process is gone, beside "
      "MiniDumpWriteDump alone (medium) on the same process\n");
  for (int heapMb : kHeapsMb) {
    for (bool helper : {true, false}) {
      const char* way = helper ? "helper" : "inprocess";
      std::vector<double> ratios, extras, allowed, closes, writers;
      for (int round = 0; round < kRounds; ++round) {
        Close close = CrashOnce(heapMb, helper, round);
        if (!close.ok) return 3;
        closes.push_back(close.closeMs);
        writers.push_back(close.writerMs);
        ratios.push_back(close.closeMs / close.writerMs);
        extras.push_back(close.closeMs - 1.2 * close.writerMs);
        allowed.push_back(close.closeMs / (1.2 * close.writerMs + 200));
        printf("  %s, %d MB, round %d: close %.0f ms, writer alone %.0f ms; %s\n", way, heapMb,
               round + 1, close.closeMs, close.writerMs, close.breakdown.c_str());
      }
      printf(
          "%s, game of %d MB: close %s ms vs writer alone %s ms: %sx; over 1.2x the writer "
          "%s ms  goal: <= 200 ms\n",
          way, heapMb, Spread(closes, "%.0f").c_str(), Spread(writers, "%.0f").c_str(),
          Spread(ratios, "%.2f").c_str(), Spread(extras, "%.0f").c_str());
      char name[64];
      snprintf(name, sizeof name, "crash_close_%s_%dmb_vs_writer", way, heapMb);
      PrintFigure(name, Median(ratios), "-");
      snprintf(name, sizeof name, "crash_close_%s_%dmb_vs_allowance", way, heapMb);
      PrintFigure(name, Median(allowed), "<=1");
    }
  }
  return 0;
}
