// The helper's lines in the shared ZK_CrashLog.log: same form as the plug-in's, with the tag
// "[ZK_CrashDump]" instead of the thread id. Called from the main thread, the watchdog and the
// crash filter alike, so it uses only a stack buffer and one append-mode write, and no lock.
#include <stdarg.h>
#include <stdio.h>

#include "helper.h"

namespace {
const int kLineSize = 1024;
const int kLastTextIndex = 1021; // CR goes here at the latest, LF right after

const wchar_t kLogName[] = L"ZK_CrashLog.log";

HANDLE logHandle = INVALID_HANDLE_VALUE; // set once by OpenHelperLog; closed by the system at exit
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
  wchar_t path[MAX_PATH + 32];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    while (length > 0 && path[length - 1] != L'\\') --length;
    lstrcpyW(path + length, kLogName);
    if (OpenHelperLog(path)) return;
  }
  length = GetEnvironmentVariableW(L"LOCALAPPDATA", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  lstrcpyW(path + length, L"\\ZK_CrashLog\\");
  CreateDirectoryW(path, nullptr);
  lstrcatW(path, kLogName);
  OpenHelperLog(path);
}

int HelperLogText(const wchar_t* text, char* out, int size) {
  // Characters the ANSI code page lacks come out as "?"; a UTF-8 code page takes no default.
  BOOL usedDefault = FALSE;
  bool utf8 = GetACP() == CP_UTF8;
  int length = WideCharToMultiByte(CP_ACP, 0, text, -1, out, size, utf8 ? nullptr : "?",
                                   utf8 ? nullptr : &usedDefault);
  if (length <= 0) {
    out[0] = '\0';
    return 0;
  }
  return length - 1;
}

void HelperLogLine(const char* format, ...) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char line[kLineSize];
  int prefix = _snprintf(line, kLineSize, "%02d:%02d:%02d.%03d [ZK_CrashDump] ", now.wHour,
                         now.wMinute, now.wSecond, now.wMilliseconds);
  if (prefix < 0 || prefix > kLastTextIndex) prefix = 0;

  va_list args;
  va_start(args, format);
  int room = kLastTextIndex - prefix;
  int text = _vsnprintf(line + prefix, room, format, args);
  va_end(args);
  if (text < 0 || text > room) text = room;

  int length = prefix + text;
  line[length] = '\r';
  line[length + 1] = '\n';
  if (logHandle == INVALID_HANDLE_VALUE) return;

  // One write per record on an append handle: the line lands whole between the plug-in's lines.
  DWORD written = 0;
  WriteFile(logHandle, line, (DWORD)(length + 2), &written, nullptr);
}
