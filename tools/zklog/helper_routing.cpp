// The helper's lines carry no thread: they go to the game that started it, or the one its
// request names. While two games' helpers run at once, a result is held until a game writes that
// its helper ended. Called by the run router for each line, and at the end of a file.
#include "run_router.h"
#include "dump_contract.h"

namespace {
const size_t kHelperPidSearch = 64; // runs looked at, newest first, for a helper's pid
const size_t kMaxHeldHelperResults = 8;
// The plug-in waits this long for its helper and then ends it: a result older than that has no
// "terminou" line coming.
const long long kLongestHelperMs = kHelperWaitMs;

size_t RunsWaitingForHelper(LogScan& scan) {
  size_t waiting = 0;
  for (const OpenRun& open : scan.open) {
    RunSummary* run = RunById(scan, open.id);
    if (run && run->helperRunning) ++waiting;
  }
  return waiting;
}
} // namespace

size_t RunOfHelper(LogScan& scan, std::string_view text) {
  std::string_view rest = text;
  unsigned long long pid = 0;
  if (SkipText(rest, "pedido lido: pid ") && ReadDecimal(rest, pid)) {
    size_t looked = 0;
    for (size_t i = scan.runs.size(); i-- > 0 && looked++ < kHelperPidSearch;) {
      const StoredRun& stored = scan.runs[i];
      bool hasBanner = stored.live ? stored.live->hasBanner : stored.hasBanner;
      if (hasBanner && (stored.live ? stored.live->pid : stored.pid) == pid)
        return scan.helperRun = scan.firstRunId + i;
    }
  }
  if (HasRun(scan, scan.helperRun)) return scan.helperRun;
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
  else if (scan.helperRun == id && HelperEndOf(text) != kNoOutcome) scan.helperRun = SIZE_MAX;
}

bool HoldHelperResult(LogScan& scan, const LogLine& line) {
  HelperOutcome outcome = HelperResultOf(line.text);
  if (outcome == kNoOutcome || scan.heldHelperResults.size() >= kMaxHeldHelperResults) return false;
  if (scan.heldHelperResults.empty() && RunsWaitingForHelper(scan) < 2) return false;
  scan.heldHelperResults.push_back({line.ms, std::string(line.time), std::string(line.text),
                                    outcome == kDumpWritten, scan.helperRun});
  return true;
}

// The held result for the run whose helper ended with `end`; counts a guess when several fit.
size_t PickHeldResult(LogScan& scan, size_t id, HelperOutcome end) {
  size_t pick = SIZE_MAX, fitting = 0;
  for (size_t i = 0; i < scan.heldHelperResults.size(); ++i) {
    const HeldHelperLine& held = scan.heldHelperResults[i];
    if (end != kOutcomeUnknown && held.wroteDump != (end == kDumpWritten)) continue;
    ++fitting;
    if (pick == SIZE_MAX ||
        (held.lastRequest == id && scan.heldHelperResults[pick].lastRequest != id))
      pick = i;
  }
  if (fitting > 1) ++scan.problems.guessedDumps;
  return pick;
}

// The helper names its game's pid and the code it ended with: an end of that code that a
// guessed thread wrote into another run was this game's.
void CheckHelperRequest(LogScan& scan, size_t id, std::string_view text) {
  RunSummary* named = RunById(scan, id);
  std::string_view rest = text, pid;
  uint32_t code = 0;
  if (!named || named->ended || !SkipText(rest, "pedido lido: pid ") ||
      !ReadUntil(rest, ", codigo 0x", pid) || !ReadCode(rest, code))
    return;
  for (const OpenRun& open : scan.open) {
    RunSummary* run = RunById(scan, open.id);
    if (open.id != id && run && run->ended && run->endGuessed && run->endCode == code)
      return MoveGuessedEnd(scan, open.id, id);
  }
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

void RouteHeldHelperResults(LogScan& scan) {
  if (scan.heldHelperResults.size() == 1 && RunsWaitingForHelper(scan) > 1)
    ++scan.problems.guessedDumps;
  while (!scan.heldHelperResults.empty()) ApplyHeldHelperResult(scan, SIZE_MAX, 0);
}

void RouteExpiredHelperResults(LogScan& scan, long long now) {
  if (scan.heldHelperResults.empty() ||
      Elapsed(scan.heldHelperResults.front().ms, now) <= kLongestHelperMs)
    return;
  RouteHeldHelperResults(scan);
}
