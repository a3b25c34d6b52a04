// Gives each log line to its game run. Called by the line splitter for every parsed line.
// A run starts at a banner, which names the pid and the loader's thread; a later line belongs
// to the open run that owns its thread id (ids are unique among live threads and processes).
// A thread seen for the first time goes to the only open run still running, or, while two
// games run at once, to the newer one (threads are mostly started at start-up), and is counted
// as a guess. The helper's lines carry no thread: they go to the run that started it. When two
// games' helpers run at once, a helper's result line is held until a plug-in writes that its
// helper has ended (each writes it right after its own helper exits, with an exit code that says
// whether a dump was written) and goes to that game: the oldest held result that agrees with the
// exit code, the one the latest request named first. Two such results held at once are a guess.
#include <algorithm>

#include "zklog.h"
#include "dump_contract.h"

namespace {
const long long kDayMs = 24LL * 3600 * 1000;
// An open run silent this long is gone: the heartbeat comes every 30 s, after a start-up wait
// for the script host of at most 120 s.
const long long kSilentRunMs = 180000;
// After its end report a run only waits for its dump, whose helper writes lines of its own.
const long long kSilentEndedRunMs = 10000;
const size_t kMaxOpenRuns = 8;
const size_t kMaxThreadsPerRun = 4096;
const size_t kHelperPidSearch = 64;  // runs looked at, newest first, for a helper's pid
const size_t kMaxHeldHelperResults = 8;
// The plug-in waits this long for its helper and then ends it: a result older than that has no
// "terminou" line coming.
const long long kLongestHelperMs = kHelperWaitMs;
const size_t kMaxGuessedThreads = 64;  // guessed threads remembered for later evidence

long long Elapsed(long long from, long long to) { return ((to - from) % kDayMs + kDayMs) % kDayMs; }

bool HasRun(const LogScan& scan, size_t id) {
  return id >= scan.firstRunId && id - scan.firstRunId < scan.runs.size();
}

RunSummary* RunById(LogScan& scan, size_t id) {
  return HasRun(scan, id) ? &scan.runs[id - scan.firstRunId] : nullptr;
}

void CloseRun(LogScan& scan, size_t openIndex) {
  size_t id = scan.open[openIndex].id;
  if (RunSummary* run = RunById(scan, id)) {
    for (uint64_t thread : run->threads) {
      auto owner = scan.threadOwner.find(thread);
      if (owner != scan.threadOwner.end() && owner->second == id) scan.threadOwner.erase(owner);
    }
    run->threads.clear();
    run->threads.shrink_to_fit();
    if (run->bytes == 0) {
      run->bytes = FinishRun(*run);
      scan.keptBytes += run->bytes;
    }
  }
  scan.open.erase(scan.open.begin() + (std::ptrdiff_t)openIndex);
  if (scan.lastRun == id) scan.lastThread = UINT64_MAX;
}

void CloseRunById(LogScan& scan, size_t id) {
  for (size_t i = 0; i < scan.open.size(); ++i)
    if (scan.open[i].id == id) return CloseRun(scan, i);
}

void Claim(LogScan& scan, size_t id, uint64_t thread) {
  RunSummary* run = RunById(scan, id);
  if (!run || run->threads.size() >= kMaxThreadsPerRun) return;
  run->threads.push_back(thread);
  scan.threadOwner[thread] = id;
}

void DropOldestRun(LogScan& scan) {
  CloseRunById(scan, scan.firstRunId);
  scan.keptBytes -= scan.runs.front().bytes;
  scan.runs.pop_front();
  ++scan.firstRunId;
  ++scan.problems.runsDropped;
}

size_t NewRun(LogScan& scan) {
  if (scan.runs.size() >= kMaxRunsKept) DropOldestRun(scan);
  while (scan.keptBytes > kMaxKeptRunBytes && scan.runs.size() > 1) DropOldestRun(scan);
  scan.runs.emplace_back();
  size_t id = scan.firstRunId + scan.runs.size() - 1;
  if (scan.open.size() >= kMaxOpenRuns) CloseRun(scan, 0);
  scan.open.push_back({id});
  return id;
}

bool IsGone(LogScan& scan, const RunSummary& run, size_t id, const LogLine& banner,
            unsigned long long pid) {
  if (run.hasBanner && run.pid == pid) return true;
  auto owner = scan.threadOwner.find(banner.thread);
  if (owner != scan.threadOwner.end() && owner->second == id) return true;
  bool waitsForDump = run.ended && !run.helperRunning;
  return Elapsed(run.lastMs, banner.ms) > (waitsForDump ? kSilentEndedRunMs : kSilentRunMs);
}

size_t OpenBannerRun(LogScan& scan, const LogLine& banner, unsigned long long pid) {
  for (size_t i = scan.open.size(); i-- > 0;) {
    RunSummary* run = RunById(scan, scan.open[i].id);
    if (!run || IsGone(scan, *run, scan.open[i].id, banner, pid)) CloseRun(scan, i);
  }
  size_t id = NewRun(scan);
  StartRun(*RunById(scan, id), banner);
  Claim(scan, id, banner.thread);
  return id;
}

GuessedThread* GuessOf(LogScan& scan, uint64_t thread) {
  for (GuessedThread& guess : scan.guessed)
    if (guess.thread == thread && !guess.resolved) return &guess;
  return nullptr;
}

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
    scan.guessed.push_back(guess);
  }
  if (newest != SIZE_MAX) return newest;
  if (!scan.open.empty()) return scan.open.back().id;
  return NewRun(scan);  // lines before any banner: a run whose start the log does not hold
}

