// UnhandledFilter: keeps the exception that no handler took as the one the dump attaches, then
// writes its final block on the faulting thread just before the system ends the process (on the
// reporting thread when that thread's stack has overflowed), under the report guard, and has the
// end report and the dump written while the crash's frames are still on that thread's stack. Stack
// buffers only, no lock of its own; it hands the exception back to the system's default handling.
#include "core/core.h"
#include "exceptions/exceptions_internal.h"
#include "gamecontext/gamecontext.h"
#include "inspect/inspect.h"
#include "shared/log_texts.h"

namespace {
// Set once by start-up before the filter is installed; null in a program that never set them.
UnhandledEndStep writeEndReport = nullptr; // the end report and the dump

UnhandledEndStep watchEnd = nullptr;

ZK_NOINLINE void WriteUnhandledReport(EXCEPTION_POINTERS* pointers, LONG, DWORD faultingThreadId) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  LogExceptionVerdict(pointers);
  char where[kAddressTextSize];
  DescribeAddress((uintptr_t)record->ExceptionAddress, where);
  char thread[kThreadTagSize];
  ThreadTag(faultingThreadId, thread);
  LogLine(ZK_TEXT_UNHANDLED "%08lX em %s%s", record->ExceptionCode, where, thread);
  UnwindStack(pointers->ContextRecord);
  LogMemoryStatus();
  LogGameContext("excecao nao tratada");
}

struct UnhandledReportRequest {
  EXCEPTION_POINTERS* pointers;
  DWORD faultingThreadId;
};

void WriteUnhandledReportGuarded(EXCEPTION_POINTERS* pointers, LONG, DWORD faultingThreadId) {
  UnhandledReportRequest request = {pointers, faultingThreadId};
  RunReportGuarded(
      [](void* argument) {
        const UnhandledReportRequest* report = (const UnhandledReportRequest*)argument;
        WriteUnhandledReport(report->pointers, 0, report->faultingThreadId);
      },
      &request);
}
} // namespace

void SetUnhandledEndSteps(UnhandledEndStep endReport, UnhandledEndStep watch) {
  writeEndReport = endReport;
  watchEnd = watch;
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers) {
  // First, before any report: this is the exception the game ends with, whatever its code.
  SaveEndingException(pointers->ExceptionRecord, pointers->ContextRecord, GetCurrentThreadId());
  LONG code = (LONG)pointers->ExceptionRecord->ExceptionCode;
  if (IsStackOverflow(pointers)) {
    // No room here for the end report and the dump's start: the end hook writes them, on the
    // stack the system's end has unwound.
    ReportOnFreshStack(WriteUnhandledReportGuarded, pointers, 0);
  } else {
    WriteUnhandledReportGuarded(pointers, 0, GetCurrentThreadId());
    if (writeEndReport && !LittleStackLeft()) writeEndReport(code);
  }
  // The system's own way to the end (under Wine a registry read for the debugger) may wait on a
  // heap lock another thread holds for good.
  if (watchEnd) watchEnd(code);
  return EXCEPTION_CONTINUE_SEARCH;
}
