// The memory line and the module list: how the whole process stands, for the heartbeat and every
// report. Called from handlers and hooks as well: zero-filled stack records, probed headers.
#include "core/core.h"
#include "inspect/inspect_internal.h"
#include "shared/log_texts.h"

#include <tlhelp32.h>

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
  LogLine(ZK_TEXT_MEMORY "privada %llu MB, working set %llu MB, pico %llu MB | sistema livre %llu MB "
          "de %llu MB, commit livre %llu MB",
          Megabytes(process.PrivateUsage), Megabytes(process.WorkingSetSize),
          Megabytes(process.PeakWorkingSetSize), Megabytes(system.ullAvailPhys),
          Megabytes(system.ullTotalPhys), Megabytes(system.ullAvailPageFile));
}

void LogModuleList(const char* label) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return;
  LogLine("-- modulos carregados (%s) --", label);
  // The wide walk by its own names (the generic ones turn wide or narrow with UNICODE); the path
  // goes to the log in the ANSI code page, as the narrow walk gives it.
  MODULEENTRY32W module;
  module.dwSize = sizeof module;
  char path[2 * MAX_PATH]; // a double-byte code page takes up to two bytes a character
  int count = 0;
  for (BOOL more = Module32FirstW(snapshot, &module); more;
       more = Module32NextW(snapshot, &module)) {
    uintptr_t base = (uintptr_t)module.modBaseAddr;
    if (!WideCharToMultiByte(CP_ACP, 0, module.szExePath, -1, path, sizeof path, nullptr, nullptr))
      path[0] = '\0';
    LogLine("  %016llX %9lu KB  ts %08lX  %s", (unsigned long long)base,
            (unsigned long)(module.modBaseSize / 1024), ImageTimeStamp(base), path);
    ++count;
  }
  CloseHandle(snapshot);
  LogLine("-- %d modulos --", count);
}
