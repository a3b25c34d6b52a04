// The hang watch end to end: the stand-in game owns a window and stops answering it. Runs in the
// prefix with Wine's null display driver (without a display Wine creates no window), with
// [travamento] Segundos=2 so each case takes seconds; every stall lasts well beyond it, and the
// game pumps 3 s or more after a stall, for the probe's next answer to arrive (at most 2 s apart).
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "e2e.h"

namespace {
const char* const kHangLine = "TRAVAMENTO: a janela do jogo nao responde ha ";
const char* const kRecoveryLine = "o jogo voltou a responder apos ";
const char* const kTwoSeconds = "[travamento]\r\nSegundos=2\r\n";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The number after `marker` in the host's output, or 0.
unsigned long NumberAfter(const std::string& output, const std::string& marker, int base = 10) {
  size_t at = output.find(marker);
  return at == std::string::npos ? 0 : strtoul(output.c_str() + at + marker.size(), nullptr, base);
}

std::string GameWithDumps(const std::string& ini) {
  std::string game = MakeGameFolder();
  CopyBuildFile(game, "ZK_CrashDump.exe");
  WriteFile(game + "\\ZK_CrashLog.ini", ini);
  return game;
}

int CountDumps(const std::string& game) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((game + "\\ZK_CrashLog_*.dmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  do ++count;
  while (FindNextFileA(search, &found));
  FindClose(search);
  return count;
}

// Line indices in order, each found after the one before; -1 for one that is missing.
std::vector<int> InOrder(const std::vector<std::string>& lines,
                         const std::vector<std::string>& prefixes, int from) {
  std::vector<int> found;
  for (const std::string& prefix : prefixes) {
    int at = FindLine(lines, prefix, from, true);
    EXPECT_GE(at, 0) << "missing after line " << from << ": " << prefix;
    found.push_back(at);
    if (at >= 0) from = at + 1;
  }
  return found;
}

// The frame lines right after line `at`.
std::vector<std::string> FramesAfter(const std::vector<std::string>& lines, int at) {
  std::vector<std::string> frames;
  for (size_t i = at + 1; i < lines.size() && StartsWith(lines[i], "    #"); ++i)
    frames.push_back(lines[i]);
  return frames;
}

bool FrameInRange(const std::vector<std::string>& frames, unsigned long begin, unsigned long end) {
  for (const std::string& frame : frames) {
    size_t at = frame.find(" zk_host.exe+0x");
    if (at == std::string::npos) continue;
    unsigned long offset = strtoul(frame.c_str() + at + 15, nullptr, 16);
    if (offset >= begin && offset < end) return true;
  }
  return false;
}
} // namespace

// Two hangs of the main thread with the script host running and an error box open: each is
// reported once, the first with a dump, and the game runs on to its normal exit. The game answers
// until the first hang's dump is written, however long it took under load (the watch looks for
// the next hang once that dump is done; the recovery line may come while it is written), and two
// seconds more: on a quiet machine the dump ends with the first stall, and a second stall at once
// would be one hang to the watch.
TEST(HangWatch, ReportsEachHangOnceDumpsTheFirstAndSeesTheGameRecover) {
  std::string game = GameWithDumps(kTwoSeconds);
  CopyBuildFile(game, "ScriptHookV.dll");
  HostRun run = RunHost(game,
                        "pre ScriptHookV.dll window 2500 msgbox-open pump 500 stall 6000 "
                        "pump-until \"minidump: ZK_CrashDump.exe terminou\" 60000 pump 2000 "
                        "stall 5000 pump 3000 exit 0",
                        90000);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  unsigned long mainThread = NumberAfter(run.output, "host: window ok (thread ");
  unsigned long begin = NumberAfter(run.output, "host: stall in zk_host.exe+0x", 16);
  unsigned long end = NumberAfter(run.output, "..0x", 16);
  ASSERT_NE(mainThread, 0u) << run.output;
  ASSERT_LT(begin, end) << run.output;

  std::vector<std::string> lines = ReadLogLines(game);
  ASSERT_EQ(CountLines(lines, kHangLine, true), 2);
  int hang = FindLine(lines, kHangLine, 0, true);
  EXPECT_EQ(lines[hang].substr(lines[hang].find(" s (thread")),
            " s (thread " + std::to_string(mainThread) + ")");
  EXPECT_GE(atoi(lines[hang].c_str() + strlen(kHangLine)), 2);

  // The stuck thread's whole stack reaches the function the host stopped answering in.
  std::vector<std::string> stuck = FramesAfter(lines, hang);
  ASSERT_GE(stuck.size(), 2u);
  EXPECT_TRUE(StartsWith(stuck[0], "    #00 "));
  EXPECT_TRUE(FrameInRange(stuck, begin, end))
      << "no frame in 0x" << std::hex << begin << "..0x" << end;

  std::vector<int> order =
      InOrder(lines,
              {"  thread ", "  memoria: ", "  contexto do jogo (travamento, ",
               "  messagebox aberta: [Erro] Falha ao carregar o mundo",
               "minidump: ZK_CrashDump.exe iniciado", kRecoveryLine, kHangLine, kRecoveryLine,
               "FIM DO PROCESSO: NtTerminateProcess codigo 0x00000000 (0)"},
              hang + 1);
  ASSERT_EQ(std::count(order.begin(), order.end(), -1), 0);
  int dumped = FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)");
  EXPECT_GT(dumped, order[4]);
  EXPECT_LT(dumped, order[6]);

