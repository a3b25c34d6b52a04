// The claim of the end-of-process report: the first terminating call takes it, and from then on
// the hang watch stops, routine log lines are dropped and later ending threads wait. Read and
// written from any thread, in hooks and handlers: one word, compare-exchange only.
#include "guard/guard.h"

namespace {
// Taken by the first terminating call of this process in one compare-exchange that also says
// whether the report is busy (an error claim is busy until the end hook says it is done): a later
// thread can never find the report claimed but not yet busy. Never changes again.
volatile LONG EndReportClaimed = kEndReportUnclaimed;
} // namespace

bool TakeEndReportClaim(EndReportState claim) {
  return InterlockedCompareExchange(&EndReportClaimed, claim, kEndReportUnclaimed) ==
         kEndReportUnclaimed;
}

EndReportState EndReportClaim() {
  return (EndReportState)InterlockedCompareExchange(&EndReportClaimed, 0, 0);
}

bool EndReportStarted() { return EndReportClaim() != kEndReportUnclaimed; }
