// The helper's lines in the shared ZK_CrashLog.log: same form as the plug-in's, with the tag
// "[ZK_CrashDump]" instead of the thread id. Called from the main thread, the watchdog and the
// crash filter alike, so it uses only a stack buffer and one append-mode write, and no lock.
#include <stdarg.h>
#include <stdio.h>

#include "helper.h"
#include "shared/log_line.h"
#include "shared/log_text.h"

namespace {
const int kLineSize = kHelperLineSize;
const int kLastTextIndex = LastTextIndex(kLineSize); // CR goes here at the latest, LF right after

const wchar_t kLogName[] = ZK_LOG_NAME;
// Any LOCALAPPDATA shorter than MAX_PATH, plus the folder's name; the log's name follows.
const size_t kFallbackRoom = MAX_PATH - 1 + sizeof ZK_FALLBACK_FOLDER_NAME / sizeof(wchar_t);

HANDLE logHandle = INVALID_HANDLE_VALUE; // set once by OpenHelperLog; closed by the system at exit
LogClock lineClock = nullptr; // by the first line; two threads at once look up the same value
} // namespace

bool OpenHelperLog(const wchar_t* path) {
  if (logHandle != INVALID_HANDLE_VALUE) return true;
  logHandle = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return logHandle != INVALID_HANDLE_VALUE;
}

// The plug-in's rule, in the helper's folder (which is the plug-in's): next to the program, or
// %LOCALAPPDATA%\ZK_CrashLog\ when the log cannot be created there.
void OpenHelperLogWhereWritable() {
  wchar_t path[kFallbackRoom + sizeof kLogName / sizeof(wchar_t)];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    while (length > 0 && path[length - 1] != L'\\') --length;
    lstrcpyW(path + length, kLogName);
    if (OpenHelperLog(path)) return;
  }
  if (!ComposeFallbackFolder(path, kFallbackRoom)) return;
  lstrcatW(path, kLogName);
  OpenHelperLog(path);
}

namespace {
// The plug-in's clock in local time. GetLocalTime moves only at each clock tick, so a helper
// line could read up to 15.6 ms before the plug-in line that came first.
void LocalTimeNow(SYSTEMTIME* now) {
  if (lineClock == nullptr) lineClock = FindLogClock();
  FILETIME utc, local;
  lineClock(&utc);
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, now))
    GetLocalTime(now);
}
} // namespace

void HelperLogLine(const char* format, ...) {
  SYSTEMTIME now;
  LocalTimeNow(&now);
  char line[kLineSize];
  int prefix =
      PutLinePrefix(line, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, ZK_HELPER_TAG, 0);

  va_list args;
  va_start(args, format);
  int room = kLastTextIndex - prefix;
  int text = _vsnprintf(line + prefix, room, format, args);
  va_end(args);
  if (text < 0 || text > room) text = room;

  int length = EndLine(line, prefix + text);
  if (logHandle == INVALID_HANDLE_VALUE) return;

  // One write per record on an append handle: the line lands whole between the plug-in's lines.
  DWORD written = 0;
  WriteFile(logHandle, line, (DWORD)length, &written, nullptr);
}
