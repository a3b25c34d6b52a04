// ZK_CrashDump's start-up against a stand-in game: command line, access to the game, request
// checks, the terminated path and the heap range copy. The scripted dbghelp writes the dumps.
#include <stdio.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "e2e.h"
#include "helper_game.h"

namespace {
// The exception code is fixed, so this matches only games whose request arguments leave the code
// at its default.
std::string RequestLine(const Game& game, const char* rest) {
  char text[256];
  snprintf(text, sizeof text, "pedido lido: pid %lu, codigo 0xC0000005, %s", game.processId, rest);
  return text;
}

// Swaps separators one for one, so the length stays the same; the 259-character path test counts
// on that.
std::string WindowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}
} // namespace

TEST(HelperStartup, NoArgumentsWritesUsageAndExits5) {
  std::string folder = MakeHelperFolder("write 100");
  // The script is ready to write a dump, so the empty record checked below shows that the helper
  // stopped before calling the writer.
  EXPECT_EQ(RunHelper(folder, ""), 5ul);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "uso: ZK_CrashDump.exe <pid> <endereco do pedido> [handle]. Este programa e' "
            "chamado pelo ZK_CrashLog.asi; nao faz nada sozinho.");
  EXPECT_TRUE(StandinRecord(folder).empty());
}

// A process id without a request address must end the same way as no arguments at all.
TEST(HelperStartup, OnlyPidWritesUsageAndExits5) {
  std::string folder = MakeHelperFolder("write 100");
  EXPECT_EQ(RunHelper(folder, "1234"), 5ul);
  EXPECT_EQ(CountLines(ReadLogLines(folder), "uso: ZK_CrashDump.exe ", true), 1);
}

// Which handle the helper works through, by the third argument.
enum HandleArgument { kNone, kZero, kOtherProcess, kInheritedGame };

class HelperAccess : public testing::TestWithParam<HandleArgument> {};

// Only an inherited handle that refers to the game itself may be used. With no handle, a zero one
// or one to another process, the helper must fall back to OpenProcess and still write the dump.
TEST_P(HelperAccess, RequestLineNamesTheAccessUsed) {
  std::string folder = MakeHelperFolder("write 4096");
  Game game = StartGame(folder, "type=2");
  std::string arguments = GameArguments(game);
  HANDLE passed = nullptr;
  char text[32];
  switch (GetParam()) {
  case kNone: break;
  case kZero: arguments += " 0"; break;
  case kOtherProcess:
    // A valid process handle in the helper, but of this test program, not of the game.
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &passed, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    // The handle travels as bare hex digits. An inherited handle has the same value in the child,
    // so the number is all the helper needs.
    snprintf(text, sizeof text, " %llX", (unsigned long long)(uintptr_t)passed);
    arguments += text;
    break;
  case kInheritedGame:
    passed = InheritableGameHandle(game);
    snprintf(text, sizeof text, " %llX", (unsigned long long)(uintptr_t)passed);
    arguments += text;
    break;
  }
  EXPECT_EQ(RunHelper(folder, arguments), 0ul);
  // Must come before EndGame, which would terminate the game and clear the handle. A zero wait
  // that times out means the process is still running.
  EXPECT_EQ(WaitForSingleObject(game.process, 0), (DWORD)WAIT_TIMEOUT) << "the game stays alive";
  EndGame(game);
  // The duplicate has to stay open until the helper has run, or there would be nothing to inherit.
  if (passed) CloseHandle(passed);

  const char* access = GetParam() == kInheritedGame ? "handle herdado" : "OpenProcess";
  std::string expected =
      RequestLine(game,
                  "tipo medio, sem excecao associada, 0 faixas de heap; acesso ao jogo por ") +
      access;
  std::vector<std::string> lines = ReadLogLines(folder);
  // Index 0 requires the request line to be the first one logged. The conditional keeps the
  // failure message from indexing an empty list.
  EXPECT_EQ(FindLine(lines, expected), 0) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), 4096);
}

INSTANTIATE_TEST_SUITE_P(ByHandleArgument, HelperAccess,
                         testing::Values(kNone, kZero, kOtherProcess, kInheritedGame));

