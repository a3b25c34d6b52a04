// SavedException: a whole copy of one exception (record, context, thread id), nested-record
// pointer cleared, also when several threads save at the same moment.
#include <gtest/gtest.h>

#include <windows.h>

#include "exceptions/exceptions_internal.h"
#include "dump/saved_exception.h"

namespace {
// Every field that identifies the exception carries the saving thread's own tag.
void FillTagged(EXCEPTION_RECORD* record, CONTEXT* context, DWORD64 tag, EXCEPTION_RECORD* nested) {
  ZeroMemory(record, sizeof *record);
  ZeroMemory(context, sizeof *context);
  record->ExceptionCode = 0xC0000005;
  record->ExceptionRecord = nested;
  record->ExceptionAddress = (PVOID)(uintptr_t)tag;
  record->NumberParameters = 2;
  record->ExceptionInformation[0] = 1;
  record->ExceptionInformation[1] = tag;
  context->Rax = context->Rbx = context->Rip = context->R15 = tag;
}

bool SavedCopyIsWhole(DWORD64* tag) {
  *tag = SavedException.record.ExceptionInformation[1];
  return SavedException.saved == 1 && SavedException.record.ExceptionRecord == nullptr &&
         (DWORD64)(uintptr_t)SavedException.record.ExceptionAddress == *tag &&
         SavedException.context.Rax == *tag && SavedException.context.Rbx == *tag &&
         SavedException.context.Rip == *tag && SavedException.context.R15 == *tag &&
         SavedException.threadId == (DWORD)(*tag >> 32);
}

// Rounds of simultaneous saves: every thread saves once per round, released together.
const int kSavers = 8;
const LONG kRounds = 100;
volatile LONG round = 0;
volatile LONG savedThisRound = 0;

DWORD WINAPI SaveOncePerRound(LPVOID) {
  EXCEPTION_RECORD nested = {};
  EXCEPTION_RECORD record;
  CONTEXT context;
  for (LONG seen = 0; seen < kRounds;) {
    LONG current = round;
    if (current == seen) {
      YieldProcessor();
      continue;
    }
    seen = current;
    FillTagged(&record, &context, ((DWORD64)GetCurrentThreadId() << 32) | (DWORD)seen, &nested);
    EXCEPTION_POINTERS pointers = {&record, &context};
    SaveException(&pointers, GetCurrentThreadId());
    InterlockedIncrement(&savedThisRound);
  }
  return 0;
}
} // namespace

TEST(SavedException, EmptyUntilTheFirstSave) {
  EXPECT_EQ(SavedException.saved, 0);
  EXPECT_EQ(SavedException.threadId, 0u);
}

TEST(SavedException, CopiesOneExceptionWithTheNestedPointerCleared) {
  EXCEPTION_RECORD nested = {};
  EXCEPTION_RECORD record;
  CONTEXT context;
  DWORD64 tag = ((DWORD64)GetCurrentThreadId() << 32) | 7;
  FillTagged(&record, &context, tag, &nested);
  EXCEPTION_POINTERS pointers = {&record, &context};
  SaveException(&pointers, GetCurrentThreadId());
  DWORD64 saved = 0;
  EXPECT_TRUE(SavedCopyIsWhole(&saved));
  EXPECT_EQ(saved, tag);
  EXPECT_EQ(SavedException.record.ExceptionCode, 0xC0000005u);
  EXPECT_EQ(SavedException.record.NumberParameters, 2u);
  EXPECT_EQ(record.ExceptionRecord, &nested) << "the caller's record is left as it was";
}

