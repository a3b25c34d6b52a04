// Every way the stand-in game ends, read back from its dump, written by the helper and from inside
// the game: the dump's exception stream names the thread, the code and the instruction that the
// log names, either the crash's own exception or, for an end that no exception caused, the marker
// at the game's frame that the log's stack shows. Each case also leaves a line for
// crash_kinds_readers.sh, which opens the same dump with lldb and with breakpad's reader.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "minidump_file.h"
#include "shared/dump_request.h"

namespace {
const std::string kHooked = "waitlog \"gancho MessageBoxA\" 20000 ";
const unsigned kRunLimitMs = 240000;

struct ThreadLine {
  unsigned long thread = 0; // the writer's id from the "[tN]" tag; 0 for the helper's lines
  std::string text;
};

std::vector<ThreadLine> ReadThreadLines(const std::string& folder) {
  std::string bytes = ReadFileBytes(folder + "\\ZK_CrashLog.log");
  std::vector<ThreadLine> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string raw = bytes.substr(start, end - start);
    ThreadLine line;
    if (raw.compare(12, 3, " [t") == 0) line.thread = strtoul(raw.c_str() + 15, nullptr, 10);
    line.text = StripPrefix(raw);
    lines.push_back(line);
  }
  return lines;
}

int Find(const std::vector<ThreadLine>& lines, const std::string& prefix, int from = 0) {
  for (int i = from; i < (int)lines.size(); ++i)
    if (lines[i].text.compare(0, prefix.size(), prefix) == 0) return i;
  return -1;
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The first frame line in the game's code among the frames that thread `thread` wrote after line
// `from`: "zk_host.exe+0x...", or empty.
std::string FirstGameFrame(const std::vector<ThreadLine>& lines, int from, unsigned long thread) {
  const std::string frame = "    #";
  for (int i = from + 1; i < (int)lines.size(); ++i) {
    if (lines[i].thread != thread) continue;
    if (lines[i].text.compare(0, frame.size(), frame) != 0) {
      if (lines[i].text.rfind("  pilha", 0) == 0) continue;
      break;
    }
    std::string where = lines[i].text.substr(lines[i].text.find(' ', frame.size()) + 1);
    if (where.rfind("zk_host.exe+", 0) == 0) return where;
  }
  return "";
}

enum Expectation {
  kTheCrashItself, // the exception of the line `line`, at the address that line names
  kGameCallFrame,  // a record at the first game frame of the stack after `line`, same thread
  kStuckThread,    // the hang marker at the first game frame of the stuck thread's stack
};

struct Kind {
  const char* name;
  const char* verbs;
  const char* settings; // ZK_CrashLog.ini, or null
  Expectation expect;
  const char* line;              // the log line of the thread the dump must name
  uint32_t code;                 // the dump's exception code
  uint64_t parameter;            // for a marker, its first parameter: the real termination code
  bool helperOnly;               // a hang is dumped by the helper only; the game runs on
  const char* caller;            // the game's module among the first frames the readers walk
  const char* verdict = nullptr; // how the end report's "RESUMO:" line starts, where checked
};

const Kind kKinds[] = {
    {"AccessViolationAfter30Handled", "exc-fault read 30 exc-crash av", nullptr, kTheCrashItself,
     "EXCECAO NAO TRATADA 0xC0000005 em ", 0xC0000005, 0, false, "zk_host.exe"},
    {"UnhandledCppThrow", "exc-crash cpp", nullptr, kTheCrashItself,
     "EXCECAO NAO TRATADA 0xE06D7363 em ", 0xE06D7363, 0, false, "zk_cppfixture.dll"},
    {"UnhandledCustomCode", "exc-crash raise 0xE0001234", nullptr, kTheCrashItself,
     "EXCECAO NAO TRATADA 0xE0001234 em ", 0xE0001234, 0, false, "zk_host.exe"},
    {"FailFast", "end-failfast 0xC0000409", nullptr, kGameCallFrame,
     "RaiseFailFastException codigo 0xC0000409", 0xC0000409, 0, false, "zk_host.exe"},
    {"ExitProcessWithErrorCode", "exit 0xC000000D", nullptr, kGameCallFrame,
     "FIM DO PROCESSO: NtTerminateProcess codigo 0xC000000D", ZK_END_MARKER_CODE, 0xC000000D, false,
     "zk_host.exe"},
    {"TerminateProcessWithErrorCode", "end-terminate 0xC0000017", nullptr, kGameCallFrame,
     "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000017", ZK_END_MARKER_CODE, 0xC0000017, false,
     "zk_host.exe"},
    // A fault the game handled seconds before it ended with the same code is not why it ended:
    // the dump opens where the game ended.
    {"TerminateSecondsAfterAHandledFault", "exc-fault read 3 sleep 6000 end-terminate 0xC0000005",
     nullptr, kGameCallFrame, "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005",
     ZK_END_MARKER_CODE, 0xC0000005, false, "zk_host.exe",
     "RESUMO: fim com erro 0xC0000005 em zk_host.exe sem versao +0x"},
    // The game's own handler held the fault (a crash box) for longer than that, then ended the
    // game from inside the fault's dispatch: the fault is why.
    {"TerminateFromTheGamesCrashBox", "exc-crash-boxed 6000", nullptr, kTheCrashItself,
     "EXCECAO 0xC0000005 em ", 0xC0000005, 0, false, "zk_host.exe",
     "RESUMO: acesso ESCRITA em 0x0 (ponteiro nulo) em zk_host.exe sem versao +0x"},
    {"Hang", "window 1500 stall 6000 pump-until \"o jogo voltou a responder apos\" 120000 exit 0",
     "[travamento]\r\nSegundos=2\r\n", kStuckThread,
     "TRAVAMENTO: a janela do jogo nao responde ha ", ZK_HANG_MARKER_CODE, ZK_HANG_DUMP_CODE, true,
     "zk_host.exe"},
};

struct Case {
  Kind kind;
  bool helper; // the dump by ZK_CrashDump.exe; else from inside the game
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.kind.name; }

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Kind& kind : kKinds) {
    cases.push_back({kind, true});
    if (!kind.helperOnly) cases.push_back({kind, false});
  }
  return cases;
}