// A request that fails its checks: one line, exit 4, the dump writer never called, no file.
struct BadRequest {
  const char* name;
  const char* requestArgs;
  const char* expectedLine; // %lu: the game's process id, when the line names it
};

// gtest calls this when it prints a parameter; otherwise it would dump the struct's raw bytes.
void PrintTo(const BadRequest& bad, std::ostream* out) { *out << bad.name; }

class HelperRejects : public testing::TestWithParam<BadRequest> {};

TEST_P(HelperRejects, WithOneLineAndExit4) {
  const BadRequest& bad = GetParam();
  std::string folder = MakeHelperFolder("write 4096");
  Game game = StartGame(folder, bad.requestArgs);
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 4ul);
  EndGame(game);
  char expected[160];
  // The table text serves as the format. The OtherPid row has no %lu because the line names the
  // false id 4242; printf functions ignore the surplus argument.
  snprintf(expected, sizeof expected, bad.expectedLine, game.processId);
  std::vector<std::string> lines = ReadLogLines(folder);
  // Exactly one line means that neither a request line nor a dump line followed the rejection.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], expected);
  EXPECT_TRUE(StandinRecord(folder).empty());
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), -1);
}

// The magic is logged as a little-endian DWORD, so the bytes Z K C E (5A 4B 43 45) appear as
// 0x45434B5A. Every other row keeps the right magic and breaks a single field. Versions on both
// sides of 16 are refused, so a newer layout is no more acceptable than an older one.
INSTANTIATE_TEST_SUITE_P(
    BadRequests, HelperRejects,
    testing::Values(BadRequest{"WrongMagic", "magic=ZKCE",
                               "pedido invalido (magic 0x45434B5A, versao 16, pid %lu)"},
                    BadRequest{"WrongVersion", "version=14",
                               "pedido invalido (magic 0x44434B5A, versao 14, pid %lu)"},
                    // The layout before the UTF-16 path: its path field would be read as garbage.
                    BadRequest{"PreviousLayout", "version=15",
                               "pedido invalido (magic 0x44434B5A, versao 15, pid %lu)"},
                    BadRequest{"NextVersion", "version=17",
                               "pedido invalido (magic 0x44434B5A, versao 17, pid %lu)"},
                    BadRequest{"OtherPid", "pid=4242",
                               "pedido invalido (magic 0x44434B5A, versao 16, pid 4242)"}),
    [](const testing::TestParamInfo<BadRequest>& info) { return std::string(info.param.name); });

TEST(HelperStartup, UnreadableRequestAddressExits4) {
  std::string folder = MakeHelperFolder("write 4096");
  Game game = StartGame(folder, "type=2");
  char arguments[64];
  // The address is parsed as hex, so "10" is 0x10. That lies in the lowest 64 KB, which Windows
  // keeps unmapped, so the read must fail although the process itself opens.
  snprintf(arguments, sizeof arguments, "%lu 10", game.processId);
  EXPECT_EQ(RunHelper(folder, arguments), 4ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, leaving the error number open.
  EXPECT_EQ(lines[0].rfind("nao consegui ler o pedido em 0x10 (erro ", 0), 0u) << lines[0];
  EXPECT_TRUE(StandinRecord(folder).empty());
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), -1);
}

TEST(HelperStartup, GameThatCannotBeOpenedExits4) {
  std::string folder = MakeHelperFolder("write 4096");
  Game game = StartGame(folder, "type=2");
  // An id that names no process. (A game that has just ended is no good here: on Wine its id
  // still opens for a while after the last handle to it is closed; Windows refuses it.)
  const unsigned long noProcess = 0xFFFFFFF0ul;
  char arguments[64];
  // The request address is a real one, so the process id is the only thing wrong.
  snprintf(arguments, sizeof arguments, "%lu %llX", noProcess, game.requestAddress);
  EXPECT_EQ(RunHelper(folder, arguments), 4ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 1u);
  char expected[64];
  snprintf(expected, sizeof expected, "nao consegui abrir o processo %lu (erro ", noProcess);
  EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
  EXPECT_TRUE(StandinRecord(folder).empty());
}

