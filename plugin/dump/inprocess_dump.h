// The in-process dump with its writer passed in, for the dump path and its tests.
#pragma once
#include <windows.h>
#include <dbghelp.h>

typedef BOOL(WINAPI* MiniDumpWriteDumpFn)(HANDLE process, DWORD processId, HANDLE file,
                                          MINIDUMP_TYPE type,
                                          PMINIDUMP_EXCEPTION_INFORMATION exception,
                                          PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                                          PMINIDUMP_CALLBACK_INFORMATION callback);

// WriteDumpInProcess through `writer` (dbghelp's MiniDumpWriteDump in the product); nothing
// happens when it is null.
void WriteDumpInProcessWith(MiniDumpWriteDumpFn writer, DWORD code);
