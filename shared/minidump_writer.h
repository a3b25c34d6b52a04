// dbghelp's dump writer as both deliverables call it: its function type, and the MINIDUMP_TYPE
// masks of the dump types ([dump] Tipo and the helper's smaller fallbacks), so that the plug-in's
// in-process dump and ZK_CrashDump write the same kind of dump for the same setting.
#pragma once
#include <windows.h>
#include <dbghelp.h>

// MiniDumpWriteDump as dbghelp exports it.
typedef BOOL(WINAPI* MiniDumpWriteDumpFn)(HANDLE process, DWORD processId, HANDLE file,
                                          MINIDUMP_TYPE type,
                                          PMINIDUMP_EXCEPTION_INFORMATION exception,
                                          PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                                          PMINIDUMP_CALLBACK_INFORMATION callback);

// Data segments, handles, scanned and indirectly referenced memory, unloaded modules,
// process-thread data, full memory info, thread info and code segments.
const MINIDUMP_TYPE kMediumDumpMask =
    (MINIDUMP_TYPE)(MiniDumpWithDataSegs | MiniDumpWithHandleData | MiniDumpScanMemory |
                    MiniDumpWithUnloadedModules | MiniDumpWithIndirectlyReferencedMemory |
                    MiniDumpWithProcessThreadData | MiniDumpWithFullMemoryInfo |
                    MiniDumpWithThreadInfo | MiniDumpWithCodeSegs);
// The medium mask without data segments, scanned memory and code segments.
const MINIDUMP_TYPE kSmallDumpMask =
    (MINIDUMP_TYPE)(MiniDumpWithHandleData | MiniDumpWithUnloadedModules |
                    MiniDumpWithIndirectlyReferencedMemory | MiniDumpWithProcessThreadData |
                    MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo);
// Unloaded modules and thread info: the helper's last resort.
const MINIDUMP_TYPE kMinimalDumpMask =
    (MINIDUMP_TYPE)(MiniDumpWithUnloadedModules | MiniDumpWithThreadInfo);

static_assert(kMediumDumpMask == 0x3975, "the medium dump's mask");
static_assert(kSmallDumpMask == 0x1964, "the small dump's mask");
static_assert(kMinimalDumpMask == 0x1020, "the minimal dump's mask");
