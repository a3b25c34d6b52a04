// The memory line and the module list: how the whole process stands, for the heartbeat and every
// report. Called from handlers and hooks as well: zero-filled stack records, probed headers.
#include "core/core.h"
#include "inspect/inspect_internal.h"
#include "shared/log_texts.h"

namespace {
unsigned long long Megabytes(unsigned long long bytes) { return bytes >> 20; }

// The file header's link time stamp, or 0 when the headers cannot be read.
DWORD ImageTimeStamp(uintptr_t base) {
  if (!IsReadable(base, 64)) return 0;
  const unsigned char* header = (const unsigned char*)base;
  if (header[0] != 'M' || header[1] != 'Z') return 0;
  LONG peOffset = *(const LONG*)(header + 0x3C);
  uintptr_t peHeader = base + peOffset;
  if (!IsReadable(peHeader, 16)) return 0;
  return *(const DWORD*)(peHeader + 8);
}
} // namespace

void LogMemoryStatus() {
  PROCESS_MEMORY_COUNTERS_EX process;
  ZeroMemory(&process, sizeof process);
  process.cb = sizeof process;
  K32GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS*)&process, sizeof process);
  MEMORYSTATUSEX system;
  ZeroMemory(&system, sizeof system);
  system.dwLength = sizeof system;
  GlobalMemoryStatusEx(&system);
  LogMemoryFigures(process, system);
}

void LogMemoryFigures(const PROCESS_MEMORY_COUNTERS_EX& process, const MEMORYSTATUSEX& system) {
  LogLine(ZK_TEXT_MEMORY
          "privada %llu MB, working set %llu MB, pico %llu MB | sistema livre %llu MB "
          "de %llu MB, commit livre %llu MB",
          Megabytes(process.PrivateUsage), Megabytes(process.WorkingSetSize),
          Megabytes(process.PeakWorkingSetSize), Megabytes(system.ullAvailPhys),
          Megabytes(system.ullTotalPhys), Megabytes(system.ullAvailPageFile));
}

// From the loader's own list, read with probes: a toolhelp snapshot allocates from the process
// heap and takes the loader lock, either of which another thread may hold for good while the
// game ends.
void LogModuleList(const char* label) {
  LoadedModuleWalk walk;
  if (!StartLoadedModuleWalk(&walk)) return;
  LogLine("-- modulos carregados (%s) --", label);
  wchar_t widePath[MAX_PATH];
  char path[2 * MAX_PATH]; // a double-byte code page takes up to two bytes a character
  int count = 0;
  uintptr_t base = 0;
  ULONG size = 0;
  while (NextLoadedModule(&walk, &base, &size, widePath, MAX_PATH)) {
    // The path goes to the log in the ANSI code page, as the system's narrow calls give it, with
    // the player's names hidden.
    ToPrivateLogText(widePath, path, sizeof path);
    char suffix[kModuleSuffixSize];
    ModuleListSuffix(base, widePath, suffix, sizeof suffix);
    LogLine("  %016llX %9lu KB  ts %08lX  %s%s", (unsigned long long)base,
            (unsigned long)(size / 1024), ImageTimeStamp(base), path, suffix);
    ++count;
  }
  LogLine("-- %d modulos --", count);
}