size_t RunOfThread(LogScan& scan, const LogLine& line) {
  if (line.thread == scan.lastThread && HasRun(scan, scan.lastRun)) return scan.lastRun;
  auto owner = scan.threadOwner.find(line.thread);
  size_t id;
  if (owner != scan.threadOwner.end()) {
    id = owner->second;
  } else {
    id = RunForNewThread(scan, line.thread);
    Claim(scan, id, line.thread);
  }
  scan.lastThread = line.thread;
  scan.lastRun = id;
  return id;
}

size_t RunOfHelper(LogScan& scan, std::string_view text) {
  std::string_view rest = text;
  unsigned long long pid = 0;
  if (SkipText(rest, "pedido lido: pid ") && ReadDecimal(rest, pid)) {
    size_t looked = 0;
    for (size_t i = scan.runs.size(); i-- > 0 && looked++ < kHelperPidSearch;)
      if (scan.runs[i].hasBanner && scan.runs[i].pid == pid) return scan.helperRun = scan.firstRunId + i;
  }
  if (RunById(scan, scan.helperRun)) return scan.helperRun;
  for (size_t i = scan.open.size(); i-- > 0;) {
    RunSummary* run = RunById(scan, scan.open[i].id);
    if (run && run->helperRunning) return scan.open[i].id;
  }
  if (!scan.open.empty()) return scan.open.back().id;
  if (!scan.runs.empty()) return scan.firstRunId + scan.runs.size() - 1;
  return NewRun(scan);
}

// The plug-in's launch line hands the helper's coming lines to this run; its result line ends that.
void NoteHelperHandOver(LogScan& scan, size_t id, std::string_view text) {
  if (StartsWith(text, "minidump: ZK_CrashDump.exe iniciado")) scan.helperRun = id;
  else if (HelperEndOf(text) != kNoOutcome && scan.helperRun == id) scan.helperRun = SIZE_MAX;
}

size_t RunsWaitingForHelper(LogScan& scan) {
  size_t waiting = 0;
  for (const OpenRun& open : scan.open) {
    RunSummary* run = RunById(scan, open.id);
    if (run && run->helperRunning) ++waiting;
  }
  return waiting;
}

