// FirstChanceHandler: sees every exception of the game before any frame handler, sorts it into a
// kind, counts it, keeps a copy of every serious one for the dump (whatever its count: a copy is
// cheap, and the crash that ends the game may come after the log fell silent) and writes a report
// that shrinks with the count. Runs on the faulting thread,
// possibly on several at once (a stack overflow's report alone runs on the reporting thread): no
// heap, no lock of its own (only the log's, one line at a time), every count atomic, each report
// under the report guard, and the game's exception always goes on unchanged; only a fault of a
// report of ours is resumed, at its guard's exit.
#include "core/core.h"
#include "exceptions/exceptions_internal.h"
#include "gamecontext/gamecontext.h"
#include "inspect/inspect.h"
#include "shared/exception_kinds.h"
#include "shared/log_texts.h"

namespace {
// Thread naming for debuggers, and debug output text (narrow and wide), and Ctrl+Break: noise.
const DWORD kIgnoredCodes[] = {0x406D1388, 0x40010006, 0x40010008, 0x4001000A};

const LONG kMaxReportedPerKind = 25;
const LONG kMaxDetailedPerKind = 3;

// Exceptions seen per kind since start; incremented atomically, never reset.
volatile LONG kindCounts[kKindCount];

bool IsIgnored(DWORD code) {
  for (DWORD ignored : kIgnoredCodes)
    if (code == ignored) return true;
  return false;
}

const char* AccessWord(ULONG_PTR access) {
  if (access == 0) return "LEITURA";
  if (access == 1) return "ESCRITA";
  return "EXECUCAO";
}

// Everything a counted exception writes, from the headline on. Kept out of the handler's own
// frame, so that a thread whose stack overflowed needs little stack before handing it over.
ZK_NOINLINE void WriteExceptionReport(EXCEPTION_POINTERS* pointers, LONG n,
                                      DWORD faultingThreadId) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  ExceptionKind kind = KindOfCode(record->ExceptionCode);
  char where[kAddressTextSize];
  DescribeAddress((uintptr_t)record->ExceptionAddress, where);
  char thread[kThreadTagSize];
  ThreadTag(faultingThreadId, thread);
  LogLine(ZK_TEXT_EXCEPTION "%08lX em %s (n=%ld)%s%s", record->ExceptionCode, where, n,
          (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) ? " NAO-CONTINUAVEL" : "", thread);
  if (kind == kAccessViolation && record->NumberParameters > 1)
    LogLine(ZK_TEXT_ACCESS "%s no endereco 0x%llX", AccessWord(record->ExceptionInformation[0]),
            (unsigned long long)record->ExceptionInformation[1]);
  if (kind == kOtherException) return;

  UnwindStack(pointers->ContextRecord);
  LogMemoryStatus();
  if (n <= kMaxDetailedPerKind) {
    LogRegisterReport(pointers);
    LogGameContext("na excecao");
  }
}

struct ExceptionReportRequest {
  EXCEPTION_POINTERS* pointers;
  LONG n;
  DWORD faultingThreadId;
};

// The report under the guard of the thread that writes it (the reporter thread for an overflow).
void WriteExceptionReportGuarded(EXCEPTION_POINTERS* pointers, LONG n, DWORD faultingThreadId) {
  ExceptionReportRequest request = {pointers, n, faultingThreadId};
  RunReportGuarded(
      [](void* argument) {
        const ExceptionReportRequest* report = (const ExceptionReportRequest*)argument;
        WriteExceptionReport(report->pointers, report->n, report->faultingThreadId);
      },
      &request);
}
} // namespace

LONG CountOneMore(volatile LONG* counter) {
  LONG n = InterlockedIncrement(counter);
  if (n > 0) return n;
  // It went past LONG_MAX: put it back for every thread that saw the wrap.
  InterlockedExchange(counter, LONG_MAX);
  return LONG_MAX;
}

LONG CALLBACK FirstChanceHandler(EXCEPTION_POINTERS* pointers) {
  // First, before this handler uses any stack of its own: a report needs more than a thread near
  // the end of its stack has, and overflowing there would end the thread the game would save.
  bool littleStack = LittleStackLeft();
  // A fault of our own report code goes back to the guard it came from: not counted, not the
  // game's.
  if (ReportGuardHandler(pointers) == EXCEPTION_CONTINUE_EXECUTION)
    return EXCEPTION_CONTINUE_EXECUTION;
  DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (IsIgnored(code)) return EXCEPTION_CONTINUE_SEARCH;

  ExceptionKind kind = KindOfCode(code);
  LONG n = CountOneMore(&kindCounts[kind]);
  if (kind == kCppException) {
    DecodeCppException(pointers, n);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (kind != kOtherException) SaveException(pointers, GetCurrentThreadId());
  if (n > kMaxReportedPerKind) return EXCEPTION_CONTINUE_SEARCH;
  if (kind == kStackOverflow || littleStack)
    ReportOnFreshStack(WriteExceptionReportGuarded, pointers, n);
  else WriteExceptionReportGuarded(pointers, n, GetCurrentThreadId());
  return EXCEPTION_CONTINUE_SEARCH;
}
