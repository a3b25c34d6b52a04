// Declarations shared inside the plug-in core only (start-up, supervisor, settings, log).
#pragma once
#include "core/core.h"

void InitLogLock();
// Hour, minute, second and millisecond of the local time, as GetLocalTime gives them, without
// its lock: the other SYSTEMTIME fields are left as they are.
void LocalTimeOfDay(SYSTEMTIME* now);
// The same from a given UTC moment (FILETIME ticks), a cache word and the source of the local
// offset in seconds, read when the cache is empty, in another minute or a second old.
typedef LONG (*LocalOffsetReader)(ULONGLONG utcTicks);
void LocalTimeOfDayAt(ULONGLONG utcTicks, volatile LONG64* cache, LocalOffsetReader readOffset,
                      SYSTEMTIME* now);
void OpenLog(const char* path);        // opens once; a failure leaves the log silent
bool ReadForca64GB();                  // [heap] Forca64GB, default on
void ReadGpuAndTestSettings();         // supervisor step 1, with its summary line
void ReadDumpTypeSetting();            // [dump] Tipo into DumpType: 0, 1 or 2
void StartPlugin(HMODULE module);      // process attach
DWORD WINAPI SupervisorThread(LPVOID); // never returns
void MarkScriptHookVBound();           // start-up's first binding worked
