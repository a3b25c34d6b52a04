// The stand-in game ending in every way the hooks watch, with the plug-in, the helper and (where
// a case needs it) a scripted dbghelp.dll in its folder; checked on the log, files and exit code.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "hooks/hook_engine.h"
#include "unit_log.h"

namespace {
// Every run first waits until the supervisor has put the hooks in.
const std::string kHooked = "waitlog \"gancho MessageBoxA\" 20000 ";
const unsigned kRunLimitMs = 120000;

typedef std::vector<std::string> Lines;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

int CountDumps(const std::string& folder) {
  int count = 0;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*.dmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do ++count;
  while (FindNextFileA(search, &found));
  FindClose(search);
  return count;
}

// Finds each prefix after the one before it; returns the index of the last, or -1 naming the
// first prefix that did not follow.
int ExpectInOrder(const Lines& lines, const std::vector<std::string>& prefixes, int from = 0) {
  int at = from;
  for (const std::string& prefix : prefixes) {
    int found = FindLine(lines, prefix, at, true);
    if (found < 0) {
      ADD_FAILURE() << "no line starting \"" << prefix << "\" after line " << at;
      return -1;
    }
    at = found + 1;
  }
  return at - 1;
}

// The end report's lines up to the game context: headline, caller stack with frame 0 in the
// plug-in's hook, memory, context.
int ExpectEndReport(const Lines& lines, const std::string& headline) {
  int head = FindLine(lines, headline);
  EXPECT_GE(head, 0) << headline;
  if (head < 0) return -1;
  EXPECT_EQ(CountLines(lines, "FIM DO PROCESSO:", true), 1);
  EXPECT_EQ(lines[head + 1], "  pilha (quem encerrou):");
  EXPECT_TRUE(StartsWith(lines[head + 2], "    #00 ZK_CrashLog.asi+")) << lines[head + 2];
  return ExpectInOrder(lines, {"  memoria: ", "  contexto do jogo (no fim)"}, head + 2);
}

struct ExitRow {
  const char* code;
  unsigned long exitCode;
  const char* headline;
};

void PrintTo(const ExitRow& row, std::ostream* out) { *out << "exit " << row.code; }

class OrdinaryExit : public testing::TestWithParam<ExitRow> {};

TEST_P(OrdinaryExit, ReportsWithoutModuleListOrDump) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  HostRun run = RunHost(folder, kHooked + "exit " + GetParam().code, kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, GetParam().exitCode);
  Lines lines = ReadLogLines(folder);
  int context = ExpectEndReport(lines, GetParam().headline);
  ASSERT_GE(context, 0);
  EXPECT_EQ(FindLine(lines, "-- modulos carregados (no fim) --"), -1);
  EXPECT_EQ(FindLine(lines, "minidump", context, true), -1);
  EXPECT_EQ(CountDumps(folder), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, OrdinaryExit,
    testing::Values(ExitRow{"0", 0, "FIM DO PROCESSO: NtTerminateProcess codigo 0x00000000 (0)"},
                    ExitRow{"3", 3, "FIM DO PROCESSO: NtTerminateProcess codigo 0x00000003 (3)"},
                    ExitRow{"0x7FFFFFFF", 0x7FFFFFFF,
                            "FIM DO PROCESSO: NtTerminateProcess codigo 0x7FFFFFFF (2147483647)"}));

// The line the install writes for `name`, derived from the first bytes of the function as this
// process finds them (the host maps the same system modules): the 14-byte way when the prologue
// table covers 14 bytes, else the 5-byte way, else the table's own refusal line. So the test holds
// for Windows' prologues as well as Wine's, whichever form each takes.
std::string ExpectedHookLine(const char* module, const char* name) {
  void* function = (void*)GetProcAddress(GetModuleHandleA(module), name);
  if (!function) return "";
  std::string hooked = std::string("gancho ") + name + " OK";
  if (MeasurePrologue(function, name, kAbsoluteJumpSize, true)) return hooked;
  unsigned n = MeasurePrologue(function, name, kRelativeJumpSize, true);
  if (n) return hooked + " (salto curto, " + std::to_string(n) + " bytes)";
  size_t mark = LogMark();
  MeasurePrologue(function, name, kRelativeJumpSize, false);
  Lines refusal = LogLinesSince(mark);
  return refusal.size() == 1 ? refusal[0] : "";
}

TEST(ProcessEndHooks, EachHookLineFollowsFromTheTargetsFirstBytes) {
  LoadLibraryA("user32.dll");
  std::vector<std::string> expected = {"gancho NtTerminateProcess OK"};
  for (const char* name : {"RaiseFailFastException"})
    expected.push_back(ExpectedHookLine("kernelbase.dll", name));
  for (const char* name : {"MessageBoxW", "MessageBoxA"})
    expected.push_back(ExpectedHookLine("user32.dll", name));
  for (const std::string& line : expected) ASSERT_FALSE(line.empty());

  std::string folder = MakeGameFolder();
  HostRun run = RunHost(folder, kHooked + "exit 0", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  Lines lines = ReadLogLines(folder);
  int last = FindLine(lines, "minidump: pronto", 0, true);
  ASSERT_GE(last, 0);
  for (const std::string& line : expected) {
    int found = FindLine(lines, line, last + 1);
    EXPECT_GT(found, last) << "no line \"" << line << "\" after line " << last;
    if (found > last) last = found;
  }
  EXPECT_EQ(CountLines(lines, "gancho ", true), 4);
  // Under Wine RaiseFailFastException opens with the hot-patch filler 48 8D A4 24 00 00 00 00
  // and a sub rsp (12 movable bytes) before a rip-relative test, and each message box gives 9
  // bytes before an lea: all three go the 5-byte way there. Windows' prologues are measured the
  // same way from their own bytes.
}

TEST(ProcessEndHooks, StubThatIsNotTheUsualOneIsLeftAloneAndShown) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "zk_stubpatch.dll");
  HostRun run = RunHost(folder, "pre zk_stubpatch.dll " + kHooked + "exit 4", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 4u);
  Lines lines = ReadLogLines(folder);
  const std::string prefix = "gancho NtTerminateProcess: prologo nao reconhecido (49 89 CA B8 ";
  int line = FindLine(lines, prefix, 0, true);
  ASSERT_GE(line, 0);
  // Sixteen bytes: "(" then 16 two-digit groups separated by blanks, then ")".
  std::string bytes = lines[line].substr(lines[line].find('(') + 1);
  EXPECT_EQ(bytes.size(), 16u * 3);
  EXPECT_EQ(bytes.back(), ')');
  EXPECT_EQ(FindLine(lines, "gancho NtTerminateProcess OK"), -1);
  EXPECT_EQ(FindLine(lines, "FIM DO PROCESSO:", 0, true), -1);
}

