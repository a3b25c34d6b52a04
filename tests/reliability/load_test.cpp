// Load: 16 game threads raise a mix of every kind of exception for 10 s while the supervisor,
// the focus watch and the sampler script run. No deadlock, every log line whole, every count
// handed out once within its kind, and the game goes on to its own exit.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {
const char* const kSamplerRunning = "contexto do jogo: script ScriptHookV rodando";

// Kinds of the first-chance log, by the codes the storm raises.
int KindOf(unsigned long code) {
  switch (code) {
  case 0xC0000005: return 0;
  case 0xC000001D: return 1;
  case 0xC00000FD: return 2;
  case 0x80000003: return 3;
  case 0xC0000409: return 4;
  case 0xE06D7363: return 5;
  case 0xC0000374: return 6;
  default: return 7;
  }
}

// "hh:mm:ss.mmm [tN] " or "hh:mm:ss.mmm [ZK_CrashDump] ", then text without line breaks.
bool IsWholeRecord(const std::string& record) {
  if (record.size() < 17) return false;
  for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11})
    if (!isdigit((unsigned char)record[i])) return false;
  if (record[2] != ':' || record[5] != ':' || record[8] != '.' || record[12] != ' ' ||
      record[13] != '[')
    return false;
  size_t close = record.find("] ", 14);
  if (close == std::string::npos) return false;
  std::string tag = record.substr(14, close - 14);
  if (tag != "ZK_CrashDump" && (tag.size() < 2 || tag[0] != 't' ||
                                tag.find_first_not_of("0123456789", 1) != std::string::npos))
    return false;
  return record.find_first_of("\r\n") == std::string::npos;
}

// "host: storm raised acesso=N ..." from the host's output.
std::map<std::string, long> RaisedCounts(const std::string& output) {
  std::map<std::string, long> counts;
  size_t at = output.find("host: storm raised");
  if (at == std::string::npos) return counts;
  std::string line = output.substr(at, output.find('\n', at) - at);
  size_t cursor = 0;
  while ((cursor = line.find('=', cursor)) != std::string::npos) {
    size_t nameStart = line.rfind(' ', cursor) + 1;
    counts[line.substr(nameStart, cursor - nameStart)] = atol(line.c_str() + cursor + 1);
    ++cursor;
  }
  return counts;
}
} // namespace

TEST(Load, SixteenThreadsRaisingEveryKindForTenSeconds) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ScriptHookV.dll");
  CopyBuildFile(folder, "zk_cppfixture.dll");
  WriteFile(folder + "\\ScriptHookV.world",
            "0 player 0x0D7114C9\n0 vehicles 3 0xB0000 3 0\n0 peds 2 0xC0000 2 0\n0 objects 9\n"
            "2000 pos 110.4 204.6 30\n4000 screen 0x70F\n6000 screen 0x700\n");
  std::string arguments = std::string("pre ScriptHookV.dll waitlog \"") + kSamplerRunning +
                          "\" 30000 storm 16 10000 exit 7";
  HostRun run = RunHost(folder, arguments, 120000);
  ASSERT_FALSE(run.timedOut) << "the game did not get through the storm\n" << run.output;
  EXPECT_EQ(run.exitCode, 7ul) << run.output;
  std::map<std::string, long> raised = RaisedCounts(run.output);
  ASSERT_EQ(raised.size(), 9u) << run.output;
  ASSERT_NE(run.output.find("host: storm with C++ throws"), std::string::npos) << run.output;

  std::string bytes = ReadFileBytes(folder + "\\ZK_CrashLog.log");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n") << "the last line is whole";
  std::vector<std::string> lines;
  int broken = 0;
  for (size_t start = 0, end; (end = bytes.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    std::string record = bytes.substr(start, end - start);
    if (!IsWholeRecord(record) && ++broken <= 5) ADD_FAILURE() << "broken line: " << record;
    lines.push_back(StripPrefix(record));
  }
  EXPECT_EQ(broken, 0);

  // Every headline's n, by kind; the C++ kind's lines carry its n as well.
  std::map<int, std::vector<long>> numbers;
  for (const std::string& line : lines) {
    unsigned long code = 0;
    long n = 0;
    char address[512];
    if (line.rfind("EXCECAO 0x", 0) != 0 || line.rfind("EXCECAO NAO TRATADA", 0) == 0) continue;
    if (sscanf(line.c_str(), "EXCECAO 0x%lX em %511s (n=%ld)", &code, address, &n) == 3 ||
        sscanf(line.c_str(), "EXCECAO 0x%lX em %*s %*s (n=%ld)", &code, &n) == 2)
      numbers[KindOf(code)].push_back(n);
    EXPECT_NE(code, 0x406D1388ul) << line;
    EXPECT_NE(code, 0x40010006ul) << line;
  }
  const char* const names[] = {"acesso",  "ilegal", "pilha", "breakpoint",
                               "overrun", "cpp",    "heap",  "outro"};
  for (int kind = 0; kind < 8; ++kind) {
    SCOPED_TRACE(names[kind]);
    ASSERT_GT(raised[names[kind]], 25) << "the storm did not reach this kind's limit";
    std::vector<long>& seen = numbers[kind];
    std::set<long> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), seen.size()) << "a count was handed out twice";
    if (kind == 5) {
      // C++ throws are thinned by type and site; whatever is written carries distinct counts
      // within what was thrown.
      EXPECT_FALSE(seen.empty());
      if (!distinct.empty()) {
        EXPECT_LE(*distinct.rbegin(), raised["cpp"]);
      }
    } else if (kind == 2) {
      // An overflow's report is written by a helper thread, one at a time (the overflowed stack
      // has no room for it); overflows raised meanwhile are counted, not written.
      EXPECT_FALSE(distinct.empty());
      EXPECT_GE(*distinct.begin(), 1);
      EXPECT_LE(*distinct.rbegin(), 25);
    } else {
      // Exactly the first 25 of the kind are written, whatever thread raised them.
      std::set<long> first25;
      for (long n = 1; n <= 25; ++n) first25.insert(n);
      EXPECT_EQ(distinct, first25);
    }
  }
  // The plug-in's own threads ran alongside.
  EXPECT_GE(FindLine(lines, kSamplerRunning), 0);
  EXPECT_GE(FindLine(lines, "minidump: ", 0, true), 0);
}
