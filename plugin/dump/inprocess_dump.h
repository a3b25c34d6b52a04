// The in-process dump with its writer passed in, for the dump path and its tests.
#pragma once
#include <windows.h>

#include "shared/minidump_writer.h"

// WriteDumpInProcess through `writer` (dbghelp's MiniDumpWriteDump in the product); nothing
// happens when it is null.
void WriteDumpInProcessWith(MiniDumpWriteDumpFn writer, DWORD code);
