// The helper's time limits, each run at its real length: the medium attempt's 70-second deadline
// and the 170-second watchdog that ends the game and the helper.
#include <stdio.h>

#include <gtest/gtest.h>

#include "e2e.h"
#include "helper_game.h"

// A medium dump that would run past its 70-second budget is cancelled through CancelCallback
// and the small one is written instead.
TEST(HelperSlow, MediumCancelledAtItsDeadlineThenSmallWritten) {
  std::string folder = MakeHelperFolder("cancel 3000000\nwrite 2048");
  Game game = StartGame(folder, "type=2");
  EXPECT_EQ(RunHelper(folder, GameArguments(game), 150000), 1ul);
  EndGame(game);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(LineWith(lines,
                     "dump medio: FALHOU (MiniDumpWriteDump devolveu 0, erro 0x800704C7, "
                     "3000000 bytes gravados antes de falhar, ",
                     " ms, CANCELADO por passar do prazo)"),
            1)
      << lines[1];
  EXPECT_EQ(LineWith(lines, "dump pequeno: GRAVADO "), 2);
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), 2048);
  std::vector<std::string> record = StandinRecord(folder);
  EXPECT_EQ(CountLines(record, "cancelled after ", true), 1);
  EXPECT_EQ(CountLines(record, "cancel guard overwritten"), 0);
}

// A writer that never returns and never asks to be cancelled: the watchdog ends the game with the
// status it was ending with, and the helper with 3.
TEST(HelperSlow, WatchdogEndsGameAndHelperAfter170Seconds) {
  std::string folder = MakeHelperFolder("hang");
  Game game = StartGame(folder, "type=2 code=0xC0000409");
  EXPECT_EQ(RunHelper(folder, GameArguments(game), 240000), 3ul);
  EXPECT_EQ(WaitForSingleObject(game.process, 10000), (DWORD)WAIT_OBJECT_0);
  EXPECT_EQ(EndGame(game), 0xC0000409ul);
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "tempo total de 170 s estourado: encerro o jogo (codigo 0xC0000409) e saio");
  EXPECT_EQ(FileSize(DefaultDumpPath(folder)), 0) << "the file the writer had open stays, empty";
}
