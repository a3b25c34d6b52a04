// Minidump: the heap ranges the reports met, the request for ZK_CrashDump, starting the helper,
// and writing the dump from inside the game when the helper cannot.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "shared/dump_request.h"
#include "shared/minidump_callback.h"

// Records the 2560-byte range around a heap address; any thread, no lock, no allocation.
void AddHeapRange(uintptr_t address);
// Appended to by AddHeapRange only; readers use at most HeapRangeCount() entries.
extern HeapRange HeapRangeList[ZK_HEAP_RANGE_CAPACITY];
LONG HeapRangeCount(); // 0..6000
// Hands every readable range of the list to an in-process MiniDumpWriteDump, then FALSE.
BOOL CALLBACK InProcessMemoryCallback(PVOID param, const MINIDUMP_CALLBACK_INPUT* input,
                                      MinidumpCallbackOutput* output);
void ResetHeapRangeCursor(); // before each in-process MiniDumpWriteDump

// Supervisor, before the process-end hooks: the helper's path, its presence and the head of its
// command line, composed while no lock can be held against it.
void PrepareDumpLauncher();
// Starts ZK_CrashDump for termination `code` and waits for it; false when the caller should
// write the dump in-process (helper missing, not started, or unable to open the game). Nothing
// in it waits on the loader lock; the process start needs the heap (see end_watchdog).
bool LaunchDumpHelper(DWORD code);
enum LaunchOutcome {
  kLaunchDone,    // the helper ran (its lines say what it wrote)
  kLaunchFailed,  // missing, not started or could not open the game: lines say so
  kLaunchGivenUp, // the start did not come back within its limit: one line says so
};
// The same for a game that goes on running (the hang dump): the start runs on the reporting
// thread and is given up after `startLimitMs`, so the caller never waits on a held lock.
LaunchOutcome LaunchDumpHelperBounded(DWORD code, DWORD startLimitMs);
bool DumpHelperStarted();
LONG DumpHelperStarts(); // helper processes created so far

// The in-process fallback; only called when MiniDumpWriteDumpEntry() is known.
void WriteDumpInProcess(DWORD code);
DWORD WINAPI InProcessDumpThread(LPVOID); // writes with the code stored by SetInProcessDumpCode
void SetInProcessDumpCode(DWORD code);

// Deletes the oldest of the dump folder's own dumps beyond the newest `keep` (at most 4096; 0 or
// less deletes nothing); other files are never touched. Returns how many were deleted.
int PruneOldDumps(int keep);
