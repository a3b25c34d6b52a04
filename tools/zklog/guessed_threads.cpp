// Threads first seen while several games ran: given to the newer game and counted as a guess
// once their lines change an answer; a second end in one run, or the helper naming the other
// game, proves a guess wrong and moves the end. Called by the run router and the helper's routing.
#include <algorithm>

#include "run_router.h"

namespace {
const size_t kMaxGuessedThreads = 64; // guessed threads remembered for later evidence

GuessedThread* GuessOf(LogScan& scan, uint64_t thread) {
  for (GuessedThread& guess : scan.guessed)
    if (guess.thread == thread && !guess.resolved) return &guess;
  return nullptr;
}

// A guessed thread's line that changes what its run's answer is: from then on the guess shows.
bool ChangesAnAnswer(std::string_view text) {
  // Their first letters: most lines are passed by on one look.
  switch (text.empty() ? '\0' : text[0]) {
  case 'F':
  case 'E':
  case 'M':
  case 'T':
  case 'G':
  case 'R':
  case 'm': break;
  default: return false;
  }
  const std::string_view kHeadlines[] = {"FIM DO PROCESSO: ",
                                         "EXCECAO ",
                                         "MESSAGEBOX [",
                                         "TRAVAMENTO: ",
                                         "GPU REMOVIDA: ",
                                         "RaiseFailFastException ",
                                         "minidump: ZK_CrashDump.exe",
                                         "minidump gravado",
                                         "minidump FALHOU"};
  for (std::string_view headline : kHeadlines)
    if (StartsWith(text, headline)) return true;
  return false;
}

// The other game still running besides `id` (the newest such), for a guess proved wrong.
size_t OtherRunningRun(LogScan& scan, size_t id) {
  for (size_t i = scan.open.size(); i-- > 0;) {
    RunSummary* run = RunById(scan, scan.open[i].id);
    if (scan.open[i].id != id && run && !run->ended) return scan.open[i].id;
  }
  return SIZE_MAX;
}
} // namespace

size_t RunForNewThread(LogScan& scan, uint64_t thread) {
  size_t newest = SIZE_MAX;
  int running = 0;
  for (const OpenRun& open : scan.open) {
    RunSummary* run = RunById(scan, open.id);
    if (!run || run->ended) continue;
    ++running;
    newest = open.id;
  }
  if (running > 1) {
    if (scan.guessed.size() >= kMaxGuessedThreads) scan.guessed.pop_front();
    GuessedThread guess;
    guess.thread = thread;
    guess.run = newest;
    scan.guessed.push_back(guess);
  }
  if (newest != SIZE_MAX) return newest;
  if (!scan.open.empty()) return scan.open.back().id;
  return NewRun(scan); // lines before any banner: a run whose start the log does not hold
}

void CountGuess(LogScan& scan, const LogLine& line) {
  // Most lines change no answer: the guesses are looked through only for those that do.
  if (scan.guessed.empty() || !ChangesAnAnswer(line.text)) return;
  GuessedThread* guess = GuessOf(scan, line.thread);
  if (!guess || guess->counted) return;
  guess->counted = true;
  ++scan.problems.guessedThreads;
}

void ForgetGuesses(LogScan& scan, size_t id) {
  for (size_t i = scan.guessed.size(); i-- > 0;)
    if (scan.guessed[i].run == id) scan.guessed.erase(scan.guessed.begin() + (std::ptrdiff_t)i);
}

namespace {
// The verdict `thread` wrote into `from` just before its end goes with the end to `to`; `from`
// keeps the first of its other threads.
void MoveVerdict(RunSummary& from, RunSummary& to, uint64_t thread) {
  std::string moved;
  if (!from.verdict.empty() && from.verdictThread == thread) {
    moved = std::move(from.verdict);
    from.verdict = std::move(from.otherVerdict);
    from.verdictThread = from.otherVerdictThread;
  } else if (!from.otherVerdict.empty() && from.otherVerdictThread == thread) {
    moved = std::move(from.otherVerdict);
  } else {
    return;
  }
  from.otherVerdict.clear();
  if (to.verdict.empty()) {
    to.verdict = std::move(moved);
    to.verdictThread = thread;
  } else if (to.otherVerdict.empty() && to.verdictThread != thread) {
    to.otherVerdict = std::move(moved);
    to.otherVerdictThread = thread;
  }
}
} // namespace

