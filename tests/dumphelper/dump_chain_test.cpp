// The chain of dump attempts, driven through the scripted dbghelp: which attempts run, with which
// type, exception and deadline, what each line says, the exit code and the file left behind.
#include <stdio.h>

#include <gtest/gtest.h>

#include "e2e.h"
#include "helper_game.h"

namespace {
// The stand-in's record lines that start with `prefix`.
std::vector<std::string> Recorded(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : StandinRecord(folder))
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// "call N type 0x... size ..." records, reduced to the type of each call.
std::vector<std::string> CallTypes(const std::string& folder) {
  std::vector<std::string> types;
  for (const std::string& line : Recorded(folder, "call ")) {
    size_t at = line.find(" type ");
    types.push_back(line.substr(at + 6, line.find(' ', at + 6) - at - 6));
  }
  return types;
}

const char kNothingWritten[] =
    "nenhuma tentativa gravou o dump; o arquivo vazio foi removido e as "
    "linhas acima dizem o motivo de cada uma";
} // namespace

TEST(DumpChain, MediumRequestWrittenAtOnce) {
  std::string folder = MakeHelperFolder("write 5000");
  Game game = StartGame(folder, "type=2");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 0ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("dump medio: GRAVADO ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("ZK_CrashLog_20260102_030405.dmp (4 KB, "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(" ms, sem excecao associada, 0 faixas de heap pedidas, 0 incluidas pelo "
                          "gravador)"),
            std::string::npos);
  EXPECT_EQ(CallTypes(folder), std::vector<std::string>({"0x3975"}));
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), 5000);
}

TEST(DumpChain, SmallRequestNeverTriesMedium) {
  std::string folder = MakeHelperFolder("fail 0 31\nwrite 100");
  Game game = StartGame(folder, "type=1");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 1ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_NE(lines[0].find("tipo pequeno"), std::string::npos) << lines[0];
  EXPECT_EQ(LineWith(lines,
                     "dump pequeno: FALHOU (MiniDumpWriteDump devolveu 0, erro 0x0000001F, "
                     "0 bytes gravados antes de falhar, ",
                     " ms)"),
            1);
  EXPECT_EQ(LineWith(lines, "dump minimo: GRAVADO "), 2);
  EXPECT_EQ(LineWith(lines, "dump medio"), -1);
  EXPECT_EQ(CallTypes(folder), std::vector<std::string>({"0x1964", "0x1020"}));
}

TEST(DumpChain, SuccessThatLeavesAnEmptyFileCountsAsFailure) {
  std::string folder = MakeHelperFolder("empty\nwrite 3000");
  Game game = StartGame(folder, "type=2");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 1ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ(LineWith(lines,
                     "dump medio: FALHOU (MiniDumpWriteDump devolveu 1, erro 0x00000000, 0 "
                     "bytes gravados antes de falhar, ",
                     " ms)"),
            1);
  EXPECT_EQ(LineWith(lines, "dump pequeno: GRAVADO "), 2);
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), 3000);
}

// Without the exception there is no attempt without it: three failures, file removed, exit 2.
// The failed attempts' bytes are reported, and each next attempt starts on an empty file.
TEST(DumpChain, AllAttemptsFailingRemoveTheFile) {
  std::string folder = MakeHelperFolder("fail 3145728 8");
  Game game = StartGame(folder, "type=2");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 2ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 5u);
  const char* names[] = {"medio", "pequeno", "minimo"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(LineWith(lines,
                       std::string("dump ") + names[i] +
                           ": FALHOU (MiniDumpWriteDump devolveu 0, erro 0x00000008, "
                           "3145728 bytes gravados antes de falhar, ",
                       " ms)"),
              i + 1);
  EXPECT_EQ(lines[4], kNothingWritten);
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), -1);
  std::vector<std::string> calls = Recorded(folder, "call ");
  ASSERT_EQ(calls.size(), 3u);
  for (const std::string& call : calls) EXPECT_NE(call.find(" size 0 "), std::string::npos) << call;
  EXPECT_EQ(CallTypes(folder), std::vector<std::string>({"0x3975", "0x1964", "0x1020"}));
}