bool HoldHelperResult(LogScan& scan, const LogLine& line) {
  HelperOutcome outcome = HelperResultOf(line.text);
  if (outcome == kNoOutcome || scan.heldHelperResults.size() >= kMaxHeldHelperResults) return false;
  if (scan.heldHelperResults.empty() && RunsWaitingForHelper(scan) < 2) return false;
  scan.heldHelperResults.push_back(
      {line.ms, std::string(line.time), std::string(line.text), outcome == kDumpWritten, scan.helperRun});
  return true;
}

// The held result for the run whose helper ended with `end`; counts a guess when several fit.
size_t PickHeldResult(LogScan& scan, size_t id, HelperOutcome end) {
  size_t pick = SIZE_MAX, fitting = 0;
  for (size_t i = 0; i < scan.heldHelperResults.size(); ++i) {
    const HeldHelperLine& held = scan.heldHelperResults[i];
    if (end != kOutcomeUnknown && held.wroteDump != (end == kDumpWritten)) continue;
    ++fitting;
    if (pick == SIZE_MAX || (held.lastRequest == id && scan.heldHelperResults[pick].lastRequest != id))
      pick = i;
  }
  if (fitting > 1) ++scan.problems.guessedDumps;
  return pick;
}

// A guessed thread's line that changes what its run's answer is: from then on the guess shows.
bool ChangesAnAnswer(std::string_view text) {
  // Their first letters: most lines are passed by on one look.
  switch (text.empty() ? '\0' : text[0]) {
  case 'F': case 'E': case 'M': case 'T': case 'G': case 'R': case 'm': break;
  default: return false;
  }
  const std::string_view kHeadlines[] = {"FIM DO PROCESSO: ",   "EXCECAO ",         "MESSAGEBOX [",
                                         "TRAVAMENTO: ",        "GPU REMOVIDA: ",   "RaiseFailFastException ",
                                         "minidump: ZK_CrashDump.exe", "minidump gravado", "minidump FALHOU"};
  for (std::string_view headline : kHeadlines)
    if (StartsWith(text, headline)) return true;
  return false;
}

void CountGuess(LogScan& scan, const LogLine& line) {
  // Most lines change no answer: the guesses are looked through only for those that do.
  if (scan.guessed.empty() || !ChangesAnAnswer(line.text)) return;
  GuessedThread* guess = GuessOf(scan, line.thread);
  if (!guess || guess->counted) return;
  guess->counted = true;
  ++scan.problems.guessedThreads;
}

void Unclaim(LogScan& scan, size_t id, uint64_t thread) {
  RunSummary* run = RunById(scan, id);
  if (!run) return;
  auto at = std::find(run->threads.begin(), run->threads.end(), thread);
  if (at != run->threads.end()) run->threads.erase(at);
  auto owner = scan.threadOwner.find(thread);
  if (owner != scan.threadOwner.end() && owner->second == id) scan.threadOwner.erase(owner);
}

// The other game still running besides `id` (the newest such), for a guess proved wrong.
size_t OtherRunningRun(LogScan& scan, size_t id) {
  for (size_t i = scan.open.size(); i-- > 0;) {
    RunSummary* run = RunById(scan, scan.open[i].id);
    if (scan.open[i].id != id && run && !run->ended) return scan.open[i].id;
  }
  return SIZE_MAX;
}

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
  Unclaim(scan, fromId, thread);
  Claim(scan, toId, thread);
  scan.lastThread = UINT64_MAX;
  if (GuessedThread* guess = GuessOf(scan, thread)) {
    if (guess->counted) --scan.problems.guessedThreads;
    guess->resolved = true;
  }
}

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

