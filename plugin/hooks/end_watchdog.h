// The end hook's watchdog, for process_end.cpp only: ends the game when its end report or the
// helper's start stands still on a lock another thread holds for good.
#pragma once
#include <windows.h>

typedef LONG(NTAPI* TerminateProcessCall)(HANDLE process, LONG status);
typedef void (*EndReportWriter)(LONG status);
// Supervisor, with the hooks: makes the watchdog's thread, which waits until it is armed.
// `terminate` ends the process unhooked; `writeEndReport` writes the end report when nobody has
// claimed it yet (the system's way to the end stood still before the end hook). False when the
// thread could not be made.
bool StartEndWatchdog(TerminateProcessCall terminate, EndReportWriter writeEndReport);
// The terminating thread, as its error report begins: from now on the watchdog counts.
// `reportWritten`: the end report and the dump are already in the log (an unhandled exception's,
// written from its filter); only the system's own way to the end is watched.
void ArmEndWatchdog(LONG status, bool reportWritten = false);
// The dump writer runs (bounded by its own limits) or the end goes on: the watchdog stands down.
void StandDownEndWatchdog();