  // Every other thread: one header with its id and at most 8 frames; never the stuck one.
  int headers = 0;
  for (int i = order[0]; i < order[1]; ++i) {
    if (!StartsWith(lines[i], "  thread ")) continue;
    ++headers;
    EXPECT_NE(lines[i], "  thread " + std::to_string(mainThread) + ":");
    EXPECT_LE(FramesAfter(lines, i).size(), 8u) << lines[i];
  }
  // The supervisor, the focus watch, the script host's thread and the box's thread at least.
  EXPECT_GE(headers, 4);

  // The script host's thread kept running: it is one of the other threads, not named as stuck.
  EXPECT_EQ(CountLines(lines, "  thread principal do jogo", true), 0);
  // The second hang writes its lines only: one helper run in all, one dump.
  EXPECT_EQ(CountLines(lines, "minidump: ZK_CrashDump.exe iniciado", true), 1);
  EXPECT_EQ(CountDumps(game), 1);
  EXPECT_NE(run.output.find("host: answering again"), std::string::npos);
}

// The script host's thread stops as well (a stall scheduled in its world at script time 0): the
// report names it with its whole stack after the stuck window thread's, and lists it only there.
TEST(HangWatch, StalledScriptThreadIsNamedWithTheStuckWindow) {
  std::string game = GameWithDumps(std::string(kTwoSeconds) + "[dump]\r\nTipo=nenhum\r\n");
  CopyBuildFile(game, "ScriptHookV.dll");
  WriteFile(game + "\\ScriptHookV.world", "0 player 0x0D7114C9\r\n0 stall 9000\r\n");
  HostRun run = RunHost(game, "pre ScriptHookV.dll window 1500 stall 6000 pump 1000 exit 0", 60000);
  ASSERT_FALSE(run.timedOut) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  int hang = FindLine(lines, kHangLine, 0, true);
  ASSERT_GE(hang, 0);
  const std::string named = "  thread principal do jogo (script ScriptHookV) parada tambem ha ";
  int script = FindLine(lines, named, hang, true);
  ASSERT_GE(script, 0);
  EXPECT_EQ(script, hang + 1 + (int)FramesAfter(lines, hang).size());
  std::vector<std::string> frames = FramesAfter(lines, script);
  bool inHost = false;
  for (const std::string& frame : frames)
    inHost |= frame.find(" ScriptHookV.dll+0x") != std::string::npos;
  EXPECT_TRUE(inHost) << "no frame in the script host";
  std::string thread = lines[script].substr(lines[script].find("(thread "));
  thread = thread.substr(8, thread.size() - 10); // "(thread N):"
  EXPECT_EQ(CountLines(lines, "  thread " + thread + ":"), 0);
}

// At most 64 other threads get their frames; one line counts the rest.
TEST(HangWatch, OtherThreadsStopAtSixtyFour) {
  std::string game = GameWithDumps(std::string(kTwoSeconds) + "[dump]\r\nTipo=nenhum\r\n");
  HostRun run = RunHost(game, "threads 80 window 1500 stall 5000 pump 1000 exit 0", 60000);
  ASSERT_FALSE(run.timedOut) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  int hang = FindLine(lines, kHangLine, 0, true);
  ASSERT_GE(hang, 0);
  int memory = FindLine(lines, "  memoria: ", hang, true);
  ASSERT_GT(memory, hang);
  int headers = 0;
  for (int i = hang; i < memory; ++i) headers += StartsWith(lines[i], "  thread ") ? 1 : 0;
  EXPECT_EQ(headers, 64);
  const std::string beyond = "  ... e mais ";
  ASSERT_TRUE(StartsWith(lines[memory - 1], beyond)) << lines[memory - 1];
  // The 80 idle threads and the game's own: more than 16 left out.
  EXPECT_GT(atoi(lines[memory - 1].c_str() + beyond.size()), 16);
  EXPECT_NE(lines[memory - 1].find(" threads fora do relatorio (limite de 64)"), std::string::npos);
}

