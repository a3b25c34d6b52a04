// "waitlog TEXT MS": holds the verbs back until the plug-in's log has a line containing TEXT (or
// MS pass), so a test can act right after a given moment of the plug-in's own schedule (load the
// script host, end the game) instead of guessing that moment with a sleep.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "scenario.h"

namespace {
// The log next to the host, or in the fallback folder when the plug-in's folder took none.
HANDLE OpenPluginLog() {
  wchar_t path[MAX_PATH + 32];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != L'\\') --length;
  lstrcpyW(path + length, L"ZK_CrashLog.log");
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) return file;
  length = GetEnvironmentVariableW(L"LOCALAPPDATA", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return INVALID_HANDLE_VALUE;
  lstrcpyW(path + length, L"\\ZK_CrashLog\\ZK_CrashLog.log");
  return CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
}
} // namespace

bool PluginLogContains(const char* text) {
  HANDLE file = OpenPluginLog();
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes.find(text) != std::string::npos;
}

namespace {
int WaitLog(int argc, char** argv) {
  if (argc < 2) return -1;
  DWORD limit = (DWORD)strtoul(argv[1], nullptr, 10);
  DWORD start = GetTickCount();
  while (!PluginLogContains(argv[0])) {
    if (GetTickCount() - start > limit) {
      printf("host: waitlog gave up on \"%s\"\n", argv[0]);
      return 2;
    }
    Sleep(100);
  }
  printf("host: waitlog found \"%s\"\n", argv[0]);
  return 2;
}
} // namespace

ZK_SCENARIO("waitlog", WaitLog);
