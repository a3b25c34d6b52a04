// The plug-in's composition root: process attach and the supervisor thread, which bring every
// subsystem up in order. Only the entry point and the tests that run start-up call these.
#pragma once
#include <windows.h>

void StartPlugin(HMODULE module);      // process attach
DWORD WINAPI SupervisorThread(LPVOID); // never returns
void MarkScriptHookVBound();           // start-up's first binding worked
