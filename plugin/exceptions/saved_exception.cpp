// SavedException: the copy of the last serious first-chance exception that both dump paths attach
// to the minidump. Written from the first-chance handler on any thread, so the copy is claimed
// with one atomic flag instead of a lock: a thread that finds another one copying leaves the copy
// to it, and readers always find the record, context and thread id of one and the same exception.
#include "exceptions/exceptions_internal.h"

SavedExceptionCopy SavedException;

namespace {
// 0 free, 1 while one thread copies into SavedException; taken by compare-exchange, never waited for.
volatile LONG copyClaimed = 0;
} // namespace

void SaveException(const EXCEPTION_POINTERS* pointers, DWORD threadId) {
  if (InterlockedCompareExchange(&copyClaimed, 1, 0) != 0) return;
  SavedException.record = *pointers->ExceptionRecord;
  SavedException.record.ExceptionRecord = nullptr;
  SavedException.context = *pointers->ContextRecord;
  SavedException.threadId = threadId;
  InterlockedExchange(&SavedException.saved, 1);
  InterlockedExchange(&copyClaimed, 0);
}
