// Minidump: the heap ranges the reports met, the saved exception a dump attaches, the request for
// ZK_CrashDump, starting the helper, and writing the dump from inside the game when the helper
// cannot.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "shared/dump_request.h"
#include "shared/minidump_callback.h"

// kDumpNone, kDumpSmall or kDumpMedium (shared/dump_contract.h); written once by
// LoadDumpSettings before the process-end hooks exist.
extern volatile LONG DumpType;
// Supervisor, before the process-end hooks: reads [dump] Tipo (a value not understood gets its
// line), readies the launcher, looks up dbghelp's MiniDumpWriteDump and writes the "minidump: "
// line on both.
void LoadDumpSettings();
// dbghelp's MiniDumpWriteDump as LoadDumpSettings found it, or null.
FARPROC MiniDumpWriteDumpEntry();
// Supervisor, once per game run: deletes the oldest dumps beyond [dump] Manter (default 10, 0 =
// keep every dump), with one line when it deleted any.
void PruneDumps();

// Records the 2560-byte range around a heap address; any thread, no lock, no allocation.
void AddHeapRange(uintptr_t address);
// Appended to by AddHeapRange only; readers use at most HeapRangeCount() entries.
extern HeapRange HeapRangeList[ZK_HEAP_RANGE_CAPACITY];
LONG HeapRangeCount(); // 0..6000
// Hands every readable range of the list to an in-process MiniDumpWriteDump, then FALSE.
BOOL CALLBACK InProcessMemoryCallback(PVOID param, const MINIDUMP_CALLBACK_INPUT* input,
                                      MinidumpCallbackOutput* output);
void ResetHeapRangeCursor(); // before each in-process MiniDumpWriteDump
LONG HeapRangesTaken();      // ranges the callback handed over since that reset

// The exception a dump of the game's end attaches, at fixed addresses for the life of the
// process: the last serious first-chance exception, replaced for good by the one that ends the
// game (unhandled, or handed to fail-fast). The dump paths read it while `saved` is 1.
struct SavedExceptionCopy {
  volatile LONG saved;     // 0 until the first serious exception, then 1 for ever
  DWORD threadId;          // thread that raised it
  volatile LONG ending;    // 1 once the copy is the exception that ends the game: from then on
                           // first-chance exceptions no longer replace it
  ULONGLONG savedAtMs;     // GetTickCount64 at the copy
  EXCEPTION_RECORD record; // nested-record pointer cleared
  CONTEXT context;
};
extern SavedExceptionCopy SavedException;
// The end-of-process report, right after its claim, on the thread that ends the game: no later
// exception changes SavedException. Waits (at most 1 s) for a copy in progress to be finished,
// and decides whether the copy is why the game ends (SavedExceptionEndsGame).
void FreezeSavedException();
// Whether an end with termination `code` is the saved exception's end: the exception that ends
// the game, or one of that code that the frozen copy's decision found to be why.
bool SavedExceptionEndsGame(DWORD code);
// The exception that ends the game (the unhandled filter's, fail-fast's): copied into
// SavedException ahead of any first-chance copy, waiting (at most 1 s) for one in progress; a
// frozen copy is left as it is. The record's nested pointer is cleared in the copy.
void SaveEndingException(const EXCEPTION_RECORD* record, const CONTEXT* context, DWORD threadId);
// Copies record (nested pointer cleared), context and the faulting thread's id into
// SavedException, whole: the first-chance handler, for every serious exception.
void SaveException(const EXCEPTION_POINTERS* pointers, DWORD threadId);

// The exception a dump of an end with termination `code` attaches: the saved exception when the
// game ends with it, else the marker prepared for that code, else none (kind
// ZK_DUMP_NO_EXCEPTION, with the saved copy's thread and addresses all the same).
struct DumpException {
  int kind; // ZK_DUMP_NO_EXCEPTION, ZK_DUMP_SAVED_EXCEPTION or ZK_DUMP_MARKER
  DWORD threadId;
  const EXCEPTION_RECORD* record;
  const CONTEXT* context;
};
DumpException ChooseDumpException(DWORD code);
// The end-of-process hook that claimed an error end, before it asks for the dump: a marker for
// `terminationCode` at the game's frame that called this thread's way out of the process.
void PrepareEndMarker(DWORD terminationCode);
// The hang watch, before the hang's dump: a marker for ZK_HANG_DUMP_CODE at the game's frame of
// the stuck thread's context as the hang report read it.
void PrepareHangMarker(DWORD stuckThread, const CONTEXT* stuckContext);
// This thread's context at the game's frame that called into the plug-in (and the system).
void CaptureGameFrame(CONTEXT* frame);
// Unwinds `frame` in place out of the plug-in's frames and those of the system modules a game
// ends or waits through (ntdll, kernelbase, kernel32, user32, win32u); false when the walk
// stopped first (the frame then holds the last one reached).
bool UnwindToGameFrame(CONTEXT* frame);
// True while a thread of this process has this id and has not ended.
bool ThreadStillRuns(DWORD threadId);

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