// The helper names its game's pid and the code it ended with: an end of that code that a
// guessed thread wrote into another run was this game's.
void CheckHelperRequest(LogScan& scan, size_t id, std::string_view text) {
  RunSummary* named = RunById(scan, id);
  std::string_view rest = text, pid;
  uint32_t code = 0;
  if (!named || named->ended || !SkipText(rest, "pedido lido: pid ") || !ReadUntil(rest, ", codigo 0x", pid) ||
      !ReadCode(rest, code))
    return;
  for (const OpenRun& open : scan.open) {
    RunSummary* run = RunById(scan, open.id);
    if (open.id != id && run && run->ended && run->endGuessed && run->endCode == code)
      return MoveGuessedEnd(scan, open.id, id);
  }
}

void ApplyToRun(LogScan& scan, size_t id, const LogLine& line) {
  RunSummary* run = RunById(scan, id);
  if (!run) return;
  run->lastMs = line.ms;
  ++run->lines;
  ApplyLine(*run, line, run->lines);
}

void ApplyHeldHelperResult(LogScan& scan, size_t id, size_t index) {
  HeldHelperLine held = std::move(scan.heldHelperResults[index]);
  scan.heldHelperResults.erase(scan.heldHelperResults.begin() + (std::ptrdiff_t)index);
  LogLine line;
  line.ms = held.ms;
  line.time = held.time;
  line.thread = kHelperThread;
  line.text = held.text;
  if (id == SIZE_MAX) id = RunOfHelper(scan, line.text);
  ApplyToRun(scan, id, line);
}
} // namespace

void RouteHeldHelperResults(LogScan& scan) {
  if (scan.heldHelperResults.size() == 1 && RunsWaitingForHelper(scan) > 1) ++scan.problems.guessedDumps;
  while (!scan.heldHelperResults.empty()) ApplyHeldHelperResult(scan, SIZE_MAX, 0);
}

void EndOpenRuns(LogScan& scan) {
  RouteHeldHelperResults(scan);
  while (!scan.open.empty()) CloseRun(scan, scan.open.size() - 1);
  scan.helperRun = SIZE_MAX;
  scan.continuationAllowed = false;
}

static void RouteExpiredHelperResults(LogScan& scan, long long now) {
  if (scan.heldHelperResults.empty() || Elapsed(scan.heldHelperResults.front().ms, now) <= kLongestHelperMs)
    return;
  RouteHeldHelperResults(scan);
}

void RouteLine(LogScan& scan, const LogLine& line) {
  scan.continuationAllowed = false;
  RouteExpiredHelperResults(scan, line.ms);
  unsigned long long pid = 0;
  size_t id;
  if (line.thread == kHelperThread) {
    if (HoldHelperResult(scan, line)) return;
    id = RunOfHelper(scan, line.text);
  } else if (ParseBanner(line.text, pid)) {
    id = OpenBannerRun(scan, line, pid);
  } else {
    id = RunOfThread(scan, line);
    if (StartsWith(line.text, "FIM DO PROCESSO: ")) id = RouteEnd(scan, id, line);
    CountGuess(scan, line);
  }
  if (!HasRun(scan, id)) return;
  if (line.thread == kHelperThread) CheckHelperRequest(scan, id, line.text);
  HelperOutcome end = scan.heldHelperResults.empty() ? kNoOutcome : HelperEndOf(line.text);
  size_t held = end == kNoOutcome ? SIZE_MAX : PickHeldResult(scan, id, end);
  if (held != SIZE_MAX) ApplyHeldHelperResult(scan, id, held);
  ApplyToRun(scan, id, line);
  NoteHelperHandOver(scan, id, line.text);
  if (StartsWith(line.text, "MESSAGEBOX [")) {
    scan.continuationAllowed = true;
    scan.continuationThread = line.thread;
    scan.continuationRun = id;
  }
}

bool RouteContinuation(LogScan& scan, std::string_view text) {
  RunSummary* run = scan.continuationAllowed ? RunById(scan, scan.continuationRun) : nullptr;
  if (run && ApplyContinuation(*run, scan.continuationThread, text)) return true;
  scan.continuationAllowed = false;
  return false;
}
