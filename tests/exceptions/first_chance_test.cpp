// The first-chance handler and the unhandled filter inside the test process: the copy of the last
// serious exception after simultaneous faults on several threads, and the reports of a thread
// whose stack overflowed, written from a helper thread while the faulting one waits.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "exceptions/exceptions_internal.h"
#include "hooks/hooks.h"
#include "unit_log.h"

namespace {
const int kRaisers = 8;
const DWORD kSeriousCodes[] = {0x80000003, 0xC000001D, 0xC0000374, 0xC0000409};

struct StackRange {
  DWORD threadId;
  uintptr_t low, high;
};
StackRange stacks[kRaisers];
volatile LONG startRaising = 0;

// Registered after the first-chance handler: resumes the serious codes the raisers throw.
LONG CALLBACK ResumeSerious(EXCEPTION_POINTERS* pointers) {
  for (DWORD code : kSeriousCodes)
    if (pointers->ExceptionRecord->ExceptionCode == code) return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI RaiseSerious(LPVOID parameter) {
  int index = (int)(uintptr_t)parameter;
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  stacks[index] = {GetCurrentThreadId(), (uintptr_t)low, (uintptr_t)high};
  while (!startRaising) Sleep(0);
  for (int round = 0; round < 8; ++round) {
    ULONG_PTR tag[2] = {GetCurrentThreadId(), (ULONG_PTR)round};
    RaiseException(kSeriousCodes[(index + round) % 4], 0, 2, tag);
  }
  return 0;
}

std::string ThreadOf(const std::string& rawLine) {
  size_t open = rawLine.find(" [t"), close = rawLine.find("] ");
  return open == 12 ? rawLine.substr(open + 2, close - open - 2) : "";
}

std::vector<std::string> RawLines() {
  std::string bytes = TakeLogBytes();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  return lines;
}

// Set by the thread the reporting thread starts first, as start-up's supervisor.
HANDLE companionRan = CreateEventA(nullptr, TRUE, FALSE, nullptr);

DWORD WINAPI Companion(LPVOID) {
  SetEvent(companionRan);
  return 0;
}

// The reporting thread that start-up makes, which the overflow reports are handed to.
void StartReporterOnce() {
  static bool started = StartReporterThread(Companion);
  ASSERT_TRUE(started);
}

// A stack overflow as the handlers receive it, from a context captured on this thread.
struct OverflowException {
  EXCEPTION_RECORD record = {};
  CONTEXT context = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  OverflowException() {
    RtlCaptureContext(&context);
    record.ExceptionCode = 0xC00000FD;
    record.ExceptionAddress = (PVOID)context.Rip;
    record.NumberParameters = 2;
  }
};
} // namespace

TEST(FirstChanceHandler, SimultaneousSeriousExceptionsLeaveOneWholeCopy) {
  OpenTestLog();
  InitOriginTableLock();
  AddVectoredExceptionHandler(1, FirstChanceHandler);
  AddVectoredExceptionHandler(0, ResumeSerious);
  HANDLE threads[kRaisers];
  for (int i = 0; i < kRaisers; ++i)
    threads[i] = CreateThread(nullptr, 0, RaiseSerious, (LPVOID)(uintptr_t)i, 0, nullptr);
  Sleep(100);
  InterlockedExchange(&startRaising, 1);
  ASSERT_EQ(WaitForMultipleObjects(kRaisers, threads, TRUE, 120000), WAIT_OBJECT_0);
  for (HANDLE thread : threads) CloseHandle(thread);

  ASSERT_EQ(SavedException.saved, 1);
  EXPECT_EQ(SavedException.record.ExceptionRecord, nullptr);
  EXPECT_EQ(SavedException.record.NumberParameters, 2u);
  // Record, context and thread id all belong to one exception: the tag in the record names the
  // thread, and the saved stack pointer lies in that thread's stack.
  DWORD threadId = SavedException.threadId;
  EXPECT_EQ(SavedException.record.ExceptionInformation[0], (ULONG_PTR)threadId);
  const StackRange* owner = nullptr;
  for (const StackRange& range : stacks)
    if (range.threadId == threadId) owner = &range;
  ASSERT_NE(owner, nullptr) << threadId;
  EXPECT_GE((uintptr_t)SavedException.context.Rsp, owner->low);
  EXPECT_LT((uintptr_t)SavedException.context.Rsp, owner->high);
  bool serious = false;
  for (DWORD code : kSeriousCodes) serious |= SavedException.record.ExceptionCode == code;
  EXPECT_TRUE(serious);
}

TEST(FirstChanceHandler, StackOverflowIsReportedFromAHelperThread) {
  OpenTestLog();
  InitOriginTableLock();
  StartReporterOnce();
  OverflowException overflow;
  TakeLogBytes();
  EXPECT_EQ(FirstChanceHandler(&overflow.pointers), EXCEPTION_CONTINUE_SEARCH);
  std::vector<std::string> lines = RawLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("] EXCECAO 0xC00000FD em "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(n=1)"), std::string::npos) << lines[0];
  std::string writer = ThreadOf(lines[0]);
  EXPECT_NE(writer, "t" + std::to_string(GetCurrentThreadId())) << "written on another thread";
  // The line's tag names the writer, so the headline names the thread that overflowed.
  std::string tag = " (thread " + std::to_string(GetCurrentThreadId()) + ")";
  EXPECT_EQ(lines[0].substr(lines[0].size() - tag.size()), tag) << lines[0];
  EXPECT_NE(lines.back().find("  contexto do jogo (na excecao)"), std::string::npos)
      << lines.back();
  // The copy for the dumps names the thread that overflowed, not the writer.
  EXPECT_EQ(SavedException.threadId, GetCurrentThreadId());
  EXPECT_EQ(SavedException.record.ExceptionCode, 0xC00000FDu);
  EXPECT_EQ(SavedException.context.Rip, overflow.context.Rip);
}

// Start-up hands the reporting thread its supervisor to start: it runs, and jobs are still
// served.
TEST(ReporterThread, StartsItsCompanionFirstAndStillServesJobs) {
  StartReporterOnce();
  ASSERT_EQ(WaitForSingleObject(companionRan, 10000), WAIT_OBJECT_0);
  DWORD jobThread = 0;
  GuardedReport recordThread = [](void* argument) { *(DWORD*)argument = GetCurrentThreadId(); };
  EXPECT_EQ(RunOnReporterThread(recordThread, &jobThread, 10000), kJobDone);
  EXPECT_NE(jobThread, 0u);
  EXPECT_NE(jobThread, GetCurrentThreadId());
}

TEST(UnhandledFilter, StackOverflowBlockIsWrittenFromAHelperThread) {
  OpenTestLog();
  StartReporterOnce();
  OverflowException overflow;
  TakeLogBytes();
  EXPECT_EQ(UnhandledFilter(&overflow.pointers), EXCEPTION_CONTINUE_SEARCH);
  std::vector<std::string> lines = RawLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("] RESUMO: estouro de pilha em "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] EXCECAO NAO TRATADA 0xC00000FD em "), std::string::npos) << lines[1];
  EXPECT_NE(ThreadOf(lines[1]), "t" + std::to_string(GetCurrentThreadId()));
  std::string tag = " (thread " + std::to_string(GetCurrentThreadId()) + ")";
  EXPECT_EQ(lines[1].substr(lines[1].size() - tag.size()), tag) << lines[1];
  EXPECT_NE(lines.back().find("  contexto do jogo (excecao nao tratada)"), std::string::npos);
  // The dumps attach the overflow of this thread, not the writer's.
  EXPECT_EQ(SavedException.threadId, GetCurrentThreadId());
  EXPECT_EQ(SavedException.record.ExceptionCode, 0xC00000FDu);
  EXPECT_EQ(SavedException.context.Rip, overflow.context.Rip);
}

// The exception that ends the game is what the dumps attach, whatever its code and whatever the
// first-chance handler saved before; later first-chance copies no longer replace it. The filter
// writes the end report itself, while the crash's frames are still on this stack. One code per
// process: the first unhandled exception claims the end of the process.
class UnhandledFilterCode : public testing::TestWithParam<DWORD> {};

TEST_P(UnhandledFilterCode, ItsExceptionWinsOverEveryFirstChanceCopy) {
  OpenTestLog();
  InitOriginTableLock();
  AddVectoredExceptionHandler(1, FirstChanceHandler);
  AddVectoredExceptionHandler(0, ResumeSerious);
  RaiseException(0xC000001D, 0, 0, nullptr);
  ASSERT_EQ(SavedException.record.ExceptionCode, 0xC000001Du);

  SetUnhandledEndSteps(EndAfterUnhandledException, WatchUnhandledEnd); // as start-up does
  DWORD code = GetParam();
  OverflowException unhandled;
  unhandled.record.ExceptionCode = code;
  TakeLogLines();
  EXPECT_EQ(UnhandledFilter(&unhandled.pointers), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_EQ(SavedException.record.ExceptionCode, code);
  EXPECT_EQ(SavedException.context.Rip, unhandled.context.Rip);
  EXPECT_EQ(SavedException.threadId, GetCurrentThreadId());
  std::vector<std::string> lines = TakeLogLines();
  char end[80];
  snprintf(end, sizeof end, "FIM DO PROCESSO: NtTerminateProcess codigo 0x%08lX (%ld)",
           (unsigned long)code, (long)code);
  size_t report = lines.size(), ending = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("EXCECAO NAO TRATADA ", 0) == 0 && report == lines.size()) report = i;
    if (lines[i] == end) ending = i;
  }
  ASSERT_LT(report, lines.size()) << "no unhandled report";
  EXPECT_LT(ending, lines.size()) << "no end report";
  EXPECT_GT(ending, report) << "the end report comes after the unhandled report";
  RaiseException(0xC0000409, 0, 0, nullptr); // a serious first-chance exception after it
  EXPECT_EQ(SavedException.record.ExceptionCode, code) << "replaced by a first-chance copy";
}

INSTANTIATE_TEST_SUITE_P(CppAndCustom, UnhandledFilterCode,
                         testing::Values(0xE06D7363u, 0xE0001234u));

// Past 25 of a kind the log falls silent, but the copy for the dumps still follows every serious
// exception: the crash that ends the game may be the thirtieth of its kind.
TEST(FirstChanceHandler, SeriousExceptionsPastTheLogLimitAreStillSaved) {
  OpenTestLog();
  InitOriginTableLock();
  AddVectoredExceptionHandler(1, FirstChanceHandler);
  AddVectoredExceptionHandler(0, ResumeSerious);
  for (ULONG_PTR round = 1; round <= 30; ++round) {
    ULONG_PTR tag[2] = {GetCurrentThreadId(), round};
    RaiseException(0x80000003, 0, 2, tag);
    ASSERT_EQ(SavedException.record.ExceptionInformation[1], round);
  }
  TakeLogBytes();
  ULONG_PTR tag[2] = {GetCurrentThreadId(), 31};
  RaiseException(0x80000003, 0, 2, tag);
  EXPECT_EQ(SavedException.record.ExceptionInformation[1], 31u);
  EXPECT_TRUE(RawLines().empty()) << "the 31st breakpoint is not written";
}

TEST(UnhandledFilter, OtherExceptionsAreWrittenOnTheFaultingThread) {
  OpenTestLog();
  OverflowException fault;
  fault.record.ExceptionCode = 0xC0000005;
  TakeLogBytes();
  EXPECT_EQ(UnhandledFilter(&fault.pointers), EXCEPTION_CONTINUE_SEARCH);
  std::vector<std::string> lines = RawLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(ThreadOf(lines[0]), "t" + std::to_string(GetCurrentThreadId()));
}
