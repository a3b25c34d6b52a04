// What every reporter stands on: the report guard, the reporting thread, the stack a report needs
// and the claim of the end-of-process report. Exception reports, the GPU and hang watches, the
// process-end hooks and the dump paths call these; start-up makes the reporting thread.
#pragma once
#include <windows.h>
#include <stdint.h>

// Runs report(argument) on this thread under a recovery point (no heap, no lock): a fault inside
// it ends the report with "  (relatorio interrompido: ...)" and never reaches the game. Nests.
// False when the report was interrupted. Every report the plug-in writes goes through here.
typedef void (*GuardedReport)(void* argument);
bool RunReportGuarded(GuardedReport report, void* argument);
// Called first by FirstChanceHandler: a fault inside a guarded report resumes that thread at the
// guard's exit (EXCEPTION_CONTINUE_EXECUTION); anything else gets EXCEPTION_CONTINUE_SEARCH.
LONG CALLBACK ReportGuardHandler(EXCEPTION_POINTERS* pointers);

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

// Stack a report needs on its own thread: the deepest report (the register report's pointer
// trees with their text buffers) measured at about 25 KB, with room for the system's dispatch.
const uintptr_t kReportStackRoom = 40 * 1024;
// True when this thread's stack has less than kReportStackRoom left before the part the system
// keeps for an overflow; one comparison when the committed stack alone is room enough.
bool LittleStackLeft();
// After the guard caught an overflow of this thread: its guard page back (what _resetstkoflw
// does), so the next overflow raises its exception again. False when there is no room for one.
bool RestoreStackGuard();

// Who claimed the end-of-process report; taken once by the first terminating call, never again.
enum EndReportState {
  kEndReportUnclaimed = 0,
  kClaimedByExit = 1,  // an ordinary exit code claimed the report: nobody waits
  kClaimedByError = 2, // an error termination claimed it and works on the report and the dump
};
// One compare-exchange from unclaimed to `claim`: true for the one caller that took it.
bool TakeEndReportClaim(EndReportState claim);
EndReportState EndReportClaim();
// True once a thread has claimed the end-of-process report; from then on the process is ending.
bool EndReportStarted();
