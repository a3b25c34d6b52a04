// Function hooks: the inline-hook engine's users outside this subsystem.
#pragma once

// Hooks NtTerminateProcess, RaiseFailFastException, MessageBoxW and MessageBoxA; logs each outcome.
void InstallProcessEndHooks();
