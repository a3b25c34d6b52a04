// The exception a minidump of the game's end attaches: the saved one when the game ends with it,
// else a marker that was never raised, whose context is the game's own frame (the call that ended
// the process, or where a hung thread stood). Prepared by the end-of-process hooks and the hang
// watch on their own thread before they ask for a dump, read by both dump paths. Stack buffers and
// static storage only; every unwinding step probes the stack first and the walk is bounded.
#include "core/core.h"
#include "dump/dump.h"
#include "inspect/inspect.h"

namespace {
const int kMaxPassageFrames = 64;
const int kModuleNameSize = 64;
// The system's modules through which a game ends or waits. Their frames, and the plug-in's own,
// are unwound away, so that a dump opens in the game's code that asked for the end or hung.
const wchar_t* const kPassageModules[] = {L"ntdll.dll", L"kernelbase.dll", L"kernel32.dll",
                                          L"user32.dll", L"win32u.dll"};

// The marker of the dump being prepared; written by the one thread that prepares a dump (the
// end-of-process hook that claimed the end, or the hang watch) before the dump starts, and read by
// the dump writers, the helper across processes through the request. `ready` is 0 until the
// first marker, then 1; the record's first parameter is the termination code it stands for.
struct DumpMarker {
  volatile LONG ready;
  DWORD threadId;
  EXCEPTION_RECORD record;
  CONTEXT context;
} dumpMarker;

bool IsPassageFrame(DWORD64 rip) {
  wchar_t name[kModuleNameSize];
  HMODULE module = FindModuleInLoaderList((uintptr_t)rip, name, kModuleNameSize);
  if (!module) return false;
  if (module == FindModuleInLoaderList((uintptr_t)&IsPassageFrame, nullptr, 0)) return true;
  for (const wchar_t* passage : kPassageModules)
    if (CompareStringOrdinal(name, -1, passage, -1, TRUE) == CSTR_EQUAL) return true;
  return false;
}

// One frame up as every report walks: with the unwind data, or off the top of the stack for a
// leaf function. False when the walk cannot go on.
bool StepUp(CONTEXT* frame) {
  UnwindStep step = UnwindOneFrame(frame);
  if (step == kUnwindBlocked) return false;
  if (step == kLeafFrame) {
    if (!IsReadable((uintptr_t)frame->Rsp, sizeof(DWORD64))) return false;
    frame->Rip = *(const DWORD64*)(uintptr_t)frame->Rsp;
    frame->Rsp += sizeof(DWORD64);
  }
  return frame->Rip != 0;
}

void FillMarker(DWORD markerCode, DWORD terminationCode, DWORD threadId, const CONTEXT* frame) {
  dumpMarker.threadId = threadId;
  dumpMarker.context = *frame;
  ZeroMemory(&dumpMarker.record, sizeof dumpMarker.record);
  dumpMarker.record.ExceptionCode = markerCode;
  dumpMarker.record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  dumpMarker.record.ExceptionAddress = (PVOID)(uintptr_t)frame->Rip;
  dumpMarker.record.NumberParameters = 1;
  dumpMarker.record.ExceptionInformation[0] = terminationCode;
  InterlockedExchange(&dumpMarker.ready, 1);
}

bool MarkerStandsFor(DWORD code) {
  return dumpMarker.ready != 0 && dumpMarker.record.ExceptionInformation[0] == code;
}
} // namespace

// Never inlined: the captured frame is this function's, which the walk then leaves like any other
// frame of the plug-in.
ZK_NOINLINE void CaptureGameFrame(CONTEXT* frame) {
  RtlCaptureContext(frame);
  UnwindToGameFrame(frame);
}

bool UnwindToGameFrame(CONTEXT* frame) {
  for (int walked = 0; walked < kMaxPassageFrames; ++walked) {
    if (!IsPassageFrame(frame->Rip)) return true;
    CONTEXT above = *frame;
    if (!StepUp(&above)) return false;
    *frame = above;
  }
  return false;
}

void PrepareEndMarker(DWORD terminationCode) {
  CONTEXT frame;
  CaptureGameFrame(&frame);
  FillMarker(ZK_END_MARKER_CODE, terminationCode, GetCurrentThreadId(), &frame);
}

void PrepareHangMarker(DWORD stuckThread, const CONTEXT* stuckContext) {
  CONTEXT frame = *stuckContext;
  UnwindToGameFrame(&frame);
  FillMarker(ZK_HANG_MARKER_CODE, ZK_HANG_DUMP_CODE, stuckThread, &frame);
}

DumpException ChooseDumpException(DWORD code) {
  bool saved = SavedException.saved != 0;
  DumpException chosen = {ZK_DUMP_NO_EXCEPTION, saved ? SavedException.threadId : 0,
                          &SavedException.record, &SavedException.context};
  if (SavedExceptionEndsGame(code)) {
    chosen.kind = ZK_DUMP_SAVED_EXCEPTION;
  } else if (MarkerStandsFor(code)) {
    chosen = {ZK_DUMP_MARKER, dumpMarker.threadId, &dumpMarker.record, &dumpMarker.context};
  }
  return chosen;
}

bool ThreadStillRuns(DWORD threadId) {
  HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
  if (!thread) return false;
  // A handle the game still holds keeps an ended thread's id: it is signalled then. An id the
  // system gave again to a thread of another process is not ours.
  bool runs = GetProcessIdOfThread(thread) == GetCurrentProcessId() &&
              WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
  CloseHandle(thread);
  return runs;
}
