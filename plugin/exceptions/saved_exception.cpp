// SavedException: the copy of the last serious first-chance exception that both dump paths attach
// to the minidump. Written from the first-chance handler on any thread, so the copy is claimed
// with one atomic flag instead of a lock: a thread that finds another one copying leaves the copy
// to it, and readers always find the record, context and thread id of one and the same exception.
// From the end-of-process claim on the copy is frozen: the dumps read it for minutes, across
// processes, and a later serious exception on another thread must not change it under them.
#include "exceptions/exceptions_internal.h"

SavedExceptionCopy SavedException;

namespace {
// A copy takes well under a millisecond; a thread stopped in the middle of one is waited for no
// longer than this when the copy is frozen.
const int kFreezeWaitMs = 1000;

// 0 free, 1 while one thread copies into SavedException; taken by compare-exchange, never waited
// for by a saver. Once frozen, the freezing thread holds it for the life of the process.
volatile LONG copyClaimed = 0;
} // namespace

void FreezeSavedException() {
  for (int waited = 0; waited < kFreezeWaitMs; ++waited) {
    if (InterlockedCompareExchange(&copyClaimed, 1, 0) == 0) return;
    Sleep(1);
  }
}

void SaveException(const EXCEPTION_POINTERS* pointers, DWORD threadId) {
  if (InterlockedCompareExchange(&copyClaimed, 1, 0) != 0) return;
  SavedException.record = *pointers->ExceptionRecord;
  SavedException.record.ExceptionRecord = nullptr;
  SavedException.context = *pointers->ContextRecord;
  SavedException.threadId = threadId;
  InterlockedExchange(&SavedException.saved, 1);
  InterlockedExchange(&copyClaimed, 0);
}
