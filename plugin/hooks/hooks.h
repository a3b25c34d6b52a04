// Function hooks: the inline-hook engine's users outside this subsystem.
#pragma once

// Hooks NtTerminateProcess, RaiseFailFastException, MessageBoxW and MessageBoxA; logs each outcome.
void InstallProcessEndHooks();
// True once a thread has claimed the end-of-process report; from then on the process is ending.
bool EndReportStarted();