class CrashKind : public testing::TestWithParam<Case> {};

TEST_P(CrashKind, DumpOpensAtWhatTheLogNames) {
  const Kind& kind = GetParam().kind;
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "zk_cppfixture.dll");
  if (GetParam().helper) CopyBuildFile(folder, "ZK_CrashDump.exe");
  if (kind.settings) WriteFile(folder + "\\ZK_CrashLog.ini", kind.settings);
  HostRun run = RunHost(folder, kHooked + kind.verbs, kRunLimitMs);
  ASSERT_FALSE(run.timedOut) << run.output;

  std::vector<ThreadLine> lines = ReadThreadLines(folder);
  int line = Find(lines, kind.line);
  ASSERT_GE(line, 0) << kind.line << "\n" << run.output;
  unsigned long thread = lines[line].thread;
  std::string expectedAt;
  if (kind.expect == kTheCrashItself) {
    // A first-chance headline goes on with its count: " (n=1)".
    std::string rest = lines[line].text.substr(std::string(kind.line).size());
    expectedAt = rest.substr(0, rest.find(' '));
  } else if (kind.expect == kGameCallFrame) {
    expectedAt = FirstGameFrame(lines, line, thread);
  } else {
    const std::string& text = lines[line].text;
    thread = strtoul(text.c_str() + text.rfind("(thread ") + 8, nullptr, 10);
    expectedAt = FirstGameFrame(lines, line, lines[line].thread);
  }
  ASSERT_FALSE(expectedAt.empty()) << "no game frame after: " << lines[line].text;
  if (kind.verdict) {
    int end = Find(lines, "FIM DO PROCESSO: ");
    ASSERT_GE(end, 1);
    EXPECT_EQ(lines[end - 1].text.rfind(kind.verdict, 0), 0u) << lines[end - 1].text;
  }

  std::string path = FindDump(folder);
  ASSERT_FALSE(path.empty()) << "no dump";
  Minidump dump;
  dump.bytes = ReadFileBytes(path);
  Minidump::ExceptionStream exception;
  ASSERT_TRUE(dump.ReadException(&exception)) << "the dump has no exception stream";
  EXPECT_EQ(exception.threadId, thread);
  EXPECT_EQ(exception.code, kind.code) << std::hex << exception.code;
  EXPECT_PRED2(SameText, dump.Describe(exception.address), expectedAt);
  EXPECT_PRED2(SameText, dump.Describe(exception.contextRip), expectedAt);
  if (kind.parameter) {
    EXPECT_EQ(exception.parameterCount, 1u);
    EXPECT_EQ(exception.firstParameter, kind.parameter) << std::hex << exception.firstParameter;
  }
  // Never our own frames, nor the system's passage out of the process, at the top: a raised code
  // opens inside the system's RaiseException, as every debugger shows a raised exception.
  std::string top = dump.Describe(exception.contextRip);
  EXPECT_NE(top.rfind("ZK_CrashLog.asi", 0), 0u) << top;
  EXPECT_NE(top.rfind("ntdll.dll", 0), 0u) << top;

  // Where the context is the game's own frame, it lies in the game's code.
  if (kind.expect != kTheCrashItself || kind.code == 0xC0000005) {
    EXPECT_EQ(top.rfind(std::string(kind.caller) + "+", 0), 0u) << top;
  }

  // For crash_kinds_readers.sh: the dump, the thread, the code, the module the readers' first
  // frame of that thread must lie in, and the game's module among the first frames.
  char expect[600];
  std::string name = path.substr(path.find_last_of('\\') + 1);
  snprintf(expect, sizeof expect, "%s %lu %x %s %s\n", name.c_str(), thread, exception.code,
           top.substr(0, top.find('+')).c_str(), kind.caller);
  WriteFile(folder + "\\readers_expect.txt", expect);
}

