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
