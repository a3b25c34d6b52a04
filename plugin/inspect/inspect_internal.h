// Pieces of process inspection that only this subsystem and its tests call.
#pragma once
#include "inspect/inspect.h"

#include <psapi.h>

// Writes the memory line from figures already queried.
void LogMemoryFigures(const PROCESS_MEMORY_COUNTERS_EX& process, const MEMORYSTATUSEX& system);

// LookupFunctionEntryRemembered for a generation the caller read before anything it relies on.
PRUNTIME_FUNCTION LookupFunctionEntryIn(LONG generation, DWORD64 address, DWORD64* imageBase);
// One frame up with the unwind step remembered for `frame->Rip` in `generation`, when it reads
// nothing outside this thread's committed stack; false (frame unchanged) otherwise.
bool UnwindRemembered(LONG generation, CONTEXT* frame);
// RtlVirtualUnwind of `frame`, whose stack slots the caller probed; the first time for a code
// address of `generation` the step is learnt as well (`frameRegister`, `frameOffset`: the unwind
// data's), and kept when it brings the frame exactly where the system's unwinder did.
void UnwindAndRemember(LONG generation, DWORD64 imageBase, PRUNTIME_FUNCTION entry,
                       int frameRegister, size_t frameOffset, CONTEXT* frame);
// True when [from, from + length) lies in the committed part of this thread's own stack, which is
// readable without asking the system.
bool InOwnStack(uintptr_t from, size_t length);

// DescribeAddress, answering the module it named (null for the bare form).
HMODULE DescribeAddressOf(uintptr_t address, char* text /* kAddressTextSize bytes */);
// DescribeCodeAddress, answering whether a module holds the address.
bool DescribeCodeAddressIn(uintptr_t address, char* text /* kFrameTextSize bytes */);
// The file version of the image at `base` from its mapped version resource, "1.0.3372.0";
// false (text empty) when it has none or it cannot be read.
bool ModuleFileVersion(uintptr_t base, char* text, size_t capacity);
// The module list's suffix: "  versao 1.0.3372.0" or "  sem versao", then " [mod]" for a module
// outside the Windows folder.
const size_t kModuleSuffixSize = 64;
void ModuleListSuffix(uintptr_t base, const wchar_t* path, char* text, size_t capacity);