INSTANTIATE_TEST_SUITE_P(Table, CrashKind, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.kind.name) +
                                  (info.param.helper ? "_helper" : "_inprocess");
                         });

// A thread that overflowed its stack ended (Wine ends it), and the game then exits with the same
// code: the saved exception names a thread that is gone, so no exception is attached and the
// line says why. The overflow's report names that thread, written as it is by another one.
class EndedThread : public testing::TestWithParam<bool> {};

TEST_P(EndedThread, IsNotNamedByTheDump) {
  bool helper = GetParam();
  std::string folder = MakeGameFolder();
  if (helper) CopyBuildFile(folder, "ZK_CrashDump.exe");
  HostRun run = RunHost(folder, kHooked + "exc-overflow exit 0xC00000FD", kRunLimitMs);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0xC00000FDul);

  std::vector<ThreadLine> lines = ReadThreadLines(folder);
  int headline = Find(lines, "EXCECAO 0xC00000FD em zk_host.exe+0x");
  ASSERT_GE(headline, 0);
  const std::string& text = lines[headline].text;
  size_t tag = text.find(" (thread ");
  EXPECT_NE(tag, std::string::npos) << "the overflow's headline does not name its thread: " << text;
  unsigned long overflowed =
      tag == std::string::npos ? 0 : strtoul(text.c_str() + tag + 9, nullptr, 10);
  EXPECT_NE(overflowed, lines[headline].thread) << "written by the reporting thread";
  EXPECT_EQ(text.substr(text.size() - 1), ")");

  std::string why =
      "sem excecao associada: a thread " + std::to_string(overflowed) + " ja terminou";
  int said = helper ? Find(lines, "pedido lido: pid ") : Find(lines, "minidump gravado: ");
  ASSERT_GE(said, 0) << run.output;
  EXPECT_NE(lines[said].text.find(", " + why + ", "), std::string::npos) << lines[said].text;
  std::string path = FindDump(folder);
  ASSERT_FALSE(path.empty());
  Minidump dump;
  dump.bytes = ReadFileBytes(path);
  Minidump::ExceptionStream exception;
  EXPECT_FALSE(dump.ReadException(&exception)) << "the dump names thread " << exception.threadId;
}

INSTANTIATE_TEST_SUITE_P(Writers, EndedThread, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "helper" : "inprocess");
                         });
} // namespace
