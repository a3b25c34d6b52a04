// Reports for a thread whose stack has overflowed, or has too little left for a report. Its
// handlers run on the few kilobytes left, too little for a log line, so the report is handed to the reporting thread
// made at start-up while the faulting thread waits for it, bounded. The exception is copied into
// static storage first, so a writer that outlives the wait never reads a dead stack.
#include <stdio.h>

#include "exceptions/exceptions_internal.h"

namespace {
const DWORD kReportWaitMs = 30000;

struct FreshStackRequest {
  FreshStackReport write;
  EXCEPTION_RECORD record;
  CONTEXT context;
  EXCEPTION_POINTERS pointers; // to the two copies above
  LONG n;
  DWORD faultingThreadId;
};

// The one overflow report in progress; filled by the thread that claimed it, read by its writer.
FreshStackRequest pendingRequest;
// 0 free; 1 from the claim until the writer thread has finished. A second overflow meanwhile is
// counted but not reported.
volatile LONG requestClaimed = 0;

void WritePendingReport(void*) {
  pendingRequest.write(&pendingRequest.pointers, pendingRequest.n, pendingRequest.faultingThreadId);
  InterlockedExchange(&requestClaimed, 0);
}
} // namespace

void ThreadTag(DWORD faultingThreadId, char* text) {
  text[0] = '\0';
  if (faultingThreadId != 0 && faultingThreadId != GetCurrentThreadId())
    _snprintf(text, kThreadTagSize, " (thread %lu)", faultingThreadId);
  text[kThreadTagSize - 1] = '\0';
}

bool IsStackOverflow(const EXCEPTION_POINTERS* pointers) {
  return pointers->ExceptionRecord->ExceptionCode == (DWORD)STATUS_STACK_OVERFLOW;
}

void ReportOnFreshStack(FreshStackReport write, EXCEPTION_POINTERS* pointers, LONG n) {
  if (InterlockedCompareExchange(&requestClaimed, 1, 0) != 0) return;
  pendingRequest.write = write;
  pendingRequest.record = *pointers->ExceptionRecord;
  pendingRequest.context = *pointers->ContextRecord;
  pendingRequest.pointers.ExceptionRecord = &pendingRequest.record;
  pendingRequest.pointers.ContextRecord = &pendingRequest.context;
  pendingRequest.n = n;
  pendingRequest.faultingThreadId = GetCurrentThreadId();
  ReporterOutcome outcome = RunOnReporterThreadPolling(WritePendingReport, nullptr, kReportWaitMs);
  if (outcome == kReporterBusy || outcome == kReporterUnavailable)
    InterlockedExchange(&requestClaimed, 0);
}
