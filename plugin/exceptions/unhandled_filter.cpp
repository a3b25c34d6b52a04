// UnhandledFilter: the final block for an exception that no handler took, written on the faulting
// thread just before the system ends the process (on the reporting thread when that thread's
// stack has overflowed), under the report guard. Stack buffers only, no lock of its own; it keeps
// no state and hands the exception back to the system's default handling.
#include "core/core.h"
#include "exceptions/exceptions_internal.h"
#include "gamecontext/gamecontext.h"
#include "inspect/inspect.h"
#include "shared/log_texts.h"

namespace {
ZK_NOINLINE void WriteUnhandledReport(EXCEPTION_POINTERS* pointers, LONG, DWORD) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  char where[kAddressTextSize];
  DescribeAddress((uintptr_t)record->ExceptionAddress, where);
  LogLine(ZK_TEXT_UNHANDLED "%08lX em %s", record->ExceptionCode, where);
  UnwindStack(pointers->ContextRecord);
  LogMemoryStatus();
  LogGameContext("excecao nao tratada");
}

void WriteUnhandledReportGuarded(EXCEPTION_POINTERS* pointers, LONG, DWORD) {
  RunReportGuarded(
      [](void* argument) { WriteUnhandledReport((EXCEPTION_POINTERS*)argument, 0, 0); },
      pointers);
}
} // namespace

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers) {
  if (IsStackOverflow(pointers))
    ReportOnFreshStack(WriteUnhandledReportGuarded, pointers, 0);
  else
    WriteUnhandledReportGuarded(pointers, 0, GetCurrentThreadId());
  return EXCEPTION_CONTINUE_SEARCH;
}
