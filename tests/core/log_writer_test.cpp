// The log line's bytes: prefix, cut at the buffer's end, CR LF, and whole lines under contention.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/core.h"
#include "unit_log.h"

namespace {
std::string ThreadTag() { return "[t" + std::to_string(GetCurrentThreadId()) + "] "; }

// Length of the prefix "hh:mm:ss.mmm [tN] " on this thread.
size_t PrefixLength() { return 13 + ThreadTag().size(); }
} // namespace

TEST(LogWriter, LinesBeforeTheOpenAreDropped) {
  LogLine("antes de abrir");
  OpenTestLog();
  LogLine("depois de abrir");
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "depois de abrir");
}

TEST(LogWriter, PrefixCarriesLocalTimeAndThreadId) {
  OpenTestLog();
  SYSTEMTIME before;
  GetLocalTime(&before);
  LogLine("texto %d", 42);
  std::string record = TakeLogBytes();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(record, match,
                               std::regex("(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d) \\[t(\\d+)\\] "
                                          "texto 42\r\n")))
      << record;
  EXPECT_EQ(std::stoi(match[1]), before.wHour); // a run across midnight would be the one flake
  EXPECT_EQ(std::stoul(match[5]), GetCurrentThreadId());
}

TEST(LogWriter, TextIsCutSoTheRecordNeverPasses2047Bytes) {
  OpenTestLog();
  const size_t prefix = PrefixLength();
  const size_t fits = 2045 - prefix;
  struct Case {
    size_t textLength;
    size_t recordLength;
    size_t keptText;
  } cases[] = {
      {10, prefix + 10 + 2, 10},
      {fits, 2047, fits},     // exactly at the limit: whole
      {fits + 1, 2047, fits}, // one byte more: cut
      {5000, 2047, fits},
  };
  for (const Case& c : cases) {
    std::string text(c.textLength, 'x');
    LogLine("%s", text.c_str());
    std::string record = TakeLogBytes();
    ASSERT_EQ(record.size(), c.recordLength) << "text of " << c.textLength;
    EXPECT_EQ(record.substr(record.size() - 2), "\r\n");
    EXPECT_EQ(record.substr(prefix, record.size() - 2 - prefix), std::string(c.keptText, 'x'));
  }
}

TEST(LogWriter, LineBreaksInsideArgumentsAreWrittenAsTheyAre) {
  OpenTestLog();
  LogLine("caixa: %s", "primeira\nsegunda\r\nterceira");
  std::string record = TakeLogBytes();
  EXPECT_EQ(record.substr(PrefixLength()), "caixa: primeira\nsegunda\r\nterceira\r\n");
}

namespace {
const int kWriters = 8;
const int kLinesEach = 1000;

DWORD WINAPI WriteLines(LPVOID parameter) {
  int writer = (int)(INT_PTR)parameter;
  for (int i = 0; i < kLinesEach; ++i)
    LogLine("escritor %d linha %04d %s", writer, i, "abcdefghijklmnopqrstuvwxyz0123456789");
  return 0;
}
} // namespace

TEST(LogWriter, EightThreadsWriteWholeLines) {
  OpenTestLog();
  HANDLE threads[kWriters];
  for (int t = 0; t < kWriters; ++t)
    threads[t] = CreateThread(nullptr, 0, WriteLines, (LPVOID)(INT_PTR)t, 0, nullptr);
  ASSERT_EQ(WaitForMultipleObjects(kWriters, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (HANDLE thread : threads) CloseHandle(thread);

  std::string bytes = TakeLogBytes();
  std::regex whole(
      "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[t\\d+\\] escritor (\\d) linha (\\d{4}) "
      "abcdefghijklmnopqrstuvwxyz0123456789");
  int next[kWriters] = {};
  int count = 0;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = bytes.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    int writer = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[writer]++) << "lines of one thread keep their order";
    ++count;
  }
  EXPECT_EQ(start, bytes.size()) << "nothing after the last CR LF";
  EXPECT_EQ(count, kWriters * kLinesEach);
}

// A block's lines are the bytes LogLine writes for the same calls, in order, each with its own
// prefix; a burst larger than the block goes out in several writes, never cut inside a line.
TEST(LogWriter, BlockLinesAreLogLinesWrittenTogether) {
  OpenTestLog();
  TakeLogBytes();
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i)
    texts.push_back("linha " + std::to_string(i) + " " + std::string(i * 37, 'a' + i % 26));
  texts.push_back(std::string(5000, 'z')); // cut to the record limit, as LogLine cuts it

  for (const std::string& text : texts) LogLine("%s", text.c_str());
  std::string direct = TakeLogBytes();
  LogBlock block;
  LogBlockStart(&block);
  for (const std::string& text : texts) LogBlockLine(&block, "%s", text.c_str());
  LogBlockFlush(&block);
  LogBlockFlush(&block); // an empty block writes nothing
  std::string gathered = TakeLogBytes();

  // Same records but for the time of day, which may have moved on between the two runs.
  std::regex time("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[");
  EXPECT_EQ(std::regex_replace(gathered, time, "T ["), std::regex_replace(direct, time, "T ["));
  EXPECT_EQ(std::count(gathered.begin(), gathered.end(), '\n'), (long)texts.size());
  EXPECT_EQ(gathered.substr(gathered.size() - 2047).substr(PrefixLength(), 5), "zzzzz");
}
