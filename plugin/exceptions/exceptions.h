// Exception reporting: the first-chance log, C++ decoding, the register report, the unhandled
// report and the end report's verdict. Start-up installs the handlers; the end hook asks for the
// verdict.
#pragma once
#include <windows.h>

// Start-up, right after the log's lock: the lock of the C++ throw-type and origin tables.
void InitOriginTableLock();
// Registered first by start-up; always EXCEPTION_CONTINUE_SEARCH.
LONG CALLBACK FirstChanceHandler(EXCEPTION_POINTERS* pointers);
// Installed by start-up as the unhandled-exception filter; always EXCEPTION_CONTINUE_SEARCH.
LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers);
// What the filter does after its report with the status the game ends with, handed in by
// start-up before the filter is installed (end-of-process work sits above this subsystem): the
// end report and the dump, while the crash's frames are still on the faulting thread's stack
// (skipped when too little of it is left), and the watch on the system's own way to the end.
// Null: that step is skipped.
typedef void (*UnhandledEndStep)(LONG status);
void SetUnhandledEndSteps(UnhandledEndStep endReport, UnhandledEndStep watchEnd);

// "RESUMO: ..." first in the end report: the kind of end (the exception saved last when the status
// is its code, a fail-fast, an error or ordinary code) and the game's or a mod's call that ended
// it.
void LogEndVerdict(LONG status, bool failFast);
