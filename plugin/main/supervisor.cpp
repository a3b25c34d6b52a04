// SupervisorThread: brings the optional parts up in a fixed order after start-up, waits for the
// script host, then writes the heartbeat every 30 s until the end of the process is claimed.
// Settings and DRED come first: DRED only covers devices created after it is switched on.
#include "core/core_internal.h"
#include "dump/dump.h"
#include "gamecontext/gamecontext.h"
#include "gpu/gpu.h"
#include "hang/hang.h"
#include "hooks/hooks.h"
#include "inspect/inspect.h"
#include "main/main.h"

namespace {
const int kBindAttempts = 120;
const DWORD kBindIntervalMs = 1000;
const DWORD kHeartbeatMs = 30000;
const DWORD kModuleListAfterMs = 50000;

// Written once by this thread or first by start-up; read lock-free.
volatile LONG scriptHookVBound = 0;

void StartThread(LPTHREAD_START_ROUTINE routine) {
  HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
  (void)thread; // runs until the process ends; the handle is neither kept nor closed
}

void WaitForScriptHost() {
  for (int attempt = 0; attempt < kBindAttempts && !scriptHookVBound; ++attempt) {
    Sleep(kBindIntervalMs);
    if (BindScriptHookV()) MarkScriptHookVBound();
  }
  if (!scriptHookVBound)
    LogLine("contexto do jogo: ScriptHookV nao apareceu em %lu s (sem posicao/modelos no log)",
            kBindAttempts * kBindIntervalMs / 1000);
}

void Heartbeat() {
  DWORD start = GetTickCount();
  bool moduleListWritten = false;
  for (;;) {
    Sleep(kHeartbeatMs);
    BeginRoutineLines();
    LogLine("vivo");
    LogMemoryStatus();
    if (!moduleListWritten && GetTickCount() - start > kModuleListAfterMs) {
      LogModuleList("1 min depois de abrir");
      moduleListWritten = true;
    }
    EndRoutineLines();
  }
}
} // namespace

void MarkScriptHookVBound() { InterlockedExchange(&scriptHookVBound, 1); }

DWORD WINAPI SupervisorThread(LPVOID) {
  AddSystemPrivateNames();
  ReadGpuSettings();
  ReadHangWatchSetting(); // a value not understood: its line before the GPU summary, as ever
  ReportGpuSettings();
  if (DredEnabled()) EnableDred(DredPageFaultsEnabled());
  PruneDumps(); // after DRED, which must be on before the game creates its device
  StartThread(FocusWatch);
  LoadDumpSettings();
  ReportHangWatchSetting();
  ReportPrivacySetting();
  InstallProcessEndHooks();
  if (RemovalWatchEnabled()) StartThread(RemovalWatchThread);
  if (HangWatchSeconds() > 0) StartThread(HangWatchThread);
  WaitForScriptHost();
  Heartbeat();
  return 0;
}
