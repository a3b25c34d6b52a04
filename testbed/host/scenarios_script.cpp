// Script-host scenarios: a script of the game's own, registered with the ScriptHookV the host
// loaded, as another plug-in would register one.
//   script-wait      registers a script that only waits 250 ms at a time, for ever: the bare
//                    script the benchmarks set beside the plug-in's sampler
#include <windows.h>
#include <stdio.h>

#include "scenario.h"

namespace {
typedef void (*ScriptFunction)();
typedef void (*ScriptRegisterFn)(HMODULE module, ScriptFunction script);
typedef void (*ScriptWaitFn)(DWORD milliseconds);

ScriptWaitFn scriptWait = nullptr; // set before the script is registered

void WaitingScript() {
  for (;;) scriptWait(250);
}

int ScriptWait(int, char**) {
  HMODULE host = GetModuleHandleA("ScriptHookV.dll");
  ScriptRegisterFn scriptRegister = host
                                        ? (ScriptRegisterFn)(void*)GetProcAddress(
                                              host, "?scriptRegister@@YAXPEAUHINSTANCE__@@P6AXXZ@Z")
                                        : nullptr;
  scriptWait = host ? (ScriptWaitFn)(void*)GetProcAddress(host, "?scriptWait@@YAXK@Z") : nullptr;
  if (!scriptRegister || !scriptWait) {
    printf("host: no script host to register with\n");
    return 0;
  }
  scriptRegister(GetModuleHandleA(nullptr), WaitingScript);
  printf("host: waiting script registered\n");
  return 0;
}
} // namespace

ZK_SCENARIO("script-wait", ScriptWait);
