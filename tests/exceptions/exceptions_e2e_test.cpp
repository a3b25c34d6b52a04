// The exception reports in the stand-in game: counts and report sizes per kind, access words,
// ignored codes, the shared counter of other codes, non-continuable and page-start faults,
// registers pointing at objects, text, code and freed memory, the unhandled block and exit code,
// a real stack overflow, a report while the heap's lock is held, and eight threads at once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"

namespace {
struct LogLine {
  std::string thread; // "t123"
  std::string text;   // without the time and thread prefix
};

std::vector<LogLine> ReadThreadLines(const std::string& folder) {
  std::string bytes = ReadFileBytes(folder + "\\ZK_CrashLog.log");
  std::vector<LogLine> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string raw = bytes.substr(start, end - start);
    size_t open = raw.find(" [t"), close = raw.find("] ");
    if (open == 12 && close != std::string::npos)
      lines.push_back({raw.substr(open + 2, close - open - 2), raw.substr(close + 2)});
    else lines.push_back({"", StripPrefix(raw)});
  }
  return lines;
}

// The headline that starts with `headline` and the indented lines its thread wrote after it.
// The headline is matched without case: module names in it are spelt by the system (Windows says
// KERNELBASE.dll, Wine kernelbase.dll).
std::vector<std::string> Block(const std::vector<LogLine>& lines, const std::string& headline) {
  std::vector<std::string> block;
  size_t i = 0;
  while (i < lines.size() &&
         _strnicmp(lines[i].text.c_str(), headline.c_str(), headline.size()) != 0)
    ++i;
  if (i == lines.size()) return block;
  std::string thread = lines[i].thread;
  block.push_back(lines[i].text);
  for (++i; i < lines.size(); ++i) {
    if (lines[i].thread != thread) continue;
    if (lines[i].text.empty() || lines[i].text[0] != ' ') break;
    block.push_back(lines[i].text);
  }
  return block;
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return CountLines(lines, prefix, true);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The lines written before the end-of-process report, which has a memory line of its own.
std::vector<std::string> BeforeProcessEnd(const std::vector<std::string>& lines) {
  int end = FindLine(lines, "FIM DO PROCESSO", 0, true);
  return end < 0 ? lines : std::vector<std::string>(lines.begin(), lines.begin() + end);
}

std::string GameWithFixture() {
  std::string game = MakeGameFolder();
  CopyBuildFile(game, "zk_cppfixture.dll");
  return game;
}
} // namespace

TEST(FirstChance, AccessViolationReportShrinksWithItsCount) {
  std::string game = GameWithFixture();
  HostRun run = RunHost(game, "exc-fault read 26 exit 0", 60000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u);
  std::vector<LogLine> lines = ReadThreadLines(game);

  std::vector<std::string> first = Block(lines, "EXCECAO 0xC0000005 em 0x");
  ASSERT_GE(first.size(), 10u);
  EXPECT_NE(first[0].find(" (n=1)"), std::string::npos) << first[0];
  EXPECT_EQ(first[1], "  acesso LEITURA no endereco 0x10");
  EXPECT_TRUE(StartsWith(first[2], "    #00 0x")) << first[2];
  int memory = FindLine(first, "  memoria: ", 0, true);
  ASSERT_GT(memory, 2);
  for (int i = 2; i < memory; ++i) EXPECT_TRUE(StartsWith(first[i], "    #")) << first[i];
  EXPECT_TRUE(StartsWith(first[memory + 1], "  RAX=")) << first[memory + 1];
  EXPECT_GE(FindLine(first, "  -- memoria a partir dos registradores (3 niveis) --"), 0);
  EXPECT_GE(FindLine(first, "  -- pilha bruta RSP..RSP+0x800 (so valores reconheciveis) --"), 0);
  EXPECT_TRUE(StartsWith(first.back(), "  contexto do jogo (na excecao)")) << first.back();

  std::vector<std::string> texts;
  for (const LogLine& line : lines) texts.push_back(line.text);
  texts = BeforeProcessEnd(texts);
  EXPECT_EQ(CountPrefix(texts, "EXCECAO 0xC0000005 em "), 25);
  EXPECT_EQ(CountPrefix(texts, "  RAX="), 3);
  EXPECT_EQ(CountPrefix(texts, "  contexto do jogo (na excecao)"), 3);
  EXPECT_EQ(CountPrefix(texts, "  acesso LEITURA no endereco 0x10"), 25);
  EXPECT_EQ(CountPrefix(texts, "  memoria: "), 25);

  std::vector<std::string> fourth =
      Block(lines, first[0].substr(0, first[0].find(" (n=")) + " (n=4)");
  ASSERT_FALSE(fourth.empty());
  EXPECT_TRUE(StartsWith(fourth.back(), "  memoria: ")) << fourth.back();
  EXPECT_EQ(CountPrefix(fourth, "  RAX="), 0);
  EXPECT_EQ(FindLine(texts, first[0].substr(0, first[0].find(" (n=")) + " (n=26)"), -1);
}

