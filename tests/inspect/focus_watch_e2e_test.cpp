// The focus watch end to end: the stand-in game's window comes to the front, is minimised and
// restored, and another program's window takes the front for a while. Runs in the prefix with
// Wine's null display driver, which creates windows and keeps the foreground (without a display
// Wine has no foreground window at all).
#include <windows.h>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {
const char kFocusPrefix[] = "foco: ";
const char kGameInFront[] = "foco: a janela do JOGO esta em primeiro plano";
const char kGameMinimised[] = "foco: a janela do jogo esta em primeiro plano, minimizada";
const char kOtherInFront[] = "foco: OUTRA janela esta em primeiro plano (o jogo esta sem foco)";

std::vector<std::string> FocusLines(const std::vector<std::string>& lines) {
  std::vector<std::string> focus;
  for (const std::string& line : lines)
    if (line.compare(0, sizeof kFocusPrefix - 1, kFocusPrefix) == 0) focus.push_back(line);
  return focus;
}
} // namespace

// Each change is written once, with the same words as ever, and nothing between changes: the
// watch asks who owns the front window only when another window comes to the front, so a window
// of another program that takes the front, and the game's that takes it back, must still show.
TEST(FocusWatch, EachChangeOfTheFrontWindowIsWrittenOnce) {
  std::string game = MakeGameFolder();
  WriteFile(game + "\\ZK_CrashLog.ini", "[travamento]\r\nSegundos=0\r\n");
  HostRun run = RunHost(game,
                        "window 1000 foreground 1000 minimize 1000 restore 1000 "
                        "window-elsewhere 1500 foreground 1000",
                        90000);
  ASSERT_FALSE(run.timedOut) << run.output;
  ASSERT_NE(run.output.find("host: window elsewhere was in front"), std::string::npos)
      << run.output;
  std::vector<std::string> focus = FocusLines(ReadLogLines(game));
  // The first look may come before the game's window exists: then the game is out of focus first.
  if (!focus.empty() && focus[0] == kOtherInFront) focus.erase(focus.begin());
  std::vector<std::string> expected = {kGameInFront, kGameMinimised, kGameInFront, kOtherInFront,
                                       kGameInFront};
  EXPECT_EQ(focus, expected) << run.output;
}