TEST(DumpChain, LastAttemptLeavesTheExceptionOut) {
  std::string folder = MakeHelperFolder("fail 10 31\nfail 10 31\nfail 10 31\nwrite 2048");
  Game game = StartGame(folder, "type=2 exception=1");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 1ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_NE(lines[0].find("tipo medio, com a excecao, "), std::string::npos) << lines[0];
  EXPECT_EQ(LineWith(lines, "dump minimo sem a excecao: GRAVADO ",
                     " ms, sem excecao associada, 0 faixas de heap pedidas, 0 incluidas pelo "
                     "gravador)"),
            4);
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), 2048);

  // The first three carry the request's EXCEPTION_POINTERS, read in the game; the last none.
  char withException[128];
  snprintf(withException, sizeof withException,
           "exception yes thread %lu pointers 0x%llX client 1 ", game.faultingThreadId,
           game.requestAddress + 40);
  std::vector<std::string> calls = Recorded(folder, "call ");
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(calls[i].find(withException), std::string::npos) << calls[i];
  EXPECT_NE(calls[3].find("exception no "), std::string::npos) << calls[3];
  EXPECT_EQ(CallTypes(folder), std::vector<std::string>({"0x3975", "0x1964", "0x1020", "0x1020"}));
}

TEST(DumpChain, SmallChainWithExceptionEndsWithoutIt) {
  std::string folder = MakeHelperFolder("fail 0 31");
  Game game = StartGame(folder, "type=1 exception=1");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 2ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ(LineWith(lines, "dump pequeno: FALHOU "), 1);
  EXPECT_EQ(LineWith(lines, "dump minimo: FALHOU "), 2);
  EXPECT_EQ(LineWith(lines, "dump minimo sem a excecao: FALHOU "), 3);
  EXPECT_EQ(FindLine(lines, kNothingWritten), 4);
  EXPECT_EQ(CallTypes(folder), std::vector<std::string>({"0x1964", "0x1020", "0x1020"}));
}

TEST(DumpChain, FileThatCannotBeCreatedFailsEveryAttempt) {
  std::string folder = MakeHelperFolder("write 100");
  Game game = StartGame(folder, "type=2 path=missing");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 2ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(LineWith(lines, "dump medio: nao consegui criar ", ")"), 1);
  EXPECT_NE(lines[1].find("nao_existe\\ZK_CrashLog_20260102_030405.dmp (erro 3)"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(LineWith(lines, "dump pequeno: nao consegui criar "), 2);
  EXPECT_EQ(LineWith(lines, "dump minimo: nao consegui criar "), 3);
  EXPECT_EQ(lines[4], kNothingWritten);
  EXPECT_TRUE(StandinRecord(folder).empty());
}

// Heap ranges: only whole, committed, readable ranges of sane size and address, in list order;
// offered in the medium and small attempts, never in the minimal one. Unreadable memory is
// skipped through Status at offset 0 of the vendor's record, nothing written past its 52 bytes.
TEST(DumpChain, HeapRangesOfferedOnlyWhenWholeAndOnlyInLargerDumps) {
  std::string folder = MakeHelperFolder("memory 0\nmemory 0\nmemory 4096");
  Game game = StartGame(folder, "type=2 ranges=good,big,zero,low,partial,guard,good");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 1ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_NE(lines[0].find(", 7 faixas de heap;"), std::string::npos) << lines[0];
  EXPECT_EQ(LineWith(lines, "dump minimo: GRAVADO ",
                     " ms, sem excecao associada, 0 faixas de heap pedidas, 0 incluidas pelo "
                     "gravador)"),
            3);

  // The host publishes nothing of its ranges but the list; the two good ones are recognised by
  // their length and by being the only ones offered.
  std::vector<std::string> record = StandinRecord(folder);
  std::vector<std::vector<std::string>> offeredPerCall;
  for (const std::string& line : record) {
    if (line.rfind("call ", 0) == 0) offeredPerCall.push_back({});
    else if (line.rfind("range ", 0) == 0) offeredPerCall.back().push_back(line);
  }
  ASSERT_EQ(offeredPerCall.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(offeredPerCall[i].size(), 2u) << "attempt " << i;
    for (const std::string& range : offeredPerCall[i])
      EXPECT_EQ(range.substr(range.rfind(' ')), " 2560") << range;
    EXPECT_NE(offeredPerCall[i][0], offeredPerCall[i][1]);
  }
  EXPECT_EQ(offeredPerCall[1], offeredPerCall[0]) << "each attempt starts at the first range";
  EXPECT_TRUE(offeredPerCall[2].empty());
  EXPECT_EQ(CountLines(record, "readfailure result 1 status 0x00000000 guard intact"), 3);
}

// The line counts what the writer took, not what the list holds: of seven ranges two are whole
// and readable, and the stand-in writer takes every one it is offered.
TEST(DumpChain, WrittenLineCountsTheRangesTheWriterTook) {
  std::string folder = MakeHelperFolder("memory 4096");
  Game game = StartGame(folder, "type=2 ranges=good,big,zero,low,partial,guard,good");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 0ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ(LineWith(lines, "dump medio: GRAVADO ",
                     " ms, sem excecao associada, 7 faixas de heap pedidas, 2 incluidas pelo "
                     "gravador)"),
            1);
}

// A crash inside the helper (here, inside the dump writer) ends the game with its own status and
// the helper with 5, instead of leaving the game blocked in its termination.
TEST(HelperCrash, CrashFilterEndsGameAndExits5) {
  std::string folder = MakeHelperFolder("crash");
  Game game = StartGame(folder, "type=2 code=0xE0001234");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 5ul);
  EXPECT_EQ(WaitForSingleObject(game.process, 10000), (DWORD)WAIT_OBJECT_0);
  EXPECT_EQ(EndGame(game), 0xE0001234ul);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("o proprio ZK_CrashDump falhou (excecao 0xC0000005 em ", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find("): encerro o jogo e saio"), std::string::npos) << lines[1];
}

// The same crash while dumping a hung game (the hang code): the game is left running.
TEST(HelperCrash, CrashFilterLeavesAHungGameRunning) {
  std::string folder = MakeHelperFolder("crash");
  Game game = StartGame(folder, "type=2 code=0xCFFFFFFF");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 5ul);
  EXPECT_EQ(WaitForSingleObject(game.process, 2000), (DWORD)WAIT_TIMEOUT) << "the game was ended";
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("o proprio ZK_CrashDump falhou (excecao 0xC0000005 em ", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find("): o jogo travado segue rodando; saio"), std::string::npos) << lines[1];
}

