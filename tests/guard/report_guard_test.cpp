// The recovery point around every report: a fault of the report's own code ends that report with
// one line and the thread goes on; faults of other threads and of the game are left alone. Then
// the stand-in game faulting on damaged stacks: the game's own handler resumes each fault, the
// game runs on, and the plug-in's handler runs once per exception.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "core/core.h"
#include "guard/guard.h"
#include "inspect/inspect.h"
#include "unit_log.h"

namespace {
const char kInterrupted[] = "  (relatorio interrompido: excecao 0xC0000005 dentro do relatorio em ";
// The stand-in game's faults lie in generated code, outside every module. (Under load Wine's own
// threads may raise other codes at start-up; those are not the game's faults counted here.)
const char kGameFault[] = "EXCECAO 0xC0000005 em 0x";
const char kAfterStartUp[] = "waitlog \"gancho MessageBoxA\" 20000 ";

uintptr_t UnmappedAddress() {
  void* block = VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  VirtualFree(block, 0, MEM_RELEASE);
  return (uintptr_t)block + 0x40;
}

void InstallGuardHandler() {
  static PVOID handler = AddVectoredExceptionHandler(1, ReportGuardHandler);
  (void)handler;
}

void ReadUnmapped(void* address) {
  LogLine("antes");
  volatile uint64_t value = *(volatile uint64_t*)address;
  LogLine("depois %llu", (unsigned long long)value);
}

void WriteFine(void*) { LogLine("inteiro"); }

struct Nested {
  bool innerCompleted;
  void* address;
};

void OuterReport(void* argument) {
  Nested* nested = (Nested*)argument;
  LogLine("fora");
  nested->innerCompleted = RunReportGuarded(ReadUnmapped, nested->address);
  LogLine("fora continua");
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

TEST(ReportGuard, FaultInsideAReportEndsItWithOneLineAndTheThreadGoesOn) {
  OpenTestLog();
  InstallGuardHandler();
  TakeLogLines();
  EXPECT_FALSE(RunReportGuarded(ReadUnmapped, (void*)UnmappedAddress()));
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "antes");
  // The faulting instruction lies in this test program's own code.
  EXPECT_TRUE(StartsWith(lines[1], std::string(kInterrupted) + "report_guard_tests.exe+0x"))
      << lines[1];
  EXPECT_EQ(lines[1].back(), ')');

  // The thread's recovery point was given back: the next report runs whole.
  EXPECT_TRUE(RunReportGuarded(WriteFine, nullptr));
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{"inteiro"});
}

// A report that runs out of stack: each frame keeps a page in use, so the recursion meets the
// guard page a page at a time, as a report near the end of a game thread's stack would.
__attribute__((noinline)) int UseStack(int depth) {
  volatile char page[4096];
  page[0] = (char)depth;
  if (depth > 1000000) return 0; // never: the stack ends long before
  return UseStack(depth + 1) + page[0];
}

void OverflowingReport(void*) { LogLine("fundo %d", UseStack(0)); }

struct TwoOverflows {
  bool completed[2];
  bool threadLived;
};

DWORD WINAPI OverflowTwice(LPVOID argument) {
  TwoOverflows* result = (TwoOverflows*)argument;
  for (bool& completed : result->completed)
    completed = RunReportGuarded(OverflowingReport, nullptr);
  result->threadLived = true;
  return 0;
}

// Two reports of one thread overflow its stack: the guard catches both, since after the first it
// put the thread's guard page back (without it the second overflow finds no guard page and the
// system ends the thread, or under Wine the whole process, without an exception).
TEST(ReportGuard, TwoOverflowsOnOneThreadAreBothCaught) {
  OpenTestLog();
  InstallGuardHandler();
  TakeLogLines();
  TwoOverflows result = {{true, true}, false};
  HANDLE thread = CreateThread(nullptr, 256 * 1024, OverflowTwice, &result,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_TRUE(result.threadLived);
  EXPECT_FALSE(result.completed[0]);
  EXPECT_FALSE(result.completed[1]);
  std::vector<std::string> lines = TakeLogLines();
  const std::string overflow =
      "  (relatorio interrompido: excecao 0xC00000FD dentro do relatorio em ";
  int caught = 0;
  for (const std::string& line : lines) caught += StartsWith(line, overflow) ? 1 : 0;
  EXPECT_EQ(caught, 2) << testing::PrintToString(lines);
}

TEST(ReportGuard, NestedReportsRecoverTheInnerOneOnly) {
  OpenTestLog();
  InstallGuardHandler();
  TakeLogLines();
  Nested nested = {true, (void*)UnmappedAddress()};
  EXPECT_TRUE(RunReportGuarded(OuterReport, &nested));
  EXPECT_FALSE(nested.innerCompleted);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "fora");
  EXPECT_EQ(lines[1], "antes");
  EXPECT_TRUE(StartsWith(lines[2], kInterrupted)) << lines[2];
  EXPECT_EQ(lines[3], "fora continua");
}