TEST(ProcessEnd, UnhandledAccessViolationIsReportedAndDumpedThroughTheHelper) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  HostRun run = RunHost(folder, kHooked + "end-av", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005u) << "the exit status must stay the exception's";
  Lines lines = ReadLogLines(folder);
  // The exception's own reports come first, the end report after them.
  int unhandled = ExpectInOrder(
      lines, {"EXCECAO 0xC0000005 em zk_host.exe+", "  acesso ESCRITA no endereco 0x10",
              "  contexto do jogo (na excecao)",
              "RESUMO: acesso ESCRITA em 0x10 (ponteiro nulo) em zk_host.exe sem versao +0x",
              "EXCECAO NAO TRATADA 0xC0000005 em zk_host.exe+",
              "  contexto do jogo (excecao nao tratada)"});
  int head = FindLine(lines, "FIM DO PROCESSO:", 0, true);
  EXPECT_GT(head, unhandled);
  // Both reports start with the verdict; the end's is the exception's, the code being its own.
  std::string verdict = lines[FindLine(lines, "RESUMO: ", 0, true)];
  EXPECT_EQ(lines[head - 1], verdict);
  EXPECT_EQ(FindLine(lines, "EXCECAO NAO TRATADA ", 0, true) - 1, FindLine(lines, verdict));
  int context = ExpectEndReport(lines,
                                "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 "
                                "(-1073741819)");
  ASSERT_GE(context, 0);
  ExpectInOrder(
      lines,
      {"-- modulos carregados (no fim) --", "-- ", "minidump: ZK_CrashDump.exe iniciado (pid ",
       "pedido lido: pid ", "dump medio: GRAVADO ",
       "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)"},
      context);
  EXPECT_NE(lines[FindLine(lines, "pedido lido: pid ", 0, true)].find(", com a excecao, "),
            std::string::npos);
  EXPECT_EQ(CountDumps(folder), 1);
}

