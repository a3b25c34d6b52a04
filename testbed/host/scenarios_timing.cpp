// Verbs that let a benchmark time the game from outside.
//   waitfile NAME MS  holds the verbs back until a file NAME appears in the host's folder (at
//                     most MS ms), so that the benchmark can act on the game first
//   stamp             prints "host: stamp <performance counter> <local time of day in ms>", the
//                     moment the next verb starts, on both clocks (the log's lines carry the
//                     second one)
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scenario.h"

namespace {
int WaitFile(int argc, char** argv) {
  if (argc < 2) return -1;
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  snprintf(path + length, MAX_PATH - length, "%s", argv[0]);
  DWORD limit = (DWORD)strtoul(argv[1], nullptr, 10);
  printf("host: waiting for %s\n", argv[0]);
  DWORD start = GetTickCount();
  while (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES && GetTickCount() - start < limit)
    Sleep(5);
  return 2;
}

int Stamp(int, char**) {
  SYSTEMTIME now;
  LARGE_INTEGER counter;
  GetLocalTime(&now);
  QueryPerformanceCounter(&counter);
  unsigned long milliseconds =
      ((now.wHour * 60ul + now.wMinute) * 60ul + now.wSecond) * 1000ul + now.wMilliseconds;
  printf("host: stamp %lld %lu\n", (long long)counter.QuadPart, milliseconds);
  return 0;
}
} // namespace

ZK_SCENARIO("waitfile", WaitFile);
ZK_SCENARIO("stamp", Stamp);