namespace {
HANDLE insideReport = nullptr, leaveReport = nullptr;
volatile LONG resumedByTheGame = 0;

void WaitInsideReport(void*) {
  SetEvent(insideReport);
  WaitForSingleObject(leaveReport, 10000);
}

DWORD WINAPI ReportingThread(LPVOID) {
  RunReportGuarded(WaitInsideReport, nullptr);
  return 0;
}

LONG CALLBACK ResumeTheGamesOwn(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != 0xE0001234) return EXCEPTION_CONTINUE_SEARCH;
  InterlockedIncrement(&resumedByTheGame);
  return EXCEPTION_CONTINUE_EXECUTION;
}
} // namespace

TEST(ReportGuard, ExceptionsOfOtherThreadsGoOnWhileAReportIsGuarded) {
  OpenTestLog();
  InstallGuardHandler();
  PVOID game = AddVectoredExceptionHandler(0, ResumeTheGamesOwn);
  insideReport = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  leaveReport = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE reporter = CreateThread(nullptr, 0, ReportingThread, nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(insideReport, 10000), WAIT_OBJECT_0);
  RaiseException(0xE0001234, 0, 0, nullptr);
  SetEvent(leaveReport);
  WaitForSingleObject(reporter, 10000);
  CloseHandle(reporter);
  RemoveVectoredExceptionHandler(game);
  EXPECT_EQ(resumedByTheGame, 1) << "the game's own exception reached the game's handler";
  for (const std::string& line : TakeLogLines())
    EXPECT_FALSE(StartsWith(line, "  (relatorio")) << line;
}

// The game faults four times on damaged stacks and resumes each fault itself. Without a guard
// the unwinder faulted inside the system's unwind routine on the first two, the handler entered
// itself again for that fault, and so on until the stack overflowed and the game died.
TEST(DamagedStacks, EachFaultIsReportedOnceAndTheGameGoesOn) {
  const char* const kinds[] = {"stale-rbp", "big-frame", "rsp-unreadable", "unmapped-return"};
  std::string game = MakeGameFolder();
  // Faults once the supervisor's start-up lines are written, so that no other thread's line falls
  // inside a report.
  HostRun run = RunHost(game,
                        std::string(kAfterStartUp) +
                            "exc-damaged stale-rbp big-frame rsp-unreadable unmapped-return exit 0",
                        60000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  for (const char* kind : kinds)
    EXPECT_NE(run.output.find(std::string("host: damaged ") + kind + " resumed"), std::string::npos)
        << kind << "\n"
        << run.output;

  std::vector<std::string> lines = ReadLogLines(game);
  std::vector<int> headlines;
  for (int i = 0; i < (int)lines.size(); ++i)
    if (StartsWith(lines[i], kGameFault)) headlines.push_back(i);
  ASSERT_EQ(headlines.size(), 4u) << "one report per fault of the game";
  for (int c = 0; c < 4; ++c) {
    int at = headlines[c];
    const std::string& headline = lines[at];
    SCOPED_TRACE(std::string(kinds[c]) + ": " + headline);
    EXPECT_TRUE(StartsWith(headline, "EXCECAO 0xC0000005 em 0x"));
    EXPECT_NE(headline.find("(n=" + std::to_string(c + 1) + ")"), std::string::npos)
        << "the handler ran once per exception";
    ASSERT_LT(at + 2, (int)lines.size());
    EXPECT_EQ(lines[at + 1], "  acesso LEITURA no endereco 0x0");
    // Either the frames were followed as far as they could be, or the report says it stopped.
    EXPECT_TRUE(StartsWith(lines[at + 2], "    #00 0x") || StartsWith(lines[at + 2], kInterrupted))
        << lines[at + 2];
    // The first three of a kind end with the game context, the fourth with the memory line.
    const char* last = c < 3 ? "  contexto do jogo (na excecao)" : "  memoria: ";
    int end = c + 1 < 4 ? headlines[c + 1] : (int)lines.size();
    bool closed = false;
    for (int i = at + 1; i < end; ++i)
      closed = closed || StartsWith(lines[i], last) || StartsWith(lines[i], kInterrupted);
    EXPECT_TRUE(closed) << "the report ran to its end or said where it stopped";
  }
}

// Creating a thread needs the process heap and, on Windows, the loader lock for every DLL's thread
// attach: the overflow report goes to the reporting thread made at start-up instead, and its
// headline names the thread that overflowed. Wine never calls the unhandled filter for an
// overflow; the host calls it on the overflowing thread as Windows does. The overflowing thread
// has ended when the game then ends with the overflow's code: the dump, written from inside the
// game without the helper, names no thread that is gone, and its line says why.
class LockedOverflow : public testing::TestWithParam<const char*> {};

TEST_P(LockedOverflow, ReportIsWholeWhileTheLockIsHeldAndTheDumpCarriesTheException) {
  std::string game = MakeGameFolder();
  HostRun run = RunHost(
      game, std::string("exc-overflow-locked ") + GetParam() + " end-terminate 0xC00000FD", 60000);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0xC00000FDu) << run.output;
  EXPECT_NE(run.output.find("host: overflow reported while the lock was held"), std::string::npos)
      << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  int headline = FindLine(lines, "EXCECAO 0xC00000FD em zk_host.exe+0x", 0, true);
  ASSERT_GE(headline, 0);
  int context = FindLine(lines, "  contexto do jogo (na excecao)", headline, true);
  EXPECT_GT(context, headline) << "the first-chance report ran to its end";
  int unhandled = FindLine(lines, "EXCECAO NAO TRATADA 0xC00000FD em zk_host.exe+0x", 0, true);
  ASSERT_GT(unhandled, headline) << "the unhandled block follows";
  EXPECT_GT(FindLine(lines, "  contexto do jogo (excecao nao tratada)", unhandled, true),
            unhandled);
  int end = FindLine(lines, "FIM DO PROCESSO: NtTerminateProcess codigo 0xC00000FD", 0, true);
  ASSERT_GT(end, unhandled);
  int dump = FindLine(lines, "minidump gravado: ", end, true);
  ASSERT_GT(dump, end);
  size_t tag = lines[headline].rfind(" (thread ");
  ASSERT_NE(tag, std::string::npos) << lines[headline];
  std::string overflowed = lines[headline].substr(tag + 9, lines[headline].size() - tag - 10);
  const std::string& block = lines[unhandled];
  EXPECT_EQ(block.substr(block.rfind(" (thread ")), " (thread " + overflowed + ")") << block;
  EXPECT_NE(lines[dump].find(", sem excecao associada: a thread " + overflowed + " ja terminou, "),
            std::string::npos)
      << lines[dump];
}

