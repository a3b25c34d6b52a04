// Pieces of the hang watch that only its own files and its tests call.
#pragma once
#include "hang/hang.h"

// What the watch decided about one hang, handed to the report.
struct HangFacts {
  DWORD stuckThread;   // thread of the main window that does not answer
  DWORD silentSeconds; // how long it has not answered
  DWORD scriptThread;  // the sampler's thread when it has not run for as long either, else 0
  DWORD scriptSilentSeconds;
  DWORD ownThreads[2]; // the watch's own threads, left out of the report
  // The stuck thread's registers as the report read them, for the hang's dump: by the time the
  // dump is written the thread may have moved on.
  bool stuckContextRead;
  CONTEXT stuckContext;
};

// Resolves what the report needs before any hang, while no lock can be held against it.
bool PrepareHangReport();
// The report lines of one hang; stops between its parts once the end-of-process report has begun.
// Keeps the stuck thread's context it read in `hang`.
void WriteHangReport(HangFacts& hang);