// The game ends while a lock the system needs is held for good: another thread holds the loader
// lock (a module load waiting on a crashed thread) or the process heap's lock, or the crashing
// thread itself faults inside an allocation. Without the plug-in each of these ends in seconds;
// with it the game must end too, within the run's limit, with its own status, the end report
// with the module list, and either the helper's dump or one line that says why there is none.
struct LockedEnd {
  const char* name;
  const char* verbs;
  unsigned long status;
};

const LockedEnd kLockedEnds[] = {
    {"LoaderLockThenCrash", "loader-hold end-av", 0xC0000005},
    {"LoaderLockThenTerminate", "loader-hold end-terminate 0xC0000409", 0xC0000409},
    {"HeapLockThenCrash", "heap-hold-forever end-av", 0xC0000005},
    {"HeapLockThenTerminate", "heap-hold-forever end-terminate 0xC0000409", 0xC0000409},
    {"CrashInsideAnAllocation", "av-heap-locked", 0xC0000005},
};

void PrintTo(const LockedEnd& row, std::ostream* out) { *out << row.name; }

class LockedEndTest : public testing::TestWithParam<LockedEnd> {};

TEST_P(LockedEndTest, GameEndsWithItsReportAndADumpOrTheReason) {
  const LockedEnd& row = GetParam();
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  // Unbounded, the run would stand still for good: the limit is far beyond the 10 s goal and far
  // below for ever, so that a loaded machine's slow process start is not taken for a freeze.
  HostRun run = RunHost(folder, kHooked + row.verbs, 90000);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, row.status) << run.output;
  Lines lines = ReadLogLines(folder);
  char head[80];
  snprintf(head, sizeof head, "FIM DO PROCESSO: NtTerminateProcess codigo 0x%08lX (%ld)",
           row.status, (long)row.status);
  int end = FindLine(lines, head);
  ASSERT_GE(end, 0) << head;
  int modules = FindLine(lines, "-- modulos carregados (no fim) --", end);
  ASSERT_GT(modules, end);
  int footer = FindLine(lines, "-- ", modules + 1, true);
  ASSERT_GT(footer, modules + 3); // the executable, ntdll, kernel32 at least
  EXPECT_NE(lines[modules + 1].find("zk_host.exe"), std::string::npos) << lines[modules + 1];
  int dumped =
      FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)", end);
  int reason = FindLine(lines, "minidump: o fim do jogo esta parado ha ", end, true);
  EXPECT_TRUE((dumped > end) != (reason > end)) << "a dump or the reason, one of the two";
  EXPECT_EQ(CountDumps(folder), dumped > end ? 1 : 0);
  if (reason > end) {
    EXPECT_NE(lines[reason].find("); encerro o jogo sem dump"), std::string::npos) << lines[reason];
  }
}

INSTANTIATE_TEST_SUITE_P(Locks, LockedEndTest, testing::ValuesIn(kLockedEnds),
                         [](const testing::TestParamInfo<LockedEnd>& info) {
                           return std::string(info.param.name);
                         });

