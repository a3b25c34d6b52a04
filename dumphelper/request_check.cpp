// The helper's checks of its command line and of the DumpRequest it reads from the game. Plain
// functions over memory the caller owns, with no log and no global state, so that start-up and the
// unit tests run exactly the same code.
#include "request_check.h"

#include <shellapi.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {
// Text that does not convert gives 0, as wcstoull does.
uint64_t ParseNumber(const wchar_t* text, int base) { return wcstoull(text, nullptr, base); }
} // namespace

bool ParseHelperCommandLine(const wchar_t* commandLine, HelperArguments* arguments) {
  *arguments = HelperArguments{};
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine, &argc);
  bool usable = argv && argc >= 3;
  if (usable) {
    arguments->processId = (DWORD)ParseNumber(argv[1], 10);
    arguments->requestAddress = ParseNumber(argv[2], 16);
    arguments->handleValue = argc > 3 ? ParseNumber(argv[3], 16) : 0;
  }
  if (argv) LocalFree(argv);
  return usable;
}

bool IsHandleToGame(HANDLE handle, DWORD processId) {
  if (!handle) return false;
  DWORD id = GetProcessId(handle);
  return id != 0 && id == processId;
}

bool AcceptRequest(DumpRequest* request, DWORD processId) {
  uint64_t identity;
  memcpy(&identity, request->magic, sizeof identity);
  if (identity != ZK_DUMP_REQUEST_ID || request->processId != processId) return false;
  request->dumpPath[ZK_DUMP_PATH_SIZE - 1] = '\0';
  return true;
}

LONG HeapRangesToCopy(const DumpRequest* request) {
  LONG count = request->heapRangeCount;
  if (count <= 0 || request->heapRangeListAddress == 0) return 0;
  return count > ZK_HEAP_RANGE_CAPACITY ? ZK_HEAP_RANGE_CAPACITY : count;
}

bool IsLiveThreadOf(DWORD threadId, DWORD processId) {
  HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
  if (!thread) return false;
  // A handle the game still holds keeps an ended thread's id: it is signalled then. An id the
  // system gave again to a thread of another process is not the game's.
  bool live =
      GetProcessIdOfThread(thread) == processId && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
  CloseHandle(thread);
  return live;
}

int AttachableException(const DumpRequest* request) {
  if (request->exceptionPresent == ZK_DUMP_NO_EXCEPTION) return ZK_DUMP_NO_EXCEPTION;
  if (!IsLiveThreadOf(request->exceptionThreadId, request->processId)) return ZK_DUMP_NO_EXCEPTION;
  return request->exceptionPresent == ZK_DUMP_MARKER ? ZK_DUMP_MARKER : ZK_DUMP_SAVED_EXCEPTION;
}
