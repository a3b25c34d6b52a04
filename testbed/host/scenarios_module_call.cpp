// Calls into a module the game loads: "call DLL EXPORT" loads DLL and calls its export EXPORT
// (no arguments), so that a crash happens in a module built apart from the host.
#include <windows.h>
#include <stdio.h>

#include "scenario.h"

namespace {
int CallExport(int argc, char** argv) {
  if (argc < 2) return -1;
  HMODULE module = LoadLibraryA(argv[0]);
  void (*function)() = module ? (void (*)())(void*)GetProcAddress(module, argv[1]) : nullptr;
  if (!function) {
    printf("host: call %s %s: not found (%lu)\n", argv[0], argv[1], GetLastError());
    return 2;
  }
  function();
  printf("host: call %s %s returned\n", argv[0], argv[1]);
  return 2;
}
} // namespace

ZK_SCENARIO("call", CallExport);
