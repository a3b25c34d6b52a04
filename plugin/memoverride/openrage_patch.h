// Inside the memory-report override: the import patch and the two replacement queries that the
// patched slots of OpenRAGE.asi lead to. Tests call them directly.
#pragma once
#include <windows.h>

// 65536 MB, the physical memory OpenRAGE.asi is told about when the machine has less.
const ULONGLONG kReportedTotalBytes = 1ull << 36;
const ULONGLONG kReportedInstalledKilobytes = 1ull << 26;

// Stores `replacement` in every import slot of `module` (a mapped PE32+ image) that names
// `functionName` (case counts) under a KERNEL32.dll descriptor (case ignored); ordinal imports
// are left alone. One "IAT OpenRAGE" line per slot; a slot whose page cannot be made writable
// is not written and gets a "nao trocado" line.
void PatchKernel32Import(void* module, const char* functionName, void* replacement);

// GlobalMemoryStatusEx, with ullTotalPhys raised to 2^36 bytes (logged) when it is less.
BOOL WINAPI ReportedMemoryStatusEx(LPMEMORYSTATUSEX status);
// GetPhysicallyInstalledSystemMemory, with the figure raised to 2^26 KB (logged) when it is less.
BOOL WINAPI ReportedInstalledMemory(PULONGLONG kilobytes);
