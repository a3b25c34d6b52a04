// What the game process spends on the processor while the game idles.
//   cpu-pump MS   pumps the window's messages for MS ms (as "pump" does) and prints the processor
//                 time every thread of the process took meanwhile: "host: cpu <ns> in <ms> ms" for
//                 the whole process, then one "host: cpu thread <id> <ns>" per thread. Wine runs
//                 each thread as a Linux task, whose run time Linux counts in nanoseconds.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "scenario.h"

namespace {
const char kTasks[] = "Z:\\proc\\self\\task\\";

unsigned long long TaskRunNanoseconds(const std::string& task) {
  HANDLE file = CreateFileA((kTasks + task + "\\schedstat").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char text[128] = "";
  DWORD got = 0;
  ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  text[got] = '\0';
  return strtoull(text, nullptr, 10); // first field: time on the processor
}

std::map<std::string, unsigned long long> TaskTimes() {
  std::map<std::string, unsigned long long> times;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((std::string(kTasks) + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return times;
  do {
    if (found.cFileName[0] != '.') times[found.cFileName] = TaskRunNanoseconds(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return times;
}

void PumpFor(DWORD milliseconds) {
  DWORD start = GetTickCount();
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(10);
  } while (GetTickCount() - start < milliseconds);
}

int CpuPump(int argc, char** argv) {
  if (argc < 1) return -1;
  std::map<std::string, unsigned long long> before = TaskTimes();
  LARGE_INTEGER start, end, frequency;
  QueryPerformanceCounter(&start);
  PumpFor((DWORD)strtoul(argv[0], nullptr, 10));
  std::map<std::string, unsigned long long> after = TaskTimes();
  QueryPerformanceCounter(&end);
  QueryPerformanceFrequency(&frequency);
  unsigned long long total = 0;
  std::string threads;
  for (const auto& task : after) {
    auto earlier = before.find(task.first);
    unsigned long long used = task.second - (earlier == before.end() ? 0 : earlier->second);
    total += used;
    threads += "host: cpu thread " + task.first + " " + std::to_string(used) + "\n";
  }
  printf("host: cpu %llu in %.0f ms\n%s", total,
         (double)(end.QuadPart - start.QuadPart) * 1000.0 / (double)frequency.QuadPart,
         threads.c_str());
  return 1;
}
} // namespace

ZK_SCENARIO("cpu-pump", CpuPump);
