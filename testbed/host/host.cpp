// Stands for the game: loads every .asi of its folder with LoadLibrary, as the game's plug-in
// loader does, then runs the scenario verbs of its command line and returns 0.
// Leading "pre <dll>" pairs are loaded before the plug-ins, as modules the game maps earlier.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scenario.h"

namespace {
const int kMaxScenarios = 128;
struct Scenario {
  const char* verb;
  ScenarioFn run;
};
Scenario scenarios[kMaxScenarios];
int scenarioCount = 0;

// Wide calls, as a game's loader makes them: a game folder of any name loads its plug-ins.
void LoadPlugins() {
  wchar_t folder[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, folder, MAX_PATH);
  while (length > 0 && folder[length - 1] != L'\\') --length;
  folder[length] = L'\0';
  wchar_t pattern[MAX_PATH + 8];
  _snwprintf(pattern, MAX_PATH + 8, L"%ls*.asi", folder);
  pattern[MAX_PATH + 7] = L'\0';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    wchar_t path[2 * MAX_PATH];
    _snwprintf(path, 2 * MAX_PATH, L"%ls%ls", folder, found.cFileName);
    path[2 * MAX_PATH - 1] = L'\0';
    if (!LoadLibraryW(path)) printf("host: could not load %ls (%lu)\n", path, GetLastError());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

int Sleep(int argc, char** argv) {
  if (argc < 1) return -1;
  ::Sleep((DWORD)strtoul(argv[0], nullptr, 10));
  return 1;
}

// "waitclock S": waits until the local time of day reaches second S (at most 60 s), so that two
// games started apart can act in the same second.
int WaitClock(int argc, char** argv) {
  if (argc < 1) return -1;
  unsigned long target = strtoul(argv[0], nullptr, 10);
  for (int i = 0; i < 600; ++i) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    unsigned long second = now.wHour * 3600ul + now.wMinute * 60ul + now.wSecond;
    if (second >= target || target - second > 60) break;
    ::Sleep(100);
  }
  return 1;
}

int Exit(int argc, char** argv) {
  if (argc < 1) return -1;
  fflush(stdout);
  ExitProcess((UINT)strtoul(argv[0], nullptr, 0));
}

int Load(int argc, char** argv) {
  if (argc < 1) return -1;
  HMODULE module = LoadLibraryA(argv[0]);
  printf("host: load %s %s\n", argv[0], module ? "ok" : "failed");
  return 1;
}
} // namespace

ScenarioRegistration::ScenarioRegistration(const char* verb, ScenarioFn run) {
  if (scenarioCount < kMaxScenarios) scenarios[scenarioCount++] = {verb, run};
}

ZK_SCENARIO("sleep", Sleep);
ZK_SCENARIO("exit", Exit);
ZK_SCENARIO("waitclock", WaitClock);
ZK_SCENARIO("load", Load);

int main(int argc, char** argv) {
  // The helper copy of "suspend-me": it loads no plug-in.
  if (argc == 4 && strcmp(argv[1], "--suspend-process") == 0)
    return SuspendProcessFor(strtoul(argv[2], nullptr, 10), strtoul(argv[3], nullptr, 10));
  // The other program of "window-elsewhere": it loads no plug-in either.
  if (argc == 3 && strcmp(argv[1], "--window-elsewhere") == 0)
    return ShowWindowElsewhere(strtoul(argv[2], nullptr, 10));
  setvbuf(stdout, nullptr, _IONBF, 0);
  printf("host: pid %lu\n", GetCurrentProcessId());
  int i = 1;
  for (; i + 1 < argc && strcmp(argv[i], "pre") == 0; i += 2) Load(1, argv + i + 1);
  LoadPlugins();
  while (i < argc) {
    ScenarioFn run = nullptr;
    for (int s = 0; s < scenarioCount; ++s)
      if (strcmp(scenarios[s].verb, argv[i]) == 0) run = scenarios[s].run;
    if (!run) {
      printf("host: unknown verb %s\n", argv[i]);
      return 100;
    }
    int used = run(argc - i - 1, argv + i + 1);
    if (used < 0) {
      printf("host: missing arguments for %s\n", argv[i]);
      return 101;
    }
    i += 1 + used;
  }
  return 0;
}
