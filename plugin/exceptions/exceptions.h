// Exception reporting: the first-chance log, C++ decoding, the register report, the unhandled
// report, and the saved copy of the last serious exception that the dump paths attach.
#pragma once
#include <windows.h>

// Start-up, right after the log's lock: the lock of the C++ throw-type and origin tables.
void InitOriginTableLock();
// Registered first by start-up; always EXCEPTION_CONTINUE_SEARCH.
LONG CALLBACK FirstChanceHandler(EXCEPTION_POINTERS* pointers);
// Installed by start-up as the unhandled-exception filter; always EXCEPTION_CONTINUE_SEARCH.
LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers);

// Runs report(argument) on this thread under a recovery point (no heap, no lock): a fault inside
// it ends the report with "  (relatorio interrompido: ...)" and never reaches the game. Nests.
// False when the report was interrupted. Every report the plug-in writes goes through here.
typedef void (*GuardedReport)(void* argument);
bool RunReportGuarded(GuardedReport report, void* argument);
// Start-up, once the log is open: the reporting thread, made now so that no crash path has to
// create a thread. Its first act starts `startFirst` (null: none) on a thread of its own, once
// the loader lock is released. False when it could not be made (jobs then find it unavailable,
// and `startFirst` is the caller's to start).
bool StartReporterThread(LPTHREAD_START_ROUTINE startFirst);
enum ReporterOutcome {
  kJobDone,             // the job ran and returned within the wait
  kJobTimedOut,         // still running when the wait ran out; its argument must outlive it
  kReporterBusy,        // another caller's job holds the thread: nothing ran
  kReporterUnavailable, // no reporting thread: nothing ran
};
// Runs job(argument) on the reporting thread (not under the report guard: a report job wraps
// itself) and waits for it at most waitMs. No heap, no lock; nothing is queued.
ReporterOutcome RunOnReporterThread(GuardedReport job, void* argument, DWORD waitMs);
// The same, for a caller with little stack left: it waits by sleeping and looking, since a wait
// on an event takes more stack than a sleep does (under Wine about 2 KB more).
ReporterOutcome RunOnReporterThreadPolling(GuardedReport job, void* argument, DWORD waitMs);
// Called first by FirstChanceHandler: a fault inside a guarded report resumes that thread at the
// guard's exit (EXCEPTION_CONTINUE_EXECUTION); anything else gets EXCEPTION_CONTINUE_SEARCH.
LONG CALLBACK ReportGuardHandler(EXCEPTION_POINTERS* pointers);

// The exception a dump of the game's end attaches, at fixed addresses for the life of the
// process: the last serious first-chance exception, replaced for good by the one that ends the
// game (unhandled, or handed to fail-fast). The dump paths read it while `saved` is 1.
struct SavedExceptionCopy {
  volatile LONG saved;     // 0 until the first serious exception, then 1 for ever
  DWORD threadId;          // thread that raised it
  volatile LONG ending;    // 1 once the copy is the exception that ends the game: from then on
                           // first-chance exceptions no longer replace it
  EXCEPTION_RECORD record; // nested-record pointer cleared
  CONTEXT context;
};
extern SavedExceptionCopy SavedException;
// The end-of-process report, right after its claim: no later exception changes SavedException.
// Waits (at most 1 s) for a copy in progress to be finished.
void FreezeSavedException();
// The exception that ends the game (the unhandled filter's, fail-fast's): copied into
// SavedException ahead of any first-chance copy, waiting (at most 1 s) for one in progress; a
// frozen copy is left as it is. The record's nested pointer is cleared in the copy.
void SaveEndingException(const EXCEPTION_RECORD* record, const CONTEXT* context, DWORD threadId);
