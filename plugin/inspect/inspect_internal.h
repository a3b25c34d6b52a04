// Pieces of process inspection that only this subsystem and its tests call.
#pragma once
#include "inspect/inspect.h"

#include <psapi.h>

// Writes the memory line from figures already queried.
void LogMemoryFigures(const PROCESS_MEMORY_COUNTERS_EX& process, const MEMORYSTATUSEX& system);
