// The fallback minidump, written by the game process itself when ZK_CrashDump cannot do it.
// Called by the process-end hook, on the reporting thread made at start-up (which the hook stops
// waiting for after 90 s) or on the terminating thread: stack buffers only, no lock but the log's.
#include "dump/inprocess_dump.h"

#include <stdio.h>

#include "core/core.h"
#include "dump/dump.h"
#include "shared/dump_contract.h"
#include "shared/dump_file_name.h"
#include "shared/log_texts.h"

namespace {
const LONGLONG kBytesPerMegabyte = 1048576;

const int kExceptionTextSize = 96;

// Status the process is ending with; stored by the process-end hook right before it runs
// InProcessDumpThread (on the reporting thread or its own), read by that routine only.
volatile LONG inProcessDumpCode = 0;

// What the result line says of the dump's exception; false when none is attached. A thread that
// has ended is not named: a dump whose exception names a missing thread misleads its readers.
bool DescribeDumpException(const DumpException& chosen, char* text) {
  if (chosen.kind != ZK_DUMP_NO_EXCEPTION && !ThreadStillRuns(chosen.threadId)) {
    _snprintf(text, kExceptionTextSize, "sem excecao associada: a thread %lu ja terminou",
              chosen.threadId);
    text[kExceptionTextSize - 1] = '\0';
    return false;
  }
  lstrcpyA(text, chosen.kind == ZK_DUMP_SAVED_EXCEPTION ? "com a excecao"
                 : chosen.kind == ZK_DUMP_MARKER        ? "com o marcador do fim"
                                                        : "sem excecao associada");
  return chosen.kind != ZK_DUMP_NO_EXCEPTION;
}
} // namespace

void WriteDumpInProcessWith(MiniDumpWriteDumpFn writer, DWORD code) {
  if (!writer) return;
  // The folder of the log (the plug-in's, or the fallback), a name from the local time, and a
  // free variant of it when another game of the folder took that second.
  WCHAR folder[MAX_PATH], path[MAX_PATH];
  SYSTEMTIME now;
  GetLocalTime(&now);
  if (!ComposeOutputPath(L"", folder, MAX_PATH)) folder[0] = L'\0';
  ComposeDumpPath(folder, now, path, MAX_PATH);
  HANDLE file = CreateNewDumpFile(path, MAX_PATH);
  char pathText[MAX_PATH * 2];
  ToPrivateLogText(path, pathText, sizeof pathText);
  if (file == INVALID_HANDLE_VALUE) {
    LogLine(ZK_TEXT_DUMP_NOT_CREATED "%s", pathText);
    return;
  }
  MINIDUMP_TYPE type = DumpType <= kDumpSmall ? kSmallDumpMask : kMediumDumpMask;
  MINIDUMP_CALLBACK_INFORMATION callback;
  callback.CallbackRoutine = (MINIDUMP_CALLBACK_ROUTINE)(void*)InProcessMemoryCallback;
  callback.CallbackParam = nullptr;
  ResetHeapRangeCursor();

  DumpException chosen = ChooseDumpException(code);
  char exceptionText[kExceptionTextSize];
  bool withException = DescribeDumpException(chosen, exceptionText);
  EXCEPTION_POINTERS pointers;
  pointers.ExceptionRecord = (PEXCEPTION_RECORD)chosen.record;
  pointers.ContextRecord = (PCONTEXT)chosen.context;
  MINIDUMP_EXCEPTION_INFORMATION exception;
  exception.ThreadId = chosen.threadId;
  exception.ExceptionPointers = &pointers;
  exception.ClientPointers = FALSE;

  LONG rangesAsked = HeapRangeCount();
  BOOL written = writer(GetCurrentProcess(), GetCurrentProcessId(), file, type,
                        withException ? &exception : nullptr, nullptr, &callback);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) size.QuadPart = 0;
  CloseHandle(file);
  LogLine(
      "%s%s (%lld MB, %s, %ld faixas de heap pedidas, %ld incluidas pelo gravador, codigo do "
      "jogo incluido)",
      written ? ZK_TEXT_DUMP_WRITTEN : ZK_TEXT_DUMP_FAILED, pathText,
      (long long)(size.QuadPart / kBytesPerMegabyte), exceptionText, rangesAsked,
      HeapRangesTaken());
}

void WriteDumpInProcess(DWORD code) {
  WriteDumpInProcessWith((MiniDumpWriteDumpFn)(void*)MiniDumpWriteDumpEntry(), code);
}

void SetInProcessDumpCode(DWORD code) { InterlockedExchange(&inProcessDumpCode, (LONG)code); }

DWORD WINAPI InProcessDumpThread(LPVOID) {
  WriteDumpInProcess((DWORD)inProcessDumpCode);
  return 0;
}