TEST(ProcessEnd, DumpSwitchedOffGivesOneLineAndNoDump) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  WriteFile(folder + "\\ZK_CrashLog.ini", "[dump]\r\nTipo=nenhum\r\n");
  HostRun run = RunHost(folder, kHooked + "end-av", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005u);
  Lines lines = ReadLogLines(folder);
  int context = ExpectEndReport(lines,
                                "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 "
                                "(-1073741819)");
  int last = ExpectInOrder(
      lines,
      {"-- modulos carregados (no fim) --", "-- ", "minidump: desligado ([dump] Tipo=nenhum)"},
      context);
  ASSERT_GE(last, 0);
  EXPECT_EQ(FindLine(lines, "minidump", last + 1, true), -1);
  EXPECT_EQ(CountDumps(folder), 0);
}

const char kFallbackLine[] =
    "minidump: caminho antigo (de dentro do processo). Se nao aparecer "
    "uma linha \"minidump gravado/FALHOU\" abaixo, ele travou.";

TEST(ProcessEnd, MissingHelperFallsBackToTheInProcessDump) {
  std::string folder = MakeGameFolder();
  HostRun run = RunHost(folder, kHooked + "end-av", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005u);
  Lines lines = ReadLogLines(folder);
  int context = ExpectEndReport(lines,
                                "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 "
                                "(-1073741819)");
  int result = ExpectInOrder(
      lines,
      {"-- modulos carregados (no fim) --", "-- ",
       "minidump: ZK_CrashDump.exe nao esta na pasta do jogo", kFallbackLine, "minidump gravado: "},
      context);
  ASSERT_GE(result, 0);
  const std::string& line = lines[result];
  // The first-chance handler saved the access violation that now ends the game.
  const std::string tail = ", com a excecao, ";
  EXPECT_NE(line.find(tail), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 26), ", codigo do jogo incluido)");
  EXPECT_EQ(CountDumps(folder), 1);
  EXPECT_EQ(FindLine(lines, "minidump: demorou mais de 90 s", 0, true), -1);
}

// ExitProcess holds the loader lock while it terminates, and the dump writer needs it: on any
// other thread the writer would wait for it until the 90 s give-up. The dump is written on the
// terminating thread itself, which owns the lock (Windows' ExitProcess takes it the same way).
TEST(ProcessEnd, ErrorExitThroughExitProcessWithoutTheHelperIsDumpedAtOnce) {
  std::string folder = MakeGameFolder();
  HostRun run = RunHost(folder, kHooked + "exit 0xC0000005", 60000);
  ASSERT_FALSE(run.timedOut) << "no stall";
  EXPECT_EQ(run.exitCode, 0xC0000005u);
  Lines lines = ReadLogLines(folder);
  int end = FindLine(lines, "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)");
  ASSERT_GE(end, 0);
  int result = ExpectInOrder(
      lines,
      {"minidump: ZK_CrashDump.exe nao esta na pasta do jogo", kFallbackLine, "minidump gravado: "},
      end);
  ASSERT_GE(result, 0);
  // No exception ended the game: the dump's is the marker of the end, at the game's call.
  EXPECT_NE(lines[result].find(", com o marcador do fim, "), std::string::npos) << lines[result];
  EXPECT_EQ(CountDumps(folder), 1);
  EXPECT_EQ(FindLine(lines, "minidump: demorou mais de 90 s", 0, true), -1);
}

TEST(ProcessEnd, TerminatingAChildProcessIsNotReported) {
  std::string folder = MakeGameFolder();
  HostRun run = RunHost(folder, kHooked + "end-child 7 exit 0", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_NE(run.output.find("host: child ended with 7"), std::string::npos) << run.output;
  Lines lines = ReadLogLines(folder);
  // The only report is the host's own exit; the child's termination passed through unseen.
  EXPECT_EQ(CountLines(lines, "FIM DO PROCESSO:", true), 1);
  EXPECT_GE(FindLine(lines, "FIM DO PROCESSO: NtTerminateProcess codigo 0x00000000 (0)"), 0);
}

TEST(ProcessEnd, TwoThreadsEndingAtOnceGiveOneReportAndTheSecondWaitsForTheDump) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  HostRun run = RunHost(folder, kHooked + "end-two-threads 0xE0000001", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xE0000001u);
  EXPECT_EQ(run.output.find("came back"), std::string::npos) << run.output;
  Lines lines = ReadLogLines(folder);
  int context = ExpectEndReport(lines,
                                "FIM DO PROCESSO: NtTerminateProcess codigo 0xE0000001 "
                                "(-536870911)");
  // Had the second thread not waited, its termination would have ended the process while the
  // helper was still writing, and the helper's result would be missing.
  ExpectInOrder(lines,
                {"minidump: ZK_CrashDump.exe iniciado (pid ",
                 "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)"},
                context);
  EXPECT_EQ(CountDumps(folder), 1);
}

