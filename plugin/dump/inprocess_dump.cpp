// The fallback minidump, written by the game process itself when ZK_CrashDump cannot do it.
// Called by the process-end hook, on the reporting thread made at start-up (which the hook stops
// waiting for after 90 s) or on the terminating thread: stack buffers only, no lock but the log's.
#include "dump/inprocess_dump.h"

#include <stdio.h>

#include "core/core.h"
#include "dump/dump.h"
#include "exceptions/exceptions.h"

namespace {
const MINIDUMP_TYPE kSmallDump = (MINIDUMP_TYPE)6500;
const MINIDUMP_TYPE kMediumDump = (MINIDUMP_TYPE)14709;
const int kDumpNameSize = 64;
const LONGLONG kBytesPerMegabyte = 1048576;

// Status the process is ending with; stored by the process-end hook right before it runs
// InProcessDumpThread (on the reporting thread or its own), read by that routine only.
volatile LONG inProcessDumpCode = 0;

// The plug-in's folder plus the dump name from the local time; cut to 259 characters.
void ComposeDumpPath(char* path /* MAX_PATH bytes */) {
  char folder[MAX_PATH];
  DWORD length = GetModuleFileNameA(PluginModule, folder, MAX_PATH);
  if (length >= MAX_PATH) length = MAX_PATH - 1;
  while (length > 0 && folder[length - 1] != '\\') --length;
  folder[length] = '\0';

  SYSTEMTIME now;
  GetLocalTime(&now);
  char name[kDumpNameSize];
  _snprintf(name, kDumpNameSize, "ZK_CrashLog_%04d%02d%02d_%02d%02d%02d.dmp", now.wYear,
            now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  name[kDumpNameSize - 1] = '\0';
  _snprintf(path, MAX_PATH, "%s%s", folder, name);
  path[MAX_PATH - 1] = '\0';
}
} // namespace

void WriteDumpInProcessWith(MiniDumpWriteDumpFn writer, DWORD code) {
  if (!writer) return;
  char path[MAX_PATH];
  ComposeDumpPath(path);
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LogLine("minidump: nao consegui criar %s", path);
    return;
  }
  MINIDUMP_TYPE type = DumpType <= 1 ? kSmallDump : kMediumDump;
  MINIDUMP_CALLBACK_INFORMATION callback;
  callback.CallbackRoutine = (MINIDUMP_CALLBACK_ROUTINE)(void*)InProcessMemoryCallback;
  callback.CallbackParam = nullptr;
  ResetHeapRangeCursor();

  // The saved exception belongs in the dump only when it is the one ending the process.
  bool withException =
      SavedException.saved && SavedException.record.ExceptionCode == (DWORD)code;
  EXCEPTION_POINTERS pointers;
  pointers.ExceptionRecord = &SavedException.record;
  pointers.ContextRecord = &SavedException.context;
  MINIDUMP_EXCEPTION_INFORMATION exception;
  exception.ThreadId = SavedException.threadId;
  exception.ExceptionPointers = &pointers;
  exception.ClientPointers = FALSE;

  BOOL written = writer(GetCurrentProcess(), GetCurrentProcessId(), file, type,
                        withException ? &exception : nullptr, nullptr, &callback);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) size.QuadPart = 0;
  CloseHandle(file);
  LogLine("minidump %s: %s (%lld MB, %s, %ld faixas de heap, codigo do jogo incluido)",
          written ? "gravado" : "FALHOU", path, (long long)(size.QuadPart / kBytesPerMegabyte),
          withException ? "com a excecao" : "sem excecao associada", HeapRangeCount());
}

void WriteDumpInProcess(DWORD code) {
  WriteDumpInProcessWith((MiniDumpWriteDumpFn)(void*)MiniDumpWriteDumpEntry(), code);
}

void SetInProcessDumpCode(DWORD code) { InterlockedExchange(&inProcessDumpCode, (LONG)code); }

DWORD WINAPI InProcessDumpThread(LPVOID) {
  WriteDumpInProcess((DWORD)inProcessDumpCode);
  return 0;
}