// The game closes its window and opens another: the watch finds the new one and its hang is
// reported.
TEST(HangWatch, NewMainWindowIsFoundAgain) {
  std::string game = GameWithDumps(std::string(kTwoSeconds) + "[dump]\r\nTipo=nenhum\r\n");
  HostRun run = RunHost(
      game, "window 2500 window-close pump 1500 window 1500 stall 5000 pump 3000 exit 0", 60000);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_NE(run.output.find("host: window closed ok"), std::string::npos) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_EQ(CountLines(lines, kHangLine, true), 1);
  EXPECT_GE(FindLine(lines, kRecoveryLine, 0, true), FindLine(lines, kHangLine, 0, true));
}

// A loading screen that keeps pumping messages is busy, not hung (3 s: a loaded test machine
// may miss one probe, never three in a row).
TEST(HangWatch, LoadingThatKeepsAnsweringIsNoHang) {
  std::string game = GameWithDumps("[travamento]\r\nSegundos=3\r\n");
  HostRun run = RunHost(game, "window 1000 loading 7000 exit 0", 60000);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_NE(run.output.find("host: loading done"), std::string::npos) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_EQ(CountLines(lines, kHangLine, true), 0);
  EXPECT_EQ(CountDumps(game), 0);
}

TEST(HangWatch, ZeroSecondsMeansNoWatch) {
  std::string game = GameWithDumps("[travamento]\r\nSegundos=0\r\n");
  HostRun run = RunHost(game, "window 1000 stall 4000 exit 0", 60000);
  ASSERT_FALSE(run.timedOut) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_GE(FindLine(lines, "travamento: vigia desligada (ini [travamento] Segundos)"), 0);
  EXPECT_EQ(CountLines(lines, kHangLine, true), 0);
  EXPECT_EQ(CountDumps(game), 0);
}

// The window's thread ends the game with an access violation: while the helper writes the crash
// dump nothing answers the window, and the end-of-process report alone runs; one dump.
TEST(HangWatch, HangDuringTheEndOfProcessDumpIsNotReported) {
  std::string game = GameWithDumps(kTwoSeconds);
  HostRun run = RunHost(game, "window 1000 end-av", 90000);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0xC0000005u);
  std::vector<std::string> lines = ReadLogLines(game);
  int helperEnd =
      FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)");
  EXPECT_GE(helperEnd, 0);
  EXPECT_EQ(CountLines(lines, kHangLine, true), 0);
  EXPECT_EQ(CountLines(lines, "minidump: ZK_CrashDump.exe iniciado", true), 1);
  EXPECT_EQ(CountDumps(game), 1);
}

// Another thread holds the process heap's lock through the whole hang (under Wine the watch's
// own window probe then waits on it too): the report still runs to its end while the lock is held.
// With Tipo=nenhum no dump follows.
TEST(HangWatch, ReportCompletesWhileAnotherThreadHoldsTheHeapLock) {
  std::string game = GameWithDumps(std::string(kTwoSeconds) + "[dump]\r\nTipo=nenhum\r\n");
  HostRun run = RunHost(game, "window 1500 heap-hold stall 8000 pump 3000 exit 0", 90000);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.output.find("host: heap lock held too long"), std::string::npos) << run.output;
  unsigned long releasedAt = NumberAfter(run.output, "host: heap lock released at log byte ");
  ASSERT_GT(releasedAt, 0u) << run.output;

  std::string bytes = ReadFileBytes(game + "\\ZK_CrashLog.log");
  std::string whileHeld = bytes.substr(0, releasedAt);
  size_t hang = whileHeld.find(kHangLine);
  ASSERT_NE(hang, std::string::npos) << whileHeld;
  size_t memory = whileHeld.find("  memoria: ", hang);
  EXPECT_NE(memory, std::string::npos);
  EXPECT_NE(whileHeld.find("  contexto do jogo (travamento)", memory), std::string::npos);

  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_GE(FindLine(lines, "minidump: desligado ([dump] Tipo=nenhum)"),
            FindLine(lines, kHangLine, 0, true));
  EXPECT_GE(FindLine(lines, kRecoveryLine, 0, true), 0);
  EXPECT_EQ(CountDumps(game), 0);
}

// The whole game suspended from outside for longer than the limit (a debugger's break, a machine
// asleep): its window never missed an answer while it ran, so there is no hang and no dump.
TEST(HangWatch, SuspendedProcessIsNoHang) {
  std::string game = GameWithDumps("[travamento]\r\nSegundos=3\r\n");
  HostRun run = RunHost(game, "window 1500 suspend-me 8000 pump 3000 exit 0", 90000);
  ASSERT_FALSE(run.timedOut) << run.output;
  ASSERT_NE(run.output.find("host: suspended for 8000 ms"), std::string::npos) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_EQ(CountLines(lines, kHangLine, true), 0);
  EXPECT_EQ(CountDumps(game), 0);
}