// The fail-fast lines, then the end report and the dump written by the fail-fast hook itself.
void ExpectFailFastReportAndDump(const std::string& folder) {
  Lines lines = ReadLogLines(folder);
  // The replacement ran: the record's code, the caller's stack from the hook, memory.
  int failFast = FindLine(lines, "RaiseFailFastException codigo 0xC0000409");
  ASSERT_GE(failFast, 0);
  EXPECT_EQ(lines[failFast + 1], "  pilha (fail fast):");
  EXPECT_TRUE(StartsWith(lines[failFast + 2], "    #00 ZK_CrashLog.asi+")) << lines[failFast + 2];
  int memory = ExpectInOrder(lines, {"  memoria: "}, failFast + 2);
  bool hostFrame = false; // the host's call of RaiseFailFastException is on the stack
  for (int i = failFast + 2; i < memory; ++i)
    hostFrame = hostFrame || lines[i].find(" zk_host.exe+0x") != std::string::npos;
  EXPECT_TRUE(hostFrame);
  int context = ExpectEndReport(
      lines, "FIM DO PROCESSO: RaiseFailFastException codigo 0xC0000409 (-1073740791)");
  ASSERT_GE(context, 0);
  EXPECT_GT(context, memory);
  ExpectInOrder(
      lines,
      {"-- modulos carregados (no fim) --", "minidump: ZK_CrashDump.exe iniciado (pid ",
       "dump medio: GRAVADO ", "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)"},
      context);
  EXPECT_EQ(CountDumps(folder), 1);
}

TEST(ProcessEnd, FailFastIsReportedDumpedAndEndsWithTheFailFastStatus) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  HostRun run = RunHost(folder, kHooked + "end-failfast 0xC0000409", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.output.find("came back"), std::string::npos) << run.output;
  // Wine's RaiseFailFastException then ends the process through TerminateProcess with
  // STATUS_FAIL_FAST_EXCEPTION; the terminate hook finds the report written and passes it on.
  EXPECT_EQ(run.exitCode, 0xC0000602u);
  ExpectFailFastReportAndDump(folder);
}

// Windows hands the fail-fast exception to its error reporting service, which ends the process
// from outside with the record's code: the process's own NtTerminateProcess, and so the terminate
// hook, never runs. A module loaded before the plug-ins makes Wine's function end the process so.
TEST(ProcessEnd, FailFastEndedFromOutsideAsOnWindowsIsStillReportedAndDumped) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  CopyBuildFile(folder, "zk_failfast_windows.dll");
  HostRun run = RunHost(
      folder, "pre zk_failfast_windows.dll " + kHooked + "end-failfast 0xC0000409", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.output.find("came back"), std::string::npos) << run.output;
  EXPECT_EQ(run.exitCode, 0xC0000409u);
  ExpectFailFastReportAndDump(folder);
}

// The host's message box result without the plug-in, to compare the hooked call with.
std::string PlainMessageBoxResult(const std::string& verbs) {
  std::string folder = MakeGameFolder() + "_plain";
  CreateDirectoryA(folder.c_str(), nullptr);
  CopyBuildFile(folder, "zk_host.exe");
  HostRun run = RunHost(folder, verbs, kRunLimitMs);
  size_t at = run.output.find("host: messagebox result ");
  return at == std::string::npos ? "" : run.output.substr(at, run.output.find('\n', at) - at);
}

