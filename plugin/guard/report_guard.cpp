// The recovery point every report runs under: a fault raised by the plug-in's own report code
// stops that report with one line and never reaches the game nor re-enters reporting.
// Called by every report (first-chance, unhandled, end of process, GPU, hang watch) on any thread.
//
// How: RunReportGuarded captures its own context with RtlCaptureContext into a record on its
// stack and registers that record in a fixed table keyed by thread id. When ReportGuardHandler,
// the first thing the first-chance handler does, sees a fault on a thread with a record, it copies
// the captured context over the faulting one and returns EXCEPTION_CONTINUE_EXECUTION: the system
// resumes the thread inside RunReportGuarded as if the capture had returned a second time, and the
// report's frames below are simply abandoned. Chosen over the alternatives because it needs no
// heap and no lock and builds with MSVC and MinGW alike: __try exists only in MSVC; longjmp out of
// a vectored handler unwinds through the system's dispatcher frames; compiler thread-locals are
// emulated with malloc by MinGW, and TlsSetValue allocates for the slots past the first 64.
// The guarded code must hold no lock at a point where it can fault: an abandoned frame never
// releases what it held (the log's lock is held only around one WriteFile of our own buffer).
#include "core/core.h"
#include "guard/guard.h"
#include "inspect/inspect.h"

namespace {
// Threads reporting at the same moment; a game has far fewer. A thread that finds the table full
// reports unguarded, as it would have without the guard.
const int kGuardSlots = 128;

struct GuardRecord {
  CONTEXT resume;        // where the thread goes on after a fault: inside RunReportGuarded
  volatile LONG faulted; // 0 while the report runs; 1 once the handler redirected a fault
  DWORD code;            // the fault's code and address, for the interrupted line
  uintptr_t address;
  GuardRecord* outer; // the same thread's enclosing guard, or null
};

struct GuardSlot {
  volatile LONG threadId;       // 0 free; else the owner, which alone reads and writes `record`
  GuardRecord* volatile record; // the owner's innermost guard
};

// Slots claimed by compare-exchange of the thread id, released by their owner.
GuardSlot guardSlots[kGuardSlots];
// Threads inside a guard right now: while it is 0 the handler costs one read.
volatile LONG armedThreads = 0;

GuardSlot* OwnSlot(LONG threadId) {
  for (GuardSlot& slot : guardSlots)
    if (slot.threadId == threadId) return &slot;
  return nullptr;
}

GuardSlot* ClaimSlot(LONG threadId) {
  for (GuardSlot& slot : guardSlots)
    if (InterlockedCompareExchange(&slot.threadId, threadId, 0) == 0) return &slot;
  return nullptr;
}

// Faults and errors interrupt a report; informational codes (debug output, thread naming) are
// raised on purpose and handled by whoever raised them.
bool IsFault(DWORD code) { return (code & 0x80000000u) != 0; }
} // namespace

bool RunReportGuarded(GuardedReport report, void* argument) {
  LONG threadId = (LONG)GetCurrentThreadId();
  GuardSlot* slot = OwnSlot(threadId);
  bool claimed = false;
  if (!slot) {
    slot = ClaimSlot(threadId);
    if (!slot) {
      report(argument);
      return true;
    }
    claimed = true;
    InterlockedIncrement(&armedThreads);
  }

  GuardRecord record;
  record.faulted = 0;
  record.outer = slot->record;
  RtlCaptureContext(&record.resume);
  // A fault inside the report resumes here with `faulted` set: only memory written through
  // volatile is trusted past this point.
  if (record.faulted == 0) {
    slot->record = &record;
    report(argument);
  }
  slot->record = record.outer;
  if (claimed) {
    InterlockedDecrement(&armedThreads);
    InterlockedExchange(&slot->threadId, 0);
  }
  if (record.faulted == 0) return true;

  // Back at the guard's frame the stack is free again; without its guard page the thread's next
  // overflow would end it without an exception.
  if (record.code == (DWORD)STATUS_STACK_OVERFLOW) RestoreStackGuard();
  char where[kAddressTextSize];
  DescribeAddress(record.address, where);
  LogLine("  (relatorio interrompido: excecao 0x%08lX dentro do relatorio em %s)",
          (unsigned long)record.code, where);
  return false;
}

LONG CALLBACK ReportGuardHandler(EXCEPTION_POINTERS* pointers) {
  if (armedThreads == 0) return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD* fault = pointers->ExceptionRecord;
  if (!IsFault(fault->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  GuardSlot* slot = OwnSlot((LONG)GetCurrentThreadId());
  GuardRecord* record = slot ? slot->record : nullptr;
  if (!record) return EXCEPTION_CONTINUE_SEARCH;
  record->code = fault->ExceptionCode;
  record->address = (uintptr_t)fault->ExceptionAddress;
  record->faulted = 1;
  *pointers->ContextRecord = record->resume;
  return EXCEPTION_CONTINUE_EXECUTION;
}
