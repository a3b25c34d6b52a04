// ZK_CrashDump with a dbghelp.dll that cannot be loaded or lacks the dump writer: the helper
// says why in the log, creates no dump file, ends with "no dump" (2) and leaves the game running.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "game_request.h"
#include "helper_game.h"

namespace {
const unsigned kHelperLimitMs = 120000;

std::string HelperLine(const Game& game) { return "\"ZK_CrashDump.exe\" " + GameArguments(game); }

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

} // namespace

// A dbghelp.dll in the helper's folder that is found first but cannot be used.
struct BrokenDbghelp {
  const char* name;
  const char* buildFolder;
};

void PrintTo(const BrokenDbghelp& broken, std::ostream* out) { *out << broken.name; }

class HelperWithoutDbghelp : public testing::TestWithParam<BrokenDbghelp> {};

TEST_P(HelperWithoutDbghelp, SaysSoAndEndsWithoutADump) {
  std::string folder = MakeHelperFolder(); // with the override that prefers the folder's copy
  CopyBuildFile(folder, std::string(GetParam().buildFolder) + "\\dbghelp.dll", "dbghelp.dll");
  Game game = StartGame(folder, "type=2 exception=1");
  ASSERT_NE(game.process, nullptr);
  EXPECT_EQ(RunWithCommandLine(folder, HelperLine(game), kHelperLimitMs), 2ul);
  EXPECT_EQ(WaitForSingleObject(game.process, 0), (DWORD)WAIT_TIMEOUT) << "the game runs on";
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWith(lines[0], "dbghelp.dll indisponivel (erro ")) << lines[0];
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), -1) << "no dump file is created";
}

INSTANTIATE_TEST_SUITE_P(Broken, HelperWithoutDbghelp,
                         testing::Values(BrokenDbghelp{"RefusesToLoad", "dbghelp_refuses_load"},
                                         BrokenDbghelp{"LacksTheWriter", "dbghelp_without_writer"}),
                         [](const testing::TestParamInfo<BrokenDbghelp>& info) {
                           return std::string(info.param.name);
                         });
