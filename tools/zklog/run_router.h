// What the files of the run router share: the table of runs (run_table.cpp), the threads given
// to a run by a guess (guessed_threads.cpp) and the helper's lines (helper_routing.cpp); the
// router itself (run_router.cpp) calls them for each line. Only these files include it.
#pragma once
#include "zklog.h"

// run_table.cpp: the runs kept, the ones still open, and the threads each open run owns.
long long Elapsed(long long from, long long to); // across midnight, in ms
// Inline: every line looks its run up.
inline RunSummary* RunById(LogScan& scan, size_t id) {
  if (id == scan.latestRunId) return scan.latestRun;
  if (!HasRun(scan, id)) return nullptr;
  RunSummary* live = scan.runs[id - scan.firstRunId].live.get();
  if (!live) live = ThawRun(scan, id);
  scan.latestRunId = id;
  scan.latestRun = live;
  return live;
}
void Claim(LogScan& scan, size_t id, uint64_t thread);
void Unclaim(LogScan& scan, size_t id, uint64_t thread);
size_t NewRun(LogScan& scan);
size_t OpenBannerRun(LogScan& scan, const LogLine& banner, unsigned long long pid);

// guessed_threads.cpp: a new thread while several games run, and the evidence that moves it.
size_t RunForNewThread(LogScan& scan, uint64_t thread);
void CountGuess(LogScan& scan, const LogLine& line);
size_t RouteEnd(LogScan& scan, size_t id, const LogLine& line);
void MoveGuessedEnd(LogScan& scan, size_t fromId, size_t toId);
// A run that closes takes its guesses with it: its threads' ids may be given to a later game.
void ForgetGuesses(LogScan& scan, size_t id);

// helper_routing.cpp: the helper's lines, and its results held while two helpers run at once.
size_t RunOfHelper(LogScan& scan, std::string_view text);
void NoteHelperHandOver(LogScan& scan, size_t id, std::string_view text);
bool HoldHelperResult(LogScan& scan, const LogLine& line);
size_t PickHeldResult(LogScan& scan, size_t id, HelperOutcome end);
void CheckHelperRequest(LogScan& scan, size_t id, std::string_view text);
void ApplyHeldHelperResult(LogScan& scan, size_t id, size_t index);
void RouteExpiredHelperResults(LogScan& scan, long long now);

// run_router.cpp
void ApplyToRun(LogScan& scan, size_t id, const LogLine& line);
