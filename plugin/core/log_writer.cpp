// Owns ZK_CrashLog.log: the append handle, the log lock and the byte layout of a line.
// Every subsystem writes through LogLine (or a LogBlock of lines); start-up opens the file once
// and nothing closes it. Runs inside exception handlers and end-of-process hooks: stack buffers
// only, one lock.
#include <stdarg.h>

#include "core/core_internal.h"
#include "shared/log_line.h"

namespace {
const int kLineSize = kPluginLineSize;
const int kLastTextIndex = LastTextIndex(kLineSize); // CR goes here at the latest, LF right after
static_assert(kLogBlockSize >= 2 * kLineSize, "a block holds a whole line beside others");

HANDLE logHandle = INVALID_HANDLE_VALUE; // set once by OpenLog; never closed
CRITICAL_SECTION LogLock;                // innermost lock: held only around one WriteFile
// Threads inside BeginRoutineLines, by id (0: a free slot); each slot is taken and freed by the
// thread it names. More routine writers at once than slots are simply not held back.
const int kRoutineSlots = 8;
volatile LONG routineThreads[kRoutineSlots];
// Whether the end-of-process report has been claimed; set once by start-up before the log opens
// (the claim is kept by the reporting floor above this one). Null: routine lines always written.
RoutineLinesEnd endReportClaimed = nullptr;

bool InRoutineLines(LONG thread) {
  for (int i = 0; i < kRoutineSlots; ++i)
    if (routineThreads[i] == thread) return true;
  return false;
}
} // namespace

void InitLogLock() {
  InitializeCriticalSection(&LogLock);
  InitLocalClock();
}

DWORD OpenLog(const WCHAR* path) {
  if (logHandle != INVALID_HANDLE_VALUE) return 0;
  logHandle = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return logHandle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

namespace {
// "hh:mm:ss.mmm [tN] " from this thread's id and the log clock; returns its length.
int WritePrefix(char* line) {
  SYSTEMTIME now;
  LocalTimeOfDay(&now);
  return PutLinePrefix(line, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, nullptr,
                       GetCurrentThreadId());
}

// One record, prefix, text and CR LF, into `line` (kLineSize bytes); returns its length.
int FormatLine(char* line, const char* format, va_list args) {
  int prefix = WritePrefix(line);
  int length = prefix + FormatLineText(line + prefix, kLastTextIndex - prefix, format, args);
  return EndLine(line, length);
}

void WriteRecords(const char* bytes, int length) {
  if (logHandle == INVALID_HANDLE_VALUE || length <= 0) return;
  DWORD written = 0;
  EnterCriticalSection(&LogLock);
  // Looked at under the lock: the end report writes its first line only after its claim, so a
  // routine line lands wholly before the report or not at all.
  if (!endReportClaimed || !endReportClaimed() || !InRoutineLines((LONG)GetCurrentThreadId()))
    WriteFile(logHandle, bytes, (DWORD)length, &written, nullptr);
  LeaveCriticalSection(&LogLock);
}
} // namespace

void LogLine(const char* format, ...) {
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  int length = FormatLine(line, format, args);
  va_end(args);
  WriteRecords(line, length);
}

void LogBlockStart(LogBlock* block) { block->used = 0; }

void LogBlockLine(LogBlock* block, const char* format, ...) {
  if (kLogBlockSize - block->used < kLineSize) LogBlockFlush(block);
  va_list args;
  va_start(args, format);
  block->used += FormatLine(block->bytes + block->used, format, args);
  va_end(args);
}

void LogBlockFlush(LogBlock* block) {
  WriteRecords(block->bytes, block->used);
  block->used = 0;
}

void SetRoutineLinesEnd(RoutineLinesEnd claimed) { endReportClaimed = claimed; }

void BeginRoutineLines() {
  LONG thread = (LONG)GetCurrentThreadId();
  for (int i = 0; i < kRoutineSlots; ++i)
    if (InterlockedCompareExchange(&routineThreads[i], thread, 0) == 0) return;
}

void EndRoutineLines() {
  LONG thread = (LONG)GetCurrentThreadId();
  for (int i = 0; i < kRoutineSlots; ++i)
    if (routineThreads[i] == thread) InterlockedExchange(&routineThreads[i], 0);
}
