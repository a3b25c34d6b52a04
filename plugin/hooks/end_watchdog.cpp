// The end hook's watchdog: a thread made by the supervisor that waits until an error termination's
// report begins (or an unhandled exception's report has ended, after which the system alone
// ends the process), then watches it until the dump writer runs. The report and the helper's start
// wait on nothing of ours, but the process start allocates from the process heap, and a thread
// that holds the heap's lock (a crash inside the allocator) or the loader lock (a module load
// waiting on a crashed thread) for good would keep the game from ever ending. When they stand
// still past kStuckAfterMs while another thread holds either lock, or past kSlowLimitMs in any
// case, the watchdog writes one line and ends the process itself with the game's own status.
// No heap: it reads the loader lock's owner from the loader's records and asks the reporting
// thread to take the heap's lock, bounded.
#include "hooks/end_watchdog.h"

#include <stdio.h>

#include "core/core.h"
#include "dump/dump.h"
#include "guard/guard.h"
#include "inspect/inspect.h"

namespace {
// The report and the start take well under a second; the game should end within 10 s of its
// end report, a lock found held included.
const DWORD kStuckAfterMs = 6000;
const DWORD kHeapProbeMs = 1000;
const DWORD kCheckEveryMs = 250;
// No lock found held by another thread: a machine under heavy load may start a process this
// slowly (tens of seconds under Wine), and the dump is worth the wait; beyond it, nothing is.
const DWORD kSlowLimitMs = 60000;

// Set once by StartEndWatchdog before the hooks exist.
HANDLE armed = nullptr; // manual-reset: an error report has begun
TerminateProcessCall terminateUnhooked = nullptr;
EndReportWriter endReportIfUnclaimed = nullptr;
// Written by the terminating thread before `armed` is set.
LONG endStatus = 0;
bool endReportWritten = false;
DWORD terminatingThread = 0;
DWORD armedTick = 0;
LONG helperStartsAtArm = 0;
// 0 while watching; 1 once the dump writer runs or the end went on.
volatile LONG stoodDown = 0;

void TakeHeapLock(void*) {
  HANDLE heap = GetProcessHeap();
  HeapLock(heap);
  HeapUnlock(heap);
}

bool ShouldStandDown() {
  return InterlockedCompareExchange(&stoodDown, 0, 0) != 0 ||
         DumpHelperStarts() != helperStartsAtArm;
}

enum StuckReason { kNotStuck, kHeapHeld, kLoaderHeld, kTooSlow };

// The heap first: a thread that waits for it while in the loader (a thread's start) holds the
// loader lock as well, and the heap is then what stops everything.
StuckReason WhyStuck(DWORD elapsedMs, DWORD* owner) {
  *owner = LoaderLockOwner();
  if (RunOnReporterThread(TakeHeapLock, nullptr, kHeapProbeMs) == kJobTimedOut) return kHeapHeld;
  if (*owner != 0 && *owner != terminatingThread) return kLoaderHeld;
  return elapsedMs >= kSlowLimitMs ? kTooSlow : kNotStuck;
}

// " (o heap do processo esta preso)", " (a thread N segura o loader do processo)" or "".
void DescribeStuck(StuckReason reason, DWORD owner, char* text, int size) {
  text[0] = '\0';
  if (reason == kHeapHeld) _snprintf(text, size, " (o heap do processo esta preso)");
  else if (reason == kLoaderHeld)
    _snprintf(text, size, " (a thread %lu segura o loader do processo)", owner);
  text[size - 1] = '\0';
}

// Ends the game with one line saying what stopped it, and the end report when nobody wrote it.
void EndStuckGame(DWORD elapsedMs) {
  DWORD owner = 0;
  StuckReason reason = WhyStuck(elapsedMs, &owner);
  if (reason == kNotStuck || ShouldStandDown()) return; // only slow: the dump is worth the wait
  char why[64];
  DescribeStuck(reason, owner, why, sizeof why);
  if (endReportWritten) {
    // Not a "minidump:" line: the report and the dump above stand, only the system's end stood.
    LogLine("fim do jogo: parado ha %lu s depois do relato%s; encerro o jogo", elapsedMs / 1000,
            why);
  } else {
    endReportIfUnclaimed(endStatus);
    LogLine("minidump: o fim do jogo esta parado ha %lu s%s; encerro o jogo sem dump",
            elapsedMs / 1000, why);
  }
  terminateUnhooked(GetCurrentProcess(), endStatus);
}

// Armed again after standing down when an unhandled exception's dump, written from the filter,
// is followed by the system's own way to the end.
DWORD WINAPI EndWatchdogThread(LPVOID) {
  for (;;) {
    WaitForSingleObject(armed, INFINITE);
    ResetEvent(armed);
    while (!ShouldStandDown()) {
      Sleep(kCheckEveryMs);
      DWORD elapsed = GetTickCount() - armedTick;
      if (elapsed >= kStuckAfterMs && !ShouldStandDown()) EndStuckGame(elapsed);
    }
  }
}
} // namespace

bool StartEndWatchdog(TerminateProcessCall terminate, EndReportWriter writeEndReport) {
  terminateUnhooked = terminate;
  endReportIfUnclaimed = writeEndReport;
  armed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!armed || !terminate) return false;
  HANDLE thread = CreateThread(nullptr, 64 * 1024, EndWatchdogThread, nullptr,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return false;
  CloseHandle(thread); // it lives as long as the process
  return true;
}

void ArmEndWatchdog(LONG status, bool reportWritten) {
  if (!armed) return;
  endStatus = status;
  endReportWritten = reportWritten;
  terminatingThread = GetCurrentThreadId();
  armedTick = GetTickCount();
  helperStartsAtArm = DumpHelperStarts();
  InterlockedExchange(&stoodDown, 0);
  SetEvent(armed);
}

void StandDownEndWatchdog() { InterlockedExchange(&stoodDown, 1); }
