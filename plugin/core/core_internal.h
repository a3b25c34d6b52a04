// Declarations shared inside the plug-in core only (start-up, supervisor, settings, log).
#pragma once
#include "core/core.h"

void InitLogLock();
void OpenLog(const char* path);        // opens once; a failure leaves the log silent
bool ReadForca64GB();                  // [heap] Forca64GB, default on
void ReadGpuAndTestSettings();         // supervisor step 1, with its summary line
void ReadDumpTypeSetting();            // [dump] Tipo into DumpType: 0, 1 or 2
void StartPlugin(HMODULE module);      // process attach
DWORD WINAPI SupervisorThread(LPVOID); // never returns
void MarkScriptHookVBound();           // start-up's first binding worked
