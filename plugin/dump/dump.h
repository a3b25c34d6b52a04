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

// Starts ZK_CrashDump for termination `code` and waits for it; false when the caller should
// write the dump in-process (helper missing, not started, or unable to open the game).
bool LaunchDumpHelper(DWORD code);
bool DumpHelperStarted();

// The in-process fallback; only called when MiniDumpWriteDumpEntry() is known.
void WriteDumpInProcess(DWORD code);
DWORD WINAPI InProcessDumpThread(LPVOID); // writes with the code stored by SetInProcessDumpCode
void SetInProcessDumpCode(DWORD code);

// Deletes the oldest of the dump folder's own dumps beyond the newest `keep` (at most 4096; 0 or
// less deletes nothing); other files are never touched. Returns how many were deleted.
int PruneOldDumps(int keep);
