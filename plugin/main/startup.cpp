// Process attach: the locks, the settings file read once, the log and its banner with the lines
// on where it is, the session and the settings file, the handlers, the reporting thread (which
// starts the supervisor) and the [heap] setting. Runs on the loader's thread under the loader
// lock, so it waits for nothing and leaves everything slow to SupervisorThread; all it does is
// the loader's time, so what can wait for the supervisor does.
#include "core/core_internal.h"
#include "exceptions/exceptions.h"
#include "gamecontext/gamecontext.h"
#include "guard/guard.h"
#include "hooks/hooks.h"
#include "inspect/inspect.h"
#include "main/main.h"
#include "memoverride/memoverride.h"
#include "shared/log_texts.h"
#include "zk_version.h"

HMODULE PluginModule = nullptr;

void StartPlugin(HMODULE module) {
  PluginModule = module;
  InitLogLock();
  InitOriginTableLock();
  SetRoutineLinesEnd(EndReportStarted);

  LoadSettings();
  // The bound is needed before the banner; its line, if any, comes with the other settings.
  int logBound = ReadLogBoundMegabytes();
  StartPrivateText(ReadPrivateSetting()); // before the first line that shows a path
  OpenLogWhereWritable(logBound);
  LogLine(ZK_TEXT_BANNER ZK_VERSION_TEXT ZK_TEXT_BANNER_PID "%lu) ====", GetCurrentProcessId());
  LogWhereTheLogIs(logBound);
  LogSessionLine();
  LogSettingsFile();
  ReportUnknownSettingsNames();
  ReportLogBoundSetting();
  ReportPrivateSetting();
  // Without it C++ repeats simply probe every time, as they do when it is refused.
  WatchModuleUnloads();
  AddVectoredExceptionHandler(1, FirstChanceHandler); // never removed; the handle is not kept
  SetUnhandledEndSteps(EndAfterUnhandledException, WatchUnhandledEnd);
  SetUnhandledExceptionFilter(UnhandledFilter); // the previous filter is not chained
  InstallEarlyMessageBoxHooks();
  // The reporting thread starts the supervisor. A thread made here runs only once the loader
  // lock is released (on Windows and under Wine alike), so the supervisor's lines still follow
  // all of start-up's.
  bool supervisorStarts = StartReporterThread(SupervisorThread);
  if (!supervisorStarts)
    LogLine(
        "relatorios: thread de relatorio nao criada (erro %lu): estouro de pilha e dump de "
        "dentro do processo ficam sem relato",
        GetLastError());

  if (!ReadForca64GB()) {
    LogLine("heap: Forca64GB=0 (desligado)");
  } else {
    if (RegisterLoaderNotification((PVOID)OnDllNotification))
      LogLine("heap: aguardando OpenRAGE.asi");
    if (FindLoadedModuleByName(L"OpenRAGE.asi"))
      LogLine("heap: OpenRAGE ja estava carregado antes (sem efeito)");
  }

  if (BindScriptHookV()) MarkScriptHookVBound();

  if (!supervisorStarts) {
    HANDLE supervisor = CreateThread(nullptr, 0, SupervisorThread, nullptr, 0, nullptr);
    (void)supervisor; // lives as long as the process; its handle is neither kept nor closed
  }
}
