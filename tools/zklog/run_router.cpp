// Gives each log line to its game run. Called by the line splitter for every parsed line; the
// table of runs, the guesses and the helper's routing are in the files run_router.h names.
#include "run_router.h"
#include "log_texts.h"

// A run starts at a banner, which names the pid and the loader's thread; a later line belongs
// to the open run that owns its thread id (ids are unique among live threads and processes).
// A thread seen for the first time goes to the only open run still running, or, while two
// games run at once, to the newer one (threads are mostly started at start-up), and is counted
// as a guess. The helper's lines carry no thread: they go to the run that started it. When two
// games' helpers run at once, a helper's result line is held until a plug-in writes that its
// helper has ended (each writes it right after its own helper exits, with an exit code that says
// whether a dump was written) and goes to that game: the oldest held result that agrees with the
// exit code, the one the latest request named first. Two such results held at once are a guess.

namespace {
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
} // namespace

void ApplyToRun(LogScan& scan, size_t id, const LogLine& line) {
  RunSummary* run = RunById(scan, id);
  if (!run) return;
  run->lastMs = line.ms;
  ++run->lines;
  ApplyLine(*run, line, run->lines);
}

void RouteLine(LogScan& scan, const LogLine& line) {
  if (!scan.thawed.empty()) PackThawedRuns(scan, false); // between lines no run is held
  scan.continuationAllowed = false;
  RouteExpiredHelperResults(scan, line.ms);
  unsigned long long pid = 0;
  size_t id;
  // Seven lines in ten are indented (frames, details, module lists, memory): none of them starts
  // a run, ends one, hands a game over to its helper or changes an answer of a guessed thread.
  bool indented = !line.text.empty() && line.text[0] == ' ';
  if (line.thread == kHelperThread) {
    if (HoldHelperResult(scan, line)) return;
    id = RunOfHelper(scan, line.text);
  } else if (!indented && StartsWith(line.text, ZK_TEXT_BANNER) && ParseBanner(line.text, pid)) {
    id = OpenBannerRun(scan, line, pid);
  } else {
    id = RunOfThread(scan, line);
    if (!indented && StartsWith(line.text, "FIM DO PROCESSO: ")) id = RouteEnd(scan, id, line);
    if (!indented) CountGuess(scan, line);
  }
  if (!HasRun(scan, id)) return;
  if (line.thread == kHelperThread) CheckHelperRequest(scan, id, line.text);
  HelperOutcome end = scan.heldHelperResults.empty() ? kNoOutcome : HelperEndOf(line.text);
  size_t held = end == kNoOutcome ? SIZE_MAX : PickHeldResult(scan, id, end);
  if (held != SIZE_MAX) ApplyHeldHelperResult(scan, id, held);
  ApplyToRun(scan, id, line);
  if (indented) return;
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
