// Function hooks: the inline-hook engine's users outside this subsystem.
#pragma once

// Hooks NtTerminateProcess, RaiseFailFastException, MessageBoxW and MessageBoxA; logs each outcome
// (for the boxes hooked in process attach, the outcome found then).
void InstallProcessEndHooks();
// Process attach: hooks the two message boxes of an already loaded user32 without a line, so that
// a box shown during the game's and the other plug-ins' start-up is logged. Needs no lock.
void InstallEarlyMessageBoxHooks();
// The unhandled-exception filter, after its report, while the faulting thread's stack still holds
// the crash: the end report and the dump of the end that follows, written here because by the
// time the system ends the process it has unwound that stack and written over the crash's frames.
// A thread that finds the end already claimed waits for that report, bounded.
void EndAfterUnhandledException(LONG status);
// The unhandled-exception filter, after its report: the end hook's watchdog ends the process with
// `status` and one line if the system's own way to the end stands still on a held lock.
void WatchUnhandledEnd(LONG status);
