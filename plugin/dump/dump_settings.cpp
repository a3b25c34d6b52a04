// The dump's settings and tools, made ready once by the supervisor before the process-end hooks
// exist: [dump] Tipo into DumpType, dbghelp's MiniDumpWriteDump for the in-process fallback, the
// launcher's paths, and [dump] Manter for the pruning of old dumps. Each value is written once,
// before any end-of-process path reads it.
#include "core/core.h"
#include "dump/dump.h"
#include "shared/dump_contract.h"

volatile LONG DumpType = kDumpMedium; // until LoadDumpSettings has run

namespace {
const int kTipoSize = 32; // [dump] Tipo is compared as at most 31 characters
const int kDefaultDumpsKept = 10;
const int kMostDumpsKept = 4096;

FARPROC miniDumpWriteDump = nullptr; // written once by LoadDumpSettings

void ReadDumpTypeSetting() {
  WCHAR kind[kSettingValueSize];
  LONG type = kDumpMedium;
  if (ReadSettingValue(L"dump", L"Tipo", kind, kSettingValueSize)) {
    // A value longer than 31 characters is compared cut, so it matches nothing.
    WCHAR compared[kTipoSize];
    lstrcpynW(compared, kind, kTipoSize);
    if (lstrcmpiW(compared, L"nenhum") == 0) type = kDumpNone;
    else if (lstrcmpiW(compared, L"pequeno") == 0) type = kDumpSmall;
    else if (lstrcmpiW(compared, L"medio") != 0)
      ReportSettingNotUnderstood(L"dump", L"Tipo", kind, "medio");
  }
  InterlockedExchange(&DumpType, type);
}
} // namespace

void LoadDumpSettings() {
  ReadDumpTypeSetting();
  PrepareDumpLauncher();
  HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
  miniDumpWriteDump = dbghelp ? GetProcAddress(dbghelp, "MiniDumpWriteDump") : nullptr;
  static const char* const kTypeWords[] = {"nenhum", "pequeno", "medio"};
  LogLine("minidump: %s (tipo %s; ini [dump] Tipo = nenhum | pequeno | medio)",
          miniDumpWriteDump ? "pronto" : "dbghelp indisponivel", kTypeWords[DumpType]);
}

FARPROC MiniDumpWriteDumpEntry() { return miniDumpWriteDump; }

// Once per game run, so that months of crashes do not fill the dump folder.
void PruneDumps() {
  int keep = ReadSettingNumber(L"dump", L"Manter", kDefaultDumpsKept, 0, kMostDumpsKept);
  int deleted = PruneOldDumps(keep);
  if (deleted > 0) LogLine("dumps antigos apagados: %d (ini [dump] Manter = %d)", deleted, keep);
}