INSTANTIATE_TEST_SUITE_P(Locks, LockedOverflow, testing::Values("heap", "loader"));

namespace {
// Memory that a report found readable is taken away by another thread before the report reads it:
// the report stops with one line, the game's fault goes on to the game's own handler, and the
// handler counts only the game's faults. Adds the reports that stopped to `interrupted`.
void RunToggledTree(int* interrupted) {
  std::string game = MakeGameFolder();
  HostRun run = RunHost(game, std::string(kAfterStartUp) + "exc-toggled-tree 3 exit 0", 60000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_NE(run.output.find("host: toggled tree x3 resumed"), std::string::npos) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  std::vector<int> headlines;
  for (int i = 0; i < (int)lines.size(); ++i)
    if (StartsWith(lines[i], kGameFault)) headlines.push_back(i);
  ASSERT_EQ(headlines.size(), 3u) << "the game's three faults, and none of the report's own";
  for (int c = 0; c < 3; ++c) {
    EXPECT_NE(lines[headlines[c]].find("(n=" + std::to_string(c + 1) + ")"), std::string::npos)
        << lines[headlines[c]];
    int end = c + 1 < 3 ? headlines[c + 1] : (int)lines.size();
    int stops = 0;
    for (int i = headlines[c]; i < end; ++i) stops += StartsWith(lines[i], kInterrupted);
    EXPECT_LE(stops, 1) << "a report stops once";
    *interrupted += stops;
  }
}
} // namespace

// The page flips every few microseconds and the trees read it some thousand times, but only
// while the flipping thread gets a core beside the report: on a loaded two-core machine one run
// can miss it (seen once in a 2-core CI run), so up to five runs are made, each checked whole.
TEST(FaultInsideAReport, MemoryGoneBetweenProbeAndReadEndsTheReportNotTheGame) {
  int interrupted = 0;
  for (int run = 0; run < 5 && interrupted == 0; ++run) {
    RunToggledTree(&interrupted);
    if (HasFailure()) return;
  }
  EXPECT_GE(interrupted, 1) << "no report in five runs met the page gone";
}