TEST(SavedException, SimultaneousSavesLeaveOneWholeException) {
  HANDLE threads[kSavers];
  for (HANDLE& thread : threads)
    thread = CreateThread(nullptr, 0, SaveOncePerRound, nullptr, 0, nullptr);
  int mixed = 0;
  for (LONG r = 1; r <= kRounds; ++r) {
    InterlockedExchange(&savedThisRound, 0);
    InterlockedExchange(&round, r);
    DWORD start = GetTickCount();
    while (savedThisRound < kSavers && GetTickCount() - start < 10000) Sleep(0);
    ASSERT_EQ(savedThisRound, kSavers) << "round " << r;
    DWORD64 tag = 0;
    if (!SavedCopyIsWhole(&tag) || (LONG)(DWORD)tag != r) ++mixed;
  }
  EXPECT_EQ(mixed, 0);
  ASSERT_EQ(WaitForMultipleObjects(kSavers, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (HANDLE thread : threads) CloseHandle(thread);
}

// Once the end report is claimed the dumps read the copy for minutes: later serious exceptions on
// other threads leave it as it was. (Declared last here: the freeze lasts for ever.)
TEST(SavedException, FrozenCopyHoldsStillWhileOtherThreadsSave) {
  EXCEPTION_RECORD record;
  CONTEXT context;
  DWORD64 frozenTag = ((DWORD64)GetCurrentThreadId() << 32) | 0xF00D;
  FillTagged(&record, &context, frozenTag, nullptr);
  EXCEPTION_POINTERS pointers = {&record, &context};
  SaveException(&pointers, GetCurrentThreadId());
  FreezeSavedException();

  InterlockedExchange(&round, 0);
  HANDLE threads[kSavers];
  for (HANDLE& thread : threads)
    thread = CreateThread(nullptr, 0, SaveOncePerRound, nullptr, 0, nullptr);
  for (LONG r = 1; r <= kRounds; ++r) InterlockedExchange(&round, r);
  ASSERT_EQ(WaitForMultipleObjects(kSavers, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (HANDLE thread : threads) CloseHandle(thread);
  DWORD64 tag = 0;
  EXPECT_TRUE(SavedCopyIsWhole(&tag));
  EXPECT_EQ(tag, frozenTag);
}

// After 2^31 exceptions of one kind the count stays at its largest value: "past 25" stays
// silent instead of turning negative and writing full reports again.
TEST(Counters, KindCountStopsAtItsLargestValue) {
  volatile LONG counter = LONG_MAX - 1;
  EXPECT_EQ(CountOneMore(&counter), LONG_MAX);
  EXPECT_EQ(CountOneMore(&counter), LONG_MAX);
  EXPECT_EQ(CountOneMore(&counter), LONG_MAX);
  EXPECT_EQ(counter, LONG_MAX);
}

// A throw type's count past 2^31 keeps the sampling: one throw in every 32 is still looked at.
TEST(Counters, ThrowTypeCountKeepsSamplingOneInThirtyTwo) {
  LONG count = LONG_MAX - 40;
  int sampled = 0;
  for (int i = 0; i < 32 * 4; ++i) {
    count = NextThrowTypeCount(count);
    ASSERT_GT(count, 200);
    if (count % 32 == 0) ++sampled;
  }
  EXPECT_EQ(sampled, 4);
}

// The exception that ends the game (unhandled, fail-fast) goes in whole and stays: first-chance
// copies after it leave it alone; only the end-of-process freeze stops it going in.
TEST(SavedException, EndingExceptionIsNotReplacedByFirstChanceCopies) {
  EXCEPTION_RECORD nested = {};
  EXCEPTION_RECORD record;
  CONTEXT context;
  FillTagged(&record, &context, ((DWORD64)GetCurrentThreadId() << 32) | 1, &nested);
  EXCEPTION_POINTERS pointers = {&record, &context};
  SaveException(&pointers, GetCurrentThreadId());
  FillTagged(&record, &context, ((DWORD64)GetCurrentThreadId() << 32) | 2, &nested);
  SaveEndingException(&record, &context, GetCurrentThreadId());
  FillTagged(&record, &context, ((DWORD64)GetCurrentThreadId() << 32) | 3, &nested);
  SaveException(&pointers, GetCurrentThreadId());
  DWORD64 tag = 0;
  EXPECT_TRUE(SavedCopyIsWhole(&tag));
  EXPECT_EQ((DWORD)tag, 2u);

  FreezeSavedException();
  FillTagged(&record, &context, ((DWORD64)GetCurrentThreadId() << 32) | 4, &nested);
  SaveEndingException(&record, &context, GetCurrentThreadId());
  EXPECT_TRUE(SavedCopyIsWhole(&tag));
  EXPECT_EQ((DWORD)tag, 2u);
}

// Which saved exception is why the game ends: the ending one always; a first-chance one when the
// end follows it at once, or when the ending thread is still inside its dispatch (a crash box of
// the game); not a fault the game handled and ran on from seconds before.
TEST(SavedException, ExplainsTheEndOnlyWhenTheEndFollowsIt) {
  const DWORD kRaiser = 7, kOther = 8;
  const ULONGLONG kRaisedAt = 100000;
  const DWORD64 kFaultRip = 0x140001234;
  void* onStack[] = {(void*)0x7FF800001000, (void*)(uintptr_t)kFaultRip, (void*)0x140005000};
  void* elsewhere[] = {(void*)0x7FF800001000, (void*)0x140005000};
  struct Row {
    const char* name;
    LONG saved, ending;
    DWORD endingThread;
    ULONGLONG endAfterMs;
    bool faultOnStack;
    bool expected;
  };
  const Row kRows[] = {
      {"nothing saved", 0, 0, kRaiser, 0, true, false},
      {"the exception that ends the game, long after, elsewhere", 1, 1, kOther, 600000, false,
       true},
      {"ended at once by the raising thread", 1, 0, kRaiser, 20, false, true},
      {"ended at once by another thread", 1, 0, kOther, 3000, false, true},
      {"ended at the limit", 1, 0, kRaiser, kEndFollowsExceptionMs, false, true},
      {"handled, the game ran on, then ended", 1, 0, kRaiser, kEndFollowsExceptionMs + 1, false,
       false},
      {"held in the game's crash box, then ended", 1, 0, kRaiser, 60000, true, true},
      {"another thread ends while the raiser's box is up", 1, 0, kOther, 60000, true, false},
  };
  for (const Row& row : kRows) {
    SavedExceptionCopy copy = {};
    copy.saved = row.saved;
    copy.ending = row.ending;
    copy.threadId = kRaiser;
    copy.savedAtMs = kRaisedAt;
    copy.context.Rip = kFaultRip;
    void* const* frames = row.faultOnStack ? onStack : elsewhere;
    int count = row.faultOnStack ? 3 : 2;
    EXPECT_EQ(CopyExplainsEnd(copy, row.endingThread, kRaisedAt + row.endAfterMs, frames, count),
              row.expected)
        << row.name;
  }
}