// A second visible window without an owner, smaller, on a thread that never pumps messages (a
// mod's tool window), there before the game's own window: while the game's window answers there
// is no hang; when the game's window stops, the report names the game's thread, not the other's.
TEST(HangWatch, OnlyTheGamesWindowIsWatchedBesideAnotherStuckWindow) {
  std::string game = GameWithDumps(std::string(kTwoSeconds) + "[dump]\r\nTipo=nenhum\r\n");
  HostRun run = RunHost(game, "window-other window 7000 exit 0", 60000);
  ASSERT_FALSE(run.timedOut) << run.output;
  ASSERT_NE(run.output.find("host: other window ok"), std::string::npos) << run.output;
  EXPECT_EQ(CountLines(ReadLogLines(game), kHangLine, true), 0);

  game = GameWithDumps(std::string(kTwoSeconds) + "[dump]\r\nTipo=nenhum\r\n");
  run = RunHost(game, "window-other window 3000 stall 5000 pump 3000 exit 0", 60000);
  ASSERT_FALSE(run.timedOut) << run.output;
  unsigned long mainThread = NumberAfter(run.output, "host: window ok (thread ");
  ASSERT_NE(mainThread, 0u) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  ASSERT_EQ(CountLines(lines, kHangLine, true), 1);
  int hang = FindLine(lines, kHangLine, 0, true);
  EXPECT_EQ(lines[hang].substr(lines[hang].find(" s (thread")),
            " s (thread " + std::to_string(mainThread) + ")");
  EXPECT_GT(FindLine(lines, kRecoveryLine, hang, true), hang);
}

// The recovery line gives the silence from the last answer before the hang to the first answer
// after it, not the time the hang's dump took: a stall of 5 s, answered at most a probe round
// (about 1 s) before and after, reads 5 to 7 s, however long the helper wrote.
TEST(HangWatch, RecoveryLineGivesTheSilenceNotTheDumpTime) {
  std::string game = GameWithDumps(kTwoSeconds);
  HostRun run = RunHost(game,
                        "window 1500 stall 5000 pump-until \"minidump: ZK_CrashDump.exe terminou\" "
                        "90000 pump 2500 exit 0",
                        120000);
  ASSERT_FALSE(run.timedOut) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  int recovery = FindLine(lines, kRecoveryLine, 0, true);
  ASSERT_GE(recovery, 0);
  int seconds = atoi(lines[recovery].c_str() + strlen(kRecoveryLine));
  EXPECT_GE(seconds, 4) << lines[recovery];
  EXPECT_LE(seconds, 7) << lines[recovery];
  EXPECT_EQ(CountLines(lines, kRecoveryLine, true), 1);
}

// The game answers again while its hang's dump is still being written and ends soon after: the
// recovery line is in the log before the end report, and names the silence, not the dump.
TEST(HangWatch, RecoveryDuringTheDumpIsLoggedBeforeTheExit) {
  std::string game = GameWithDumps(kTwoSeconds);
  HostRun run = RunHost(game, "window 1500 stall 3500 pump 1500 exit 0", 120000);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0u);
  std::vector<std::string> lines = ReadLogLines(game);
  int hang = FindLine(lines, kHangLine, 0, true);
  ASSERT_GE(hang, 0);
  int recovery = FindLine(lines, kRecoveryLine, hang, true);
  int end = FindLine(lines, "FIM DO PROCESSO: NtTerminateProcess codigo 0x00000000 (0)");
  ASSERT_GT(recovery, hang);
  EXPECT_LT(recovery, end);
  EXPECT_LE(atoi(lines[recovery].c_str() + strlen(kRecoveryLine)), 5) << lines[recovery];
}

// The stuck thread holds the loader lock: the hang's dump is written while the game still hangs
// (the dump request needs no lock of the game), and the watch goes on.
TEST(HangWatch, StuckThreadHoldingTheLoaderLockStillGetsItsDump) {
  std::string game = GameWithDumps(kTwoSeconds);
  HostRun run = RunHost(game, "window 1500 stall-loader-locked 15000 pump 3000 exit 0", 120000);
  ASSERT_FALSE(run.timedOut) << run.output;
  std::vector<std::string> lines = ReadLogLines(game);
  int hang = FindLine(lines, kHangLine, 0, true);
  ASSERT_GE(hang, 0);
  int started = FindLine(lines, "minidump: ZK_CrashDump.exe iniciado (pid ", hang, true);
  int dumped =
      FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)", hang);
  int recovery = FindLine(lines, kRecoveryLine, hang, true);
  ASSERT_GT(started, hang);
  ASSERT_GT(dumped, started);
  ASSERT_GT(recovery, hang);
  // The helper was at work while the game still hung (its dump may take longer than the stall).
  EXPECT_LT(started, recovery);
  EXPECT_EQ(CountDumps(game), 1);
}
