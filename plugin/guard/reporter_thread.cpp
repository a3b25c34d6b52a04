// The plug-in's reporting thread, made once at start-up and then waiting on an event: work that
// cannot run on the thread that needs it (a report for a thread whose stack overflowed, the
// in-process dump) is handed to it, so that no crash path creates a thread. Creating one needs
// the process heap and, on Windows, every DLL's thread attach under the loader lock, and either
// may be held by the thread that crashed or by another. Hand-over: events and one claim flag only.
#include "core/core.h"
#include "guard/guard.h"

namespace {
// Committed up front: the deepest report (pointer trees three levels down, each level with its
// own text buffers) and the dump writer run here, and growing a stack later may fail.
const SIZE_T kReporterStackBytes = 1024 * 1024;

// Set once by StartReporterThread, before any job can be handed over; never closed.
HANDLE jobReady = nullptr;                  // auto-reset: a job is waiting
HANDLE jobDone = nullptr;                   // manual-reset: the last job handed over has returned
LPTHREAD_START_ROUTINE companion = nullptr; // the thread this one starts first, or null
// The one job slot. A caller that finds it taken does not wait: nothing is queued.
enum JobState {
  kJobFree = 0,      // no job
  kJobWaitedFor = 1, // claimed; the caller waits and frees the slot once the job has returned
  kJobAbandoned = 2, // the caller stopped waiting; the thread frees the slot when the job returns
};
volatile LONG jobState = kJobFree;
// The job in hand; written by the claiming caller before jobReady, read by the thread after it.
GuardedReport pendingJob = nullptr;
void* pendingArgument = nullptr;
// Jobs returned so far: what a polling caller watches instead of waiting on jobDone.
volatile LONG jobsFinished = 0;

DWORD WINAPI ReporterThread(LPVOID) {
  // Start-up's other thread is made here, once the loader lock is released, since each thread
  // start in process attach is the loader's time. A job handed over meanwhile waits in jobReady;
  // only if its caller holds the heap lock in that first moment does its wait run out.
  if (companion) {
    HANDLE thread = CreateThread(nullptr, 0, companion, nullptr, 0, nullptr);
    if (thread) CloseHandle(thread); // it lives as long as the process
  }
  for (;;) {
    WaitForSingleObject(jobReady, INFINITE);
    pendingJob(pendingArgument);
    InterlockedIncrement(&jobsFinished);
    SetEvent(jobDone);
    InterlockedCompareExchange(&jobState, kJobFree, kJobAbandoned);
  }
}
} // namespace

bool StartReporterThread(LPTHREAD_START_ROUTINE startFirst) {
  companion = startFirst;
  jobReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  jobDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!jobReady || !jobDone) return false;
  HANDLE thread = CreateThread(nullptr, kReporterStackBytes, ReporterThread, nullptr, 0, nullptr);
  if (!thread) {
    jobReady = nullptr;
    return false;
  }
  CloseHandle(thread); // it lives as long as the process
  return true;
}

namespace {
// Hands the job over; false when there is no thread or it is busy (the outcome in `refused`).
bool HandOver(GuardedReport job, void* argument, ReporterOutcome* refused) {
  if (!jobReady) {
    *refused = kReporterUnavailable;
    return false;
  }
  if (InterlockedCompareExchange(&jobState, kJobWaitedFor, kJobFree) != kJobFree) {
    *refused = kReporterBusy;
    return false;
  }
  ResetEvent(jobDone);
  pendingJob = job;
  pendingArgument = argument;
  SetEvent(jobReady);
  return true;
}

ReporterOutcome Finish(bool returned) {
  if (returned) {
    InterlockedExchange(&jobState, kJobFree);
    return kJobDone;
  }
  InterlockedExchange(&jobState, kJobAbandoned);
  // The job may have returned between the wait and the line above: then the slot is freed here.
  if (WaitForSingleObject(jobDone, 0) == WAIT_OBJECT_0)
    InterlockedCompareExchange(&jobState, kJobFree, kJobAbandoned);
  return kJobTimedOut;
}
} // namespace

ReporterOutcome RunOnReporterThread(GuardedReport job, void* argument, DWORD waitMs) {
  ReporterOutcome refused;
  if (!HandOver(job, argument, &refused)) return refused;
  return Finish(WaitForSingleObject(jobDone, waitMs) == WAIT_OBJECT_0);
}

ReporterOutcome RunOnReporterThreadPolling(GuardedReport job, void* argument, DWORD waitMs) {
  LONG finished = InterlockedCompareExchange(&jobsFinished, 0, 0);
  ReporterOutcome refused;
  if (!HandOver(job, argument, &refused)) return refused;
  DWORD start = GetTickCount();
  bool returned = false;
  while (!(returned = InterlockedCompareExchange(&jobsFinished, 0, 0) != finished) &&
         GetTickCount() - start < waitMs)
    Sleep(1);
  // Finish's own zero-wait check runs only when the job did not return in time.
  return Finish(returned);
}
