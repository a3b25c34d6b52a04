// The helper's checks of what it is given: the command line and the DumpRequest read from the
// game. Start-up calls them; the unit tests call the same code with random and mutated input.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "shared/dump_request.h"

// What the command line names; zero where an argument is missing or does not convert.
struct HelperArguments {
  DWORD processId;         // decimal
  uint64_t requestAddress; // hexadecimal, no prefix
  uint64_t handleValue;    // hexadecimal, 0 when not given
};

// Splits `commandLine` as the system does; false when it has fewer than program, pid and address.
bool ParseHelperCommandLine(const wchar_t* commandLine, HelperArguments* arguments);
// The handle from the command line counts only when it is a handle to the named process.
bool IsHandleToGame(HANDLE handle, DWORD processId);
// Checks identity (magic and version as one value) and process id; a request that passes has its
// path terminated in place. Nothing else of a request is used before this returns true.
bool AcceptRequest(DumpRequest* request, DWORD processId);
// The heap range entries worth copying for a checked request: 0..ZK_HEAP_RANGE_CAPACITY.
LONG HeapRangesToCopy(const DumpRequest* request);
// What the dumps of a checked request attach: its exceptionPresent (any value other than the
// marker counts as the saved exception), or ZK_DUMP_NO_EXCEPTION when the thread it names is no
// live thread of the request's process.
int AttachableException(const DumpRequest* request);
// True while the process has a thread of this id that has not ended.
bool IsLiveThreadOf(DWORD threadId, DWORD processId);
