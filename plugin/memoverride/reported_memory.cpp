// The memory-size queries OpenRAGE.asi reaches through its patched import slots: the real answer
// with the physical total raised to 64 GiB. Called on any of its threads, possibly at once; they
// keep no state. The real functions are reached through the plug-in's own KERNEL32 imports,
// which nothing patches.
#include "core/core.h"
#include "memoverride/openrage_patch.h"

BOOL WINAPI ReportedMemoryStatusEx(LPMEMORYSTATUSEX status) {
  BOOL result = GlobalMemoryStatusEx(status);
  DWORD error = GetLastError(); // the caller sees the real call's error, not the log's
  if (result && status->ullTotalPhys < kReportedTotalBytes) {
    LogLine("OpenRAGE pediu a RAM: total %llu MB -> informado 65536 MB",
            status->ullTotalPhys >> 20);
    status->ullTotalPhys = kReportedTotalBytes;
  }
  SetLastError(error);
  return result;
}

BOOL WINAPI ReportedInstalledMemory(PULONGLONG kilobytes) {
  BOOL result = GetPhysicallyInstalledSystemMemory(kilobytes);
  DWORD error = GetLastError();
  if (result && *kilobytes < kReportedInstalledKilobytes) {
    LogLine("OpenRAGE pediu a RAM instalada: %llu MB -> informado 65536 MB", *kilobytes >> 10);
    *kilobytes = kReportedInstalledKilobytes;
  }
  SetLastError(error);
  return result;
}
