// Inside the memory-report override: the import patch and the two replacement queries that the
// patched slots of OpenRAGE.asi lead to. Tests call them directly.
#pragma once
#include <windows.h>

// 65536 MB, the physical memory OpenRAGE.asi is told about when the machine has less.
const ULONGLONG kReportedTotalBytes = 1ull << 36;
const ULONGLONG kReportedInstalledKilobytes = 1ull << 26;

// Stores `replacement` in every import slot of `module` (a mapped PE32+ image) that names
// `functionName` (case counts) under a KERNEL32.dll descriptor (case ignored); ordinal imports
// are left alone. One "IAT OpenRAGE" line per slot: "trocado" only when the slot holds the
// replacement afterwards, else "nao trocado" with the reason.
void PatchKernel32Import(void* module, const char* functionName, void* replacement);

// One import slot to be pointed at a replacement.
struct ImportSlot {
  ULONGLONG* slot;
  const char* functionName;
  void* replacement;
};
const int kMaxImportSlots = 8; // a module names each query once; a few more are tolerated

// The slots of one module, in the order they were found.
struct ImportSlots {
  ImportSlot slot[kMaxImportSlots];
  int count;
  // The loader may still write these slots: one holds its name entry (not bound yet), or its
  // descriptor was bound in advance (the loader checks that binding and may redo it).
  bool loaderMayRewrite;
};

// Writes every slot of `slots` with its own "IAT OpenRAGE" line.
void WriteImportSlots(const ImportSlots& slots);
// Points `start`, the module's first code the loader will run (its first TLS callback or its
// entry point: both take the module, a reason and a reserved pointer), at ours until the loader
// calls it, which it does only once the imports are bound: there the slots are written, the code
// put back and run. Returns null when `start` now leads there, else why it cannot.
const char* DeferToModuleStart(void* module, BYTE* start, const ImportSlots& slots);
// Drops what DeferToModuleStart holds for `module` (unloaded before its code ran).
void ForgetDeferredPatch(void* module);
// Bytes of the jump put over the start; the image must have them after it.
const DWORD kStartJumpSize = 14;

// GlobalMemoryStatusEx, with ullTotalPhys raised to 2^36 bytes (logged) when it is less.
BOOL WINAPI ReportedMemoryStatusEx(LPMEMORYSTATUSEX status);
// GetPhysicallyInstalledSystemMemory, with the figure raised to 2^26 KB (logged) when it is less.
BOOL WINAPI ReportedInstalledMemory(PULONGLONG kilobytes);
