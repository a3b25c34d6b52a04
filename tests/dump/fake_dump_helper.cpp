// Stands in for ZK_CrashDump when the launcher is under test: records how it was started (command
// line, folder, the handle it was given) and the request it reads from the game, then exits with
// the code that fake_helper.txt next to it names, after an optional sleep.
//   fake_helper.txt: "<exit code> [sleep ms]"
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shared/dump_request.h"

static void PathNextToSelf(const char* name, char* out, size_t size) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  path[length] = '\0';
  snprintf(out, size, "%s%s", path, name);
}

int main(int argc, char** argv) {
  char path[MAX_PATH + 32];
  PathNextToSelf("fake_helper.txt", path, sizeof path);
  unsigned long exitCode = 0, sleepMs = 0;
  if (FILE* script = fopen(path, "r")) {
    if (fscanf(script, "%lu %lu", &exitCode, &sleepMs) < 1) exitCode = 0;
    fclose(script);
  }

  PathNextToSelf("fake_helper_record.txt", path, sizeof path);
  FILE* record = fopen(path, "w");
  char folder[MAX_PATH] = "";
  GetCurrentDirectoryA(MAX_PATH, folder);
  fprintf(record, "args %s\npid %lu\nfolder %s\n", GetCommandLineA(), GetCurrentProcessId(),
          folder);

  DWORD gamePid = argc > 1 ? strtoul(argv[1], nullptr, 10) : 0;
  unsigned long long address = argc > 2 ? strtoull(argv[2], nullptr, 16) : 0;
  HANDLE handle = argc > 3 ? (HANDLE)(uintptr_t)strtoull(argv[3], nullptr, 16) : nullptr;
  HANDLE game = nullptr;
  if (!handle) {
    fprintf(record, "handle none\n");
  } else if (GetProcessId(handle) == gamePid) {
    fprintf(record, "handle game\n");
    game = handle;
  } else {
    fprintf(record, "handle invalid\n");
  }
  if (!game) game = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, gamePid);
  unsigned char request[sizeof(DumpRequest)] = {};
  SIZE_T read = 0;
  if (game &&
      ReadProcessMemory(game, (LPCVOID)(uintptr_t)address, request, sizeof request, &read) &&
      read == sizeof request) {
    PathNextToSelf("fake_helper_request.bin", path, sizeof path);
    if (FILE* out = fopen(path, "wb")) {
      fwrite(request, 1, sizeof request, out);
      fclose(out);
    }
  }
  fprintf(record, "ready\n");
  fclose(record);
  if (sleepMs) Sleep(sleepMs);
  return (int)exitCode;
}
