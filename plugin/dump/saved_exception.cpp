// SavedException: the copy of the exception that both dump paths attach to the minidump. Written
// from the first-chance handler on any thread, so the copy is claimed with one atomic flag instead
// of a lock: a first-chance copy that finds another one copying leaves the copy to it, and readers
// always find the record, context and thread id of one and the same exception. The exception that
// ends the game (unhandled filter, fail-fast) waits for its turn, bounded, and no first-chance copy
// replaces it afterwards. From the end-of-process claim on the copy is frozen: the dumps read it
// for minutes, across processes, and a later exception on another thread must not change it.
// The freeze also decides, once, whether the copy is why the game ends.
#include "dump/saved_exception.h"

SavedExceptionCopy SavedException;

namespace {
// A copy takes well under a millisecond; a thread stopped in the middle of one is waited for no
// longer than this when the copy is frozen.
const int kFreezeWaitMs = 1000;
// Return addresses of the ending thread looked at for the exception's own frame: our hook's
// frames, the game's handler and the system's dispatch lie above it.
const int kEndingFrames = 62;

// 0 free, 1 while one thread copies into SavedException; taken by compare-exchange, never waited
// for by a first-chance saver. Once frozen, the freezing thread holds it for the life of the
// process.
volatile LONG copyClaimed = 0;
// 1 once the end-of-process claim froze the copy; an ending save then stops waiting at once.
volatile LONG copyFrozen = 0;
// 1 when the freeze found the copy to be why the game ends.
volatile LONG frozenCopyEndsGame = 0;

// Takes the copy's claim, waiting at most kFreezeWaitMs for a copy in progress.
bool ClaimCopyWaiting() {
  for (int waited = 0; waited < kFreezeWaitMs; ++waited) {
    if (InterlockedCompareExchange(&copyClaimed, 1, 0) == 0) return true;
    if (InterlockedCompareExchange(&copyFrozen, 0, 0) != 0) return false;
    Sleep(1);
  }
  return false;
}

void CopyIn(const EXCEPTION_RECORD* record, const CONTEXT* context, DWORD threadId) {
  SavedException.record = *record;
  SavedException.record.ExceptionRecord = nullptr;
  SavedException.context = *context;
  SavedException.threadId = threadId;
  SavedException.savedAtMs = GetTickCount64();
  InterlockedExchange(&SavedException.saved, 1);
}
} // namespace

bool CopyExplainsEnd(const SavedExceptionCopy& copy, DWORD endingThread, ULONGLONG endMs,
                     void* const* frames, int frameCount) {
  if (!copy.saved) return false;
  if (copy.ending || endMs - copy.savedAtMs <= kEndFollowsExceptionMs) return true;
  if (copy.threadId != endingThread) return false;
  for (int i = 0; i < frameCount; ++i)
    if ((DWORD64)(uintptr_t)frames[i] == copy.context.Rip) return true;
  return false;
}

void FreezeSavedException() {
  if (ClaimCopyWaiting()) InterlockedExchange(&copyFrozen, 1);
  void* frames[kEndingFrames];
  int count = RtlCaptureStackBackTrace(0, kEndingFrames, frames, nullptr);
  bool explains =
      CopyExplainsEnd(SavedException, GetCurrentThreadId(), GetTickCount64(), frames, count);
  InterlockedExchange(&frozenCopyEndsGame, explains ? 1 : 0);
}

bool SavedExceptionEndsGame(DWORD code) {
  if (!SavedException.saved || SavedException.record.ExceptionCode != code) return false;
  return SavedException.ending || frozenCopyEndsGame;
}

void SaveException(const EXCEPTION_POINTERS* pointers, DWORD threadId) {
  if (InterlockedCompareExchange(&copyClaimed, 1, 0) != 0) return;
  if (SavedException.ending == 0)
    CopyIn(pointers->ExceptionRecord, pointers->ContextRecord, threadId);
  InterlockedExchange(&copyClaimed, 0);
}

void SaveEndingException(const EXCEPTION_RECORD* record, const CONTEXT* context, DWORD threadId) {
  if (!ClaimCopyWaiting()) return;
  CopyIn(record, context, threadId);
  InterlockedExchange(&SavedException.ending, 1);
  InterlockedExchange(&copyClaimed, 0);
}
