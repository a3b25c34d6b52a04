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

long long Elapsed(long long from, long long to) { return ((to - from) % kDayMs + kDayMs) % kDayMs; }

RunSummary* RunById(LogScan& scan, size_t id) {
  if (id < scan.firstRunId || id - scan.firstRunId >= scan.runs.size()) return nullptr;
  return &scan.runs[id - scan.firstRunId];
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
    FinishRun(*run);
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

size_t NewRun(LogScan& scan) {
  if (scan.runs.size() >= kMaxRunsKept) {
    CloseRunById(scan, scan.firstRunId);
    scan.runs.pop_front();
    ++scan.firstRunId;
    ++scan.problems.runsDropped;
  }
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

size_t RunForNewThread(LogScan& scan) {
  size_t newest = SIZE_MAX;
  int running = 0;
  for (const OpenRun& open : scan.open) {
    RunSummary* run = RunById(scan, open.id);
    if (!run || run->ended) continue;
    ++running;
    newest = open.id;
  }
  if (running > 1) ++scan.problems.guessedThreads;
  if (newest != SIZE_MAX) return newest;
  if (!scan.open.empty()) return scan.open.back().id;
  return NewRun(scan);  // lines before any banner: a run whose start the log does not hold
}

size_t RunOfThread(LogScan& scan, const LogLine& line) {
  if (line.thread == scan.lastThread && RunById(scan, scan.lastRun)) return scan.lastRun;
  auto owner = scan.threadOwner.find(line.thread);
  size_t id;
  if (owner != scan.threadOwner.end()) {
    id = owner->second;
  } else {
    id = RunForNewThread(scan);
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
  }
  if (!RunById(scan, id)) return;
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
