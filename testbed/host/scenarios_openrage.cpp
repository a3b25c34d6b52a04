// Verbs around the stand-in OpenRAGE.asi: ask it what memory it sees, ask the same queries from
// the host itself, and unload it. Output lines are "<verb>: status=... kb=... statusfn=...";
// the host's own line has attachtotal=0 attachkb=0.
#include <windows.h>
#include <stdio.h>

#include "../openrage/openrage_sight.h"
#include "scenario.h"

namespace {
// "real" when `function` is what KERNEL32.dll exports under `name`, else "other".
const char* FunctionKind(void* function, const char* name) {
  void* real = (void*)GetProcAddress(GetModuleHandleA("KERNEL32.dll"), name);
  return function && function == real ? "real" : "other";
}

void PrintSight(const char* verb, const OpenRageSight& sight) {
  printf(
      "%s: status=%d length=%lu load=%lu total=%llu avail=%llu pagefile=%llu virtual=%llu "
      "installed=%d kb=%llu statusfn=%s installedfn=%s attachtotal=%llu attachkb=%llu\n",
      verb, sight.statusResult, sight.status.dwLength, sight.status.dwMemoryLoad,
      sight.status.ullTotalPhys, sight.status.ullAvailPhys, sight.status.ullTotalPageFile,
      sight.status.ullTotalVirtual, sight.installedResult, sight.installedKilobytes,
      FunctionKind(sight.statusFunction, "GlobalMemoryStatusEx"),
      FunctionKind(sight.installedFunction, "GetPhysicallyInstalledSystemMemory"),
      sight.totalAtAttach, sight.kilobytesAtAttach);
}

// openrage-ask NAME: calls AskMemory of the loaded module NAME.
int OpenRageAsk(int argc, char** argv) {
  if (argc < 1) return -1;
  HMODULE module = GetModuleHandleA(argv[0]);
  AskMemoryFn ask = module ? (AskMemoryFn)(void*)GetProcAddress(module, "AskMemory") : nullptr;
  if (!ask) {
    printf("openrage-ask: %s not loaded\n", argv[0]);
    return 1;
  }
  OpenRageSight sight = {};
  ask(&sight);
  PrintSight("openrage-ask", sight);
  return 1;
}

// openrage-host-ask: the host's own calls of the same two queries.
int HostAsk(int, char**) {
  OpenRageSight sight = {};
  sight.statusFunction = (void*)GlobalMemoryStatusEx;
  sight.installedFunction = (void*)GetPhysicallyInstalledSystemMemory;
  sight.status.dwLength = sizeof sight.status;
  sight.statusResult = GlobalMemoryStatusEx(&sight.status);
  sight.installedResult = GetPhysicallyInstalledSystemMemory(&sight.installedKilobytes);
  PrintSight("openrage-host-ask", sight);
  return 0;
}

// openrage-unload NAME: frees the module NAME once.
int Unload(int argc, char** argv) {
  if (argc < 1) return -1;
  HMODULE module = GetModuleHandleA(argv[0]);
  BOOL freed = module && FreeLibrary(module);
  printf("openrage-unload: %s %s\n", argv[0], freed ? "ok" : "failed");
  return 1;
}
} // namespace

ZK_SCENARIO("openrage-ask", OpenRageAsk);
ZK_SCENARIO("openrage-host-ask", HostAsk);
ZK_SCENARIO("openrage-unload", Unload);