// Another game of the same folder wrote a dump of this name in the same second: the helper writes
// the next free variant, names it in its line, and leaves the other game's file alone, also when
// every attempt of its own fails.
struct TakenNameCase {
  const char* name;
  const char* script;
  DWORD exitCode;
  long long size; // of the "_3" variant afterwards; -1: removed
};

void PrintTo(const TakenNameCase& c, std::ostream* out) { *out << c.name; }

class DumpChainTakenName : public testing::TestWithParam<TakenNameCase> {};

TEST_P(DumpChainTakenName, GetsTheNextFreeVariant) {
  const TakenNameCase& c = GetParam();
  std::string folder = MakeHelperFolder(c.script);
  std::string taken = DefaultDumpPath(folder);
  std::string stem = taken.substr(0, taken.size() - 4);
  WriteFile(taken, "dump de outro jogo");
  WriteFile(stem + "_2.dmp", "dump de mais um jogo");
  Game game = StartGame(folder, "type=2 exception=1");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), c.exitCode);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  if (c.size > 0) {
    int written = LineWith(lines, "dump pequeno: GRAVADO ");
    ASSERT_GE(written, 0);
    EXPECT_NE(lines[written].find("ZK_CrashLog_20260102_030405_3.dmp (2 KB, "), std::string::npos)
        << lines[written];
    EXPECT_NE(LineWith(lines, "dump medio: FALHOU "), -1);
  } else {
    EXPECT_EQ(FindLine(lines, kNothingWritten), 5); // after the request and four attempts
  }
  EXPECT_EQ(FileSize(stem + "_3.dmp"), c.size);
  EXPECT_EQ(ReadFileBytes(taken), "dump de outro jogo");
  EXPECT_EQ(ReadFileBytes(stem + "_2.dmp"), "dump de mais um jogo");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpChainTakenName,
    testing::Values(TakenNameCase{"SecondAttemptWrites", "fail 0 31\nwrite 3000", 1, 3000},
                    TakenNameCase{"EveryAttemptFails", "fail 0 31\nfail 0 31\nfail 0 31\nfail 0 31",
                                  2, -1}),
    [](const testing::TestParamInfo<TakenNameCase>& info) { return std::string(info.param.name); });