struct MessageBoxRow {
  const char* verbs;
  const char* line;
};

void PrintTo(const MessageBoxRow& row, std::ostream* out) { *out << row.verbs; }

class MessageBoxCall : public testing::TestWithParam<MessageBoxRow> {};

TEST_P(MessageBoxCall, IsLoggedWithItsCallerAndPassedOn) {
  std::string folder = MakeGameFolder();
  HostRun run = RunHost(folder, kHooked + GetParam().verbs + " exit 0", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  Lines lines = ReadLogLines(folder);
  int line = FindLine(lines, GetParam().line);
  ASSERT_GE(line, 0) << GetParam().line;
  EXPECT_EQ(lines[line + 1], "  pilha (messagebox):");
  EXPECT_TRUE(StartsWith(lines[line + 2], "    #00 ZK_CrashLog.asi+")) << lines[line + 2];
  // The relay jumps, it does not call: right after the plug-in's own frames (the report, its
  // guard, the replacement) comes the game's own call site.
  int frame = line + 3;
  while (frame < (int)lines.size() && lines[frame].find(" ZK_CrashLog.asi+") != std::string::npos)
    ++frame;
  ASSERT_LT(frame, (int)lines.size());
  EXPECT_NE(lines[frame].find(" zk_host.exe+0x"), std::string::npos) << lines[frame];
  size_t at = run.output.find("host: messagebox result ");
  ASSERT_NE(at, std::string::npos) << run.output;
  EXPECT_EQ(run.output.substr(at, run.output.find('\n', at) - at),
            PlainMessageBoxResult(GetParam().verbs));
}

INSTANTIATE_TEST_SUITE_P(Boxes, MessageBoxCall,
                         testing::Values(MessageBoxRow{"msgbox-w Erro \"Falha ao iniciar\"",
                                                       "MESSAGEBOX [Erro] Falha ao iniciar"},
                                         MessageBoxRow{"msgbox-a Erro \"Falha ao iniciar\"",
                                                       "MESSAGEBOX [Erro] Falha ao iniciar"},
                                         MessageBoxRow{"msgbox-a-null", "MESSAGEBOX [] "}));

// A box shown at once after the plug-ins loaded, as a plug-in's or the game's start-up shows
// one, long before the supervisor's hook lines: logged all the same, and passed on.
TEST(ProcessEnd, MessageBoxAtStartUpIsLogged) {
  std::string folder = MakeGameFolder();
  HostRun run = RunHost(folder, "msgbox-w Erro \"Falha ao iniciar\" exit 0", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_NE(run.output.find("host: messagebox result "), std::string::npos) << run.output;
  Lines lines = ReadLogLines(folder);
  int line = FindLine(lines, "MESSAGEBOX [Erro] Falha ao iniciar");
  ASSERT_GE(line, 0);
  EXPECT_EQ(lines[line + 1], "  pilha (messagebox):");
}

TEST(ProcessEnd, LongWideMessageIsCutAndTheLineStillEnds) {
  std::string folder = MakeGameFolder();
  HostRun run = RunHost(folder, kHooked + "msgbox-w-long 600 exit 0", kRunLimitMs);
  ASSERT_FALSE(run.timedOut);
  Lines lines = ReadLogLines(folder);
  const std::string prefix = "MESSAGEBOX [Longa] ";
  int line = FindLine(lines, prefix, 0, true);
  ASSERT_GE(line, 0);
  std::string text = lines[line].substr(prefix.size());
  // 600 characters take 1200 bytes in UTF-8; at most 1023 fit, and only whole characters.
  EXPECT_LE(text.size(), 1023u);
  EXPECT_EQ(text.size() % 2, 0u);
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    ASSERT_EQ(text.substr(i, 2), "\xC3\xA9") << "at byte " << i;
  EXPECT_EQ(lines[line + 1], "  pilha (messagebox):");
}
} // namespace
