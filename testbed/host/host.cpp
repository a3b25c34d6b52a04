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

void LoadPlugins() {
  char folder[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, folder, MAX_PATH);
  while (length > 0 && folder[length - 1] != '\\') --length;
  folder[length] = '\0';
  char pattern[MAX_PATH + 8];
  snprintf(pattern, sizeof pattern, "%s*.asi", folder);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    char path[2 * MAX_PATH];
    snprintf(path, sizeof path, "%s%s", folder, found.cFileName);
    if (!LoadLibraryA(path)) printf("host: could not load %s (%lu)\n", path, GetLastError());
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

int Sleep(int argc, char** argv) {
  if (argc < 1) return -1;
  ::Sleep((DWORD)strtoul(argv[0], nullptr, 10));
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
ZK_SCENARIO("load", Load);

int main(int argc, char** argv) {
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