TEST(HelperStartup, UnterminatedPathIsCutAt259Characters) {
  std::string folder = MakeHelperFolder("write 4096");
  Game game = StartGame(folder, "type=2 path=long");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 0ul);
  EndGame(game);
  std::string path = WindowsPath(folder) + "\\long_";
  // Pads the name to the cut: a 60-character folder plus the 6 of "\long_" leaves 193 x's. With
  // the NUL, 259 characters fill MAX_PATH. The folder may have at most 253 characters, or the
  // unsigned subtraction wraps.
  path.append(259 - path.size(), 'x');
  EXPECT_EQ(FileSize(path), 4096);
  // The request line comes first, so the dump line is at index 1; 4096 bytes are logged as 4 KB.
  EXPECT_EQ(FindLine(ReadLogLines(folder), "dump medio: GRAVADO " + path + " (4 KB, ", 0, true), 1);
}

// The count field as the game wrote it, and what the helper works with.
struct RangeCount {
  const char* name;
  // `ranges` lists the ranges the game holds, while `count` and `list` replace the fields that
  // describe them, so the two can disagree.
  const char* requestArgs;
  long expected;
};

void PrintTo(const RangeCount& count, std::ostream* out) { *out << count.name; }

class HelperRangeCount : public testing::TestWithParam<RangeCount> {};

// The log line shows the count after clamping, which makes it visible from outside. Exit 0 is part
// of the rule: a bad count costs ranges, never the dump.
TEST_P(HelperRangeCount, IsClampedBeforeTheCopy) {
  std::string folder = MakeHelperFolder("memory 4096");
  Game game = StartGame(folder, GetParam().requestArgs);
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 0ul);
  EndGame(game);
  char rest[160];
  snprintf(rest, sizeof rest,
           "tipo medio, sem excecao associada, %ld faixas de heap; acesso ao jogo por OpenProcess",
           GetParam().expected);
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ(FindLine(lines, RequestLine(game, rest)), 0) << (lines.empty() ? "" : lines[0]);
}

// Below zero becomes 0 (-5 gives 0) and above the capacity becomes 6000 (7000 gives 6000).
// NullList has two ranges but a null list pointer: it counts as 0 without a read error, since the
// request line must still be the first in the log.
INSTANTIATE_TEST_SUITE_P(
    Counts, HelperRangeCount,
    testing::Values(RangeCount{"Negative", "ranges=good count=-5", 0},
                    RangeCount{"Zero", "ranges=good count=0", 0},
                    RangeCount{"AboveCapacity", "ranges=good count=7000", 6000},
                    RangeCount{"NullList", "ranges=good,good list=0", 0},
                    RangeCount{"Three", "ranges=good,good,good", 3}),
    [](const testing::TestParamInfo<RangeCount>& info) { return std::string(info.param.name); });

// Unlike a null list, an address that is set but unreadable is reported. The failure line comes
// before the request line, which then gives 0 ranges instead of 3.
TEST(HelperStartup, UnreadableRangeListIsLoggedAndTheDumpGoesOn) {
  std::string folder = MakeHelperFolder("memory 4096");
  Game game = StartGame(folder, "type=2 ranges=good,good,good list=0x10");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 0ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("nao consegui ler as 3 faixas de heap (erro ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("): o dump sai sem elas"), std::string::npos) << lines[0];
  EXPECT_EQ(FindLine(lines, RequestLine(game,
                                        "tipo medio, sem excecao associada, 0 faixas de heap; "
                                        "acesso ao jogo por OpenProcess")),
            1);
  // The writer's side must agree with the log: no range may reach it from the failed copy.
  EXPECT_EQ(CountLines(StandinRecord(folder), "range ", true), 0);
}

// A dbghelp.dll without the dump writer: one line, exit 2, and no file is created.
TEST(HelperStartup, DbghelpWithoutTheWriterExits2) {
  std::string folder = MakeHelperFolder(nullptr);
  CopyBuildFile(folder, "zk_empty.dll", "dbghelp.dll");
  Game game = StartGame(folder, "type=2");
  EXPECT_EQ(RunHelper(folder, GameArguments(game)), 2ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 1u);
  // 127 is ERROR_PROC_NOT_FOUND: the DLL loaded but lacks the function. A DLL that could not be
  // found would give 126.
  EXPECT_EQ(lines[0], "dbghelp.dll indisponivel (erro 127)");
  // -1 and not 0: not even an empty dump file may be left.
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), -1);
}