// The end a guessed thread wrote into `from` was the other game's: it moves to `to` with what
// the end report wrote after it (memory, context, module list), and `from` gets back what it
// held before. The thread is `to`'s from now on, and no longer a guess.
void MoveGuessedEnd(LogScan& scan, size_t fromId, size_t toId) {
  RunSummary* from = RunById(scan, fromId);
  RunSummary* to = RunById(scan, toId);
  if (!from || !to || to->ended) return;
  to->ended = true;
  to->endCode = from->endCode;
  to->endReport = std::move(from->endReport);
  to->helperRunning = from->helperRunning;
  to->hasMemory = from->hasMemory;
  to->memoryTime = from->memoryTime;
  std::copy(from->memory, from->memory + 6, to->memory);
  if (from->contextBlock.line > 0) to->contextBlock = from->contextBlock;
  for (size_t i = from->systemModulesBefore; i < from->systemModules.size(); ++i)
    to->systemModules.push_back(from->systemModules[i]);
  for (size_t i = from->otherModulesBefore; i < from->otherModules.size(); ++i)
    to->otherModules.push_back(from->otherModules[i]);
  from->systemModules.resize(from->systemModulesBefore);
  from->otherModules.resize(from->otherModulesBefore);
  from->ended = from->endGuessed = from->helperRunning = false;
  from->endCode = 0;
  from->endReport = Report();
  from->endFollows = -1;
  from->hasMemory = from->hadMemory;
  from->memoryTime = from->memoryTimeBefore;
  std::copy(from->memoryBefore, from->memoryBefore + 6, from->memory);
  from->contextBlock = from->contextBefore;
  if (scan.helperRun == fromId) scan.helperRun = toId;
  uint64_t thread = from->endThread;
  MoveVerdict(*from, *to, thread);
  Unclaim(scan, fromId, thread);
  Claim(scan, toId, thread);
  scan.lastThread = UINT64_MAX;
  if (GuessedThread* guess = GuessOf(scan, thread)) {
    if (guess->counted) --scan.problems.guessedThreads;
    guess->resolved = true;
  }
}

namespace {
// Before an end line of a guessed thread: what its run holds now, to give back if it moves.
void KeepStateBeforeGuessedEnd(RunSummary& run, uint64_t thread) {
  run.endThread = thread;
  run.hadMemory = run.hasMemory;
  run.memoryTimeBefore = run.memoryTime;
  std::copy(run.memory, run.memory + 6, run.memoryBefore);
  run.contextBefore = run.contextBlock;
  run.systemModulesBefore = run.systemModules.size();
  run.otherModulesBefore = run.otherModules.size();
}
} // namespace

// An end line: a run never has two ends, so a second one proves a guess wrong, this one or the
// earlier one. Returns the run the line goes to.
size_t RouteEnd(LogScan& scan, size_t id, const LogLine& line) {
  RunSummary* run = RunById(scan, id);
  if (!run) return id;
  bool guessed = GuessOf(scan, line.thread) != nullptr;
  if (run->ended && run->endGuessed) {
    MoveGuessedEnd(scan, id, OtherRunningRun(scan, id));
  } else if (run->ended && guessed) {
    size_t other = OtherRunningRun(scan, id);
    if (other != SIZE_MAX) {
      MoveVerdict(*run, *RunById(scan, other), line.thread);
      Unclaim(scan, id, line.thread);
      Claim(scan, other, line.thread);
      scan.lastThread = UINT64_MAX;
      id = other;
      run = RunById(scan, id);
    }
  }
  if (run && !run->ended && guessed) {
    KeepStateBeforeGuessedEnd(*run, line.thread);
    run->endGuessed = true;
  }
  return id;
}
