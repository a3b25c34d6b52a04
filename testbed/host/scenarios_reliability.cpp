// Scenarios of the reliability suite.
//   awaitlog TEXT MS   waits until the log next to the host holds a line containing TEXT, at
//                      most MS milliseconds, so a test ends as soon as the plug-in got that far
//                      instead of after a fixed sleep that a loaded machine may outrun.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "scenario.h"

namespace {
bool LogHolds(const char* text) {
  char path[MAX_PATH + 16];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  snprintf(path + length, sizeof path - length, "ZK_CrashLog.log");
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes.find(text) != std::string::npos;
}

int AwaitLog(int argc, char** argv) {
  if (argc < 2) return -1;
  DWORD limit = strtoul(argv[1], nullptr, 10);
  DWORD started = GetTickCount();
  while (!LogHolds(argv[0])) {
    if (GetTickCount() - started > limit) {
      printf("host: no log line with \"%s\" within %lu ms\n", argv[0], limit);
      break;
    }
    Sleep(20);
  }
  return 2;
}
} // namespace

ZK_SCENARIO("awaitlog", AwaitLog);