TEST(FirstChance, AccessWordsFollowTheFaultKind) {
  std::string game = GameWithFixture();
  HostRun run = RunHost(game, "exc-fault write0 1 exc-fault exec 1 exc-fault read 1 exit 0", 60000);
  ASSERT_FALSE(run.timedOut);
  std::vector<std::string> lines = ReadLogLines(game);
  int write = FindLine(lines, "  acesso ESCRITA no endereco 0x0");
  int exec = FindLine(lines, "  acesso EXECUCAO no endereco 0x", 0, true);
  int read = FindLine(lines, "  acesso LEITURA no endereco 0x10");
  EXPECT_TRUE(write > 0 && exec > write && read > exec) << write << " " << exec << " " << read;
  EXPECT_NE(lines[write - 1].find("(n=1)"), std::string::npos);
  EXPECT_NE(lines[read - 1].find("(n=3)"), std::string::npos);
}

TEST(FirstChance, DebugOutputAndThreadNamingLeaveNoTrace) {
  std::string game = GameWithFixture();
  HostRun run = RunHost(game, "exc-quiet exc-fault read 1 exit 0", 60000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_NE(run.output.find("host: quiet done"), std::string::npos) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_EQ(CountPrefix(lines, "EXCECAO "), 1);
  int headline = FindLine(lines, "EXCECAO 0xC0000005 em ", 0, true);
  ASSERT_GE(headline, 0);
  EXPECT_NE(lines[headline].find("(n=1)"), std::string::npos) << "the counters did not move";
}

TEST(FirstChance, OtherCodesShareOneCounterAndGetTheHeadlineOnly) {
  std::string game = GameWithFixture();
  HostRun run = RunHost(game, "exc-raise 0xE0000001 20 0 exc-raise 0x40080201 10 0 exit 0", 60000);
  ASSERT_FALSE(run.timedOut);
  std::vector<LogLine> lines = ReadThreadLines(game);
  std::vector<std::string> texts;
  for (const LogLine& line : lines) texts.push_back(line.text);
  texts = BeforeProcessEnd(texts);
  EXPECT_EQ(CountPrefix(texts, "EXCECAO 0xE0000001 em "), 20);
  EXPECT_EQ(CountPrefix(texts, "EXCECAO 0x40080201 em "), 5);
  std::vector<std::string> last = Block(lines, "EXCECAO 0x40080201 em kernelbase");
  ASSERT_FALSE(last.empty());
  EXPECT_NE(last[0].find("(n=21)"), std::string::npos) << last[0];
  EXPECT_EQ(last.size(), 1u) << "no stack, memory or register lines";
  EXPECT_EQ(CountPrefix(texts, "  memoria: "), 0);
}

TEST(FirstChance, SeriousKindsGetTheFullReportThreeTimes) {
  struct Case {
    const char* verbs;
    const char* headline;
  } cases[] = {
      {"exc-fault breakpoint 4", "EXCECAO 0x80000003 em 0x"},
      {"exc-fault illegal 4", "EXCECAO 0xC000001D em 0x"},
      {"exc-raise 0xC0000374 4 0", "EXCECAO 0xC0000374 em "},
      {"exc-raise 0xC0000409 4 0", "EXCECAO 0xC0000409 em "},
  };
  for (const Case& c : cases) {
    std::string game = GameWithFixture();
    HostRun run = RunHost(game, std::string(c.verbs) + " exit 0", 60000);
    ASSERT_FALSE(run.timedOut) << c.verbs;
    std::vector<std::string> lines = BeforeProcessEnd(ReadLogLines(game));
    EXPECT_EQ(CountPrefix(lines, c.headline), 4) << c.verbs;
    EXPECT_EQ(CountPrefix(lines, "  RAX="), 3) << c.verbs;
    EXPECT_EQ(CountPrefix(lines, "  contexto do jogo (na excecao)"), 3) << c.verbs;
    EXPECT_EQ(CountPrefix(lines, "  memoria: "), 4) << c.verbs;
  }
}

TEST(FirstChance, NonContinuableHeadlineAndPageStartCodeView) {
  std::string game = GameWithFixture();
  HostRun run = RunHost(game, "exc-raise 0xC0000374 1 1 exc-fault pagestart 1 exit 0", 60000);
  ASSERT_FALSE(run.timedOut);
  std::vector<LogLine> lines = ReadThreadLines(game);
  std::vector<std::string> heap = Block(lines, "EXCECAO 0xC0000374 em ");
  ASSERT_FALSE(heap.empty());
  EXPECT_EQ(heap[0].substr(heap[0].size() - 21), "(n=1) NAO-CONTINUAVEL");
  std::vector<std::string> page = Block(lines, "EXCECAO 0xC0000005 em ");
  EXPECT_EQ(CountLines(page, "  codigo: ilegivel"), 1);
}

TEST(FirstChance, RegistersPointingAtObjectsTextCodeAndFreedMemory) {
  std::string game = GameWithFixture();
  HostRun run = RunHost(game, "exc-registers exit 0", 60000);
  ASSERT_FALSE(run.timedOut);
  // The host prints the values it put into RDX, R8, R9 and R10.
  size_t at = run.output.find("host: registers rdx=");
  ASSERT_NE(at, std::string::npos) << run.output;
  std::string rdx = run.output.substr(at + 20, 16), r8 = run.output.substr(at + 40, 16);
  std::string r9 = run.output.substr(at + 60, 16), r10 = run.output.substr(at + 81, 16);
  std::vector<std::string> block = Block(ReadThreadLines(game), "EXCECAO 0xC0000005 em ");
  ASSERT_FALSE(block.empty());
  EXPECT_GE(FindLine(block, "  [RDX] 0x", 0, true), 0);
  EXPECT_GE(FindLine(block, "  [R8] 0x", 0, true), 0);
  EXPECT_EQ(FindLine(block, "  [RBX] 0x0000", 0, true), -1);
  EXPECT_GE(FindLine(block, "  RDX = " + rdx + " objeto Widget:game"), 0);
  EXPECT_GE(FindLine(block, "  R8 = " + r8 + " texto \"ZK_CrashLog host text\""), 0);
  EXPECT_GE(FindLine(block, "  R9 = " + r9 + " zk_host.exe+0x", 0, true), 0);
  EXPECT_GE(FindLine(block, "  R10 = " + r10), 0) << "freed memory: the value alone";
  EXPECT_GE(FindLine(block, "  R11 = 0000000000000005"), 0);
  // The object's vftable lies in the fixture: named, not followed.
  EXPECT_GE(FindLine(block, "       RDX+000 -> ", 0, true), 0);
}

TEST(Unhandled, CrashInTheGameModuleWritesTheFinalBlockAndEndsWithItsCode) {
  std::string game = GameWithFixture();
  // The block is the subject here: a dump from inside a loaded machine's Wine takes a minute.
  WriteFile(game + "\\ZK_CrashLog.ini", "[dump]\r\nTipo=nenhum\r\n");
  HostRun run = RunHost(game, "exc-fault read 26 exc-crash av", 60000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005u);
  std::vector<LogLine> lines = ReadThreadLines(game);
  std::vector<std::string> block = Block(lines, "EXCECAO NAO TRATADA 0xC0000005 em zk_host.exe+0x");
  ASSERT_GE(block.size(), 4u);
  int memory = FindLine(block, "  memoria: ", 0, true);
  ASSERT_GT(memory, 1);
  for (int i = 1; i < memory; ++i) EXPECT_TRUE(StartsWith(block[i], "    #")) << block[i];
  EXPECT_EQ(block[1], "    #00 " + block[0].substr(34));
  EXPECT_TRUE(StartsWith(block[memory + 1], "  contexto do jogo (excecao nao tratada)"))
      << block[memory + 1];
  EXPECT_EQ(CountLines(block, "  RAX=", true), 0);
  // The 27th access violation was past its kind's limit: no first-chance lines for it.
  std::vector<std::string> texts;
  for (const LogLine& line : lines) texts.push_back(line.text);
  EXPECT_EQ(CountPrefix(texts, "EXCECAO 0xC0000005 em "), 25);
}

TEST(Unhandled, AddressOutsideEveryModuleAndRaisedCodes) {
  struct Case {
    const char* verbs;
    const char* headline;
    unsigned long code;
  } cases[] = {
      {"exc-crash jump", "EXCECAO NAO TRATADA 0xC0000005 em 0x12340000", 0xC0000005},
      {"exc-crash raise 0xE0001234", "EXCECAO NAO TRATADA 0xE0001234 em kernelbase.dll+0x",
       0xE0001234},
      {"exc-crash raise 0xE06D7363", "EXCECAO NAO TRATADA 0xE06D7363 em kernelbase.dll+0x",
       0xE06D7363},
  };
  for (const Case& c : cases) {
    std::string game = GameWithFixture();
    HostRun run = RunHost(game, c.verbs, 60000);
    ASSERT_FALSE(run.timedOut) << c.verbs;
    EXPECT_EQ(run.exitCode, c.code) << c.verbs;
    std::vector<std::string> block = Block(ReadThreadLines(game), c.headline);
    ASSERT_FALSE(block.empty()) << c.verbs;
    EXPECT_TRUE(StartsWith(block.back(), "  contexto do jogo (excecao nao tratada)")) << c.verbs;
  }
}

TEST(Reliability, RealStackOverflowIsReported) {
  std::string game = GameWithFixture();
  HostRun run = RunHost(game, "exc-overflow exit 0", 90000);
  ASSERT_FALSE(run.timedOut);
  std::vector<LogLine> lines = ReadThreadLines(game);
  std::vector<std::string> block = Block(lines, "EXCECAO 0xC00000FD em zk_host.exe+0x");
  ASSERT_GE(block.size(), 3u);
  EXPECT_NE(block[0].find("(n=1)"), std::string::npos) << block[0];
  EXPECT_TRUE(StartsWith(block[1], "    #00 zk_host.exe+0x")) << block[1];
  EXPECT_GE(FindLine(block, "  memoria: ", 0, true), 2);
  EXPECT_TRUE(StartsWith(block.back(), "  contexto do jogo (na excecao)")) << block.back();
}

// Under Wine GetModuleFileNameA converts through a process-heap buffer and would wait for the
// held heap lock; the reports name modules through the wide call, which takes no heap.
TEST(Reliability, ReportsCompleteWhileAnotherThreadHoldsTheHeapLock) {
  std::string game = GameWithFixture();
  // Under Wine, module lookups take the loader lock and some loader paths allocate while holding
  // it; with the stand-in script host bound at start-up the supervisor stops its once-a-second
  // lookups, so the holder's lock is the only one in the way.
  CopyBuildFile(game, "ScriptHookV.dll");
  HostRun run = RunHost(game, "pre ScriptHookV.dll sleep 2500 exc-heap-locked exit 0", 90000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_NE(run.output.find("host: heap-locked reports done"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("host: heap lock held too long"), std::string::npos) << run.output;
  std::vector<LogLine> lines = ReadThreadLines(game);
  std::vector<std::string> fault = Block(lines, "EXCECAO 0xC0000005 em ");
  // The report runs to its end: the game-context block of the bound script host closes it.
  ASSERT_GE(fault.size(), 6u);
  EXPECT_TRUE(StartsWith(fault[fault.size() - 6], "  contexto do jogo (na excecao, "))
      << fault[fault.size() - 6];
  EXPECT_TRUE(StartsWith(fault.back(), "  peds que ACABARAM de aparecer")) << fault.back();
  std::vector<std::string> thrown = Block(lines, "EXCECAO 0xE06D7363 em ");
  EXPECT_EQ(CountLines(thrown,
                       "  _com_error: objeto ilegivel ou sem vftable de modulo - HRESULT nao lido"),
            1);
}

TEST(Reliability, EightThreadsOfMixedExceptions) {
  std::string game = GameWithFixture();
  HostRun run = RunHost(game, "exc-storm 8 3000 exit 0", 120000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_NE(run.output.find("host: storm done"), std::string::npos) << run.output;

  // Every line whole: the time and thread prefix, and no stray line break inside.
  std::string bytes = ReadFileBytes(game + "\\ZK_CrashLog.log");
  size_t start = 0, count = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos;
       start = end + 2, ++count) {
    std::string line = bytes.substr(start, end - start);
    ASSERT_TRUE(line.size() > 19 && line[2] == ':' && line[5] == ':' && line[8] == '.' &&
                line.compare(12, 3, " [t") == 0)
        << line;
    ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_EQ(start, bytes.size());

  // Every n distinct within its kind.
  std::map<std::string, std::string> kindOf = {{"0xC0000005", "av"},
                                               {"0x80000003", "bp"},
                                               {"0xC000001D", "ud"},
                                               {"0xC0000374", "heap"},
                                               {"0xE06D7363", "c++"}};
  std::map<std::string, std::set<long>> seen;
  std::map<std::string, int> headlines;
  for (const std::string& text : ReadLogLines(game)) {
    if (!StartsWith(text, "EXCECAO 0x")) continue;
    std::string code = text.substr(8, 10);
    std::string kind = kindOf.count(code) ? kindOf[code] : "other";
    size_t at = text.find(" (n=");
    ASSERT_NE(at, std::string::npos) << text;
    long n = atol(text.c_str() + at + 4);
    EXPECT_TRUE(seen[kind].insert(n).second) << kind << " n=" << n << " twice";
    ++headlines[kind];
  }
  for (const char* kind : {"av", "bp", "ud", "heap", "other"})
    EXPECT_EQ(headlines[kind], 25) << kind;
  EXPECT_GT(headlines["c++"], 0);
}

// A fault the game handles itself, raised on threads with 8 to 32 KB of stack left: the game's
// handler runs every time, the thread lives on, and the log has at least each fault's headline
// (a report that needs more stack than is left is written from the reporting thread).
TEST(ExceptionsE2E, FaultWithLittleStackLeftIsReportedAndTheGameHandlesIt) {
  std::string game = MakeGameFolder();
  // Under Wine 8 KB is too little for the system's own dispatch of the exception even without the
  // plug-in (the thread dies there as well), so the table starts at 10 KB.
  const int kLeft[] = {10, 12, 14, 16, 20, 24, 28, 32};
  std::string verbs = "stack-left";
  for (int left : kLeft) verbs += " " + std::to_string(left);
  HostRun run = RunHost(game, verbs + " exit 0", 120000);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  for (int left : kLeft) {
    // The thread raises within a kilobyte above what it was asked to leave.
    std::string at = "host: stack left " + std::to_string(left) + " KB at the fault: ";
    size_t found = run.output.find(at);
    ASSERT_NE(found, std::string::npos) << at << "\n" << run.output;
    std::string outcome =
        run.output.substr(found + at.size(), run.output.find('\n', found) - found - at.size());
    if (!outcome.empty() && outcome.back() == '\r') outcome.pop_back();
    EXPECT_EQ(outcome, "handled, thread lives") << left << " KB";
  }
  std::vector<std::string> lines = ReadLogLines(game);
  for (size_t n = 1; n <= sizeof kLeft / sizeof kLeft[0]; ++n) {
    bool headline = false;
    for (const std::string& line : lines)
      headline |= line.rfind("EXCECAO 0xC0000005 em ", 0) == 0 &&
                  line.find("(n=" + std::to_string(n) + ")") != std::string::npos;
    EXPECT_TRUE(headline) << "no headline n=" << n;
  }
  EXPECT_EQ(CountLines(lines, "  (relatorio interrompido", true), 0);
}
