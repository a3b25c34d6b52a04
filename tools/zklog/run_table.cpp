// The runs of one file: kept newest last (the oldest dropped beyond a count or a size), the ones
// still open, and the thread ids each open run owns. Called by the run router, the guesses and
// the helper's routing; a run is finished (FinishRun) when it closes.
#include <algorithm>

#include "run_router.h"

namespace {
const long long kDayMs = 24LL * 3600 * 1000;
// An open run silent this long is gone: the heartbeat comes every 30 s, after a start-up wait
// for the script host of at most 120 s.
const long long kSilentRunMs = 180000;
// After its end report a run only waits for its dump, whose helper writes lines of its own.
const long long kSilentEndedRunMs = 10000;
const size_t kMaxOpenRuns = 8;
const size_t kMaxThreadsPerRun = 4096;
} // namespace

long long Elapsed(long long from, long long to) { return ((to - from) % kDayMs + kDayMs) % kDayMs; }

void Claim(LogScan& scan, size_t id, uint64_t thread) {
  RunSummary* run = RunById(scan, id);
  if (!run || run->threads.size() >= kMaxThreadsPerRun) return;
  run->threads.push_back(thread);
  scan.threadOwner[thread] = id;
}

void Unclaim(LogScan& scan, size_t id, uint64_t thread) {
  RunSummary* run = RunById(scan, id);
  if (!run) return;
  auto at = std::find(run->threads.begin(), run->threads.end(), thread);
  if (at != run->threads.end()) run->threads.erase(at);
  auto owner = scan.threadOwner.find(thread);
  if (owner != scan.threadOwner.end() && owner->second == id) scan.threadOwner.erase(owner);
}

namespace {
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
    PackRun(scan, scan.runs[id - scan.firstRunId]);
  }
  scan.open.erase(scan.open.begin() + (std::ptrdiff_t)openIndex);
  ForgetGuesses(scan, id);
  if (scan.lastRun == id) scan.lastThread = UINT64_MAX;
}

void CloseRunById(LogScan& scan, size_t id) {
  for (size_t i = 0; i < scan.open.size(); ++i)
    if (scan.open[i].id == id) return CloseRun(scan, i);
}

void DropOldestRun(LogScan& scan) {
  CloseRunById(scan, scan.firstRunId);
  scan.keptBytes -= scan.runs.front().bytes;
  DropStoredRun(scan);
  ++scan.problems.runsDropped;
}

bool IsGone(LogScan& scan, const RunSummary& run, size_t id, const LogLine& banner,
            unsigned long long pid) {
  if (run.hasBanner && run.pid == pid) return true;
  auto owner = scan.threadOwner.find(banner.thread);
  if (owner != scan.threadOwner.end() && owner->second == id) return true;
  bool waitsForDump = run.ended && !run.helperRunning;
  return Elapsed(run.lastMs, banner.ms) > (waitsForDump ? kSilentEndedRunMs : kSilentRunMs);
}
} // namespace

size_t NewRun(LogScan& scan) {
  if (scan.runs.size() >= kMaxRunsKept) DropOldestRun(scan);
  while (scan.keptBytes > kMaxKeptRunBytes && scan.runs.size() > 1) DropOldestRun(scan);
  scan.runs.emplace_back();
  scan.runs.back().live = EmptyRun();
  size_t id = scan.firstRunId + scan.runs.size() - 1;
  if (scan.open.size() >= kMaxOpenRuns) CloseRun(scan, 0);
  scan.open.push_back({id});
  return id;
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

void EndOpenRuns(LogScan& scan) {
  RouteHeldHelperResults(scan);
  while (!scan.open.empty()) CloseRun(scan, scan.open.size() - 1);
  scan.helperRun = SIZE_MAX;
  scan.continuationAllowed = false;
}
