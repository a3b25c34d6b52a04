// What the plug-in and ZK_CrashDump agree on to write one ZK_CrashLog.log: the log's name, its
// fallback folder in %LOCALAPPDATA%, the lines' clock and wide text turned into the log's ANSI
// bytes. Stack only: both run these while a game is ending.
#pragma once
#include <windows.h>

#define ZK_LOG_NAME L"ZK_CrashLog.log"
#define ZK_FALLBACK_FOLDER_NAME L"\\ZK_CrashLog\\"

typedef VOID(WINAPI* LogClock)(LPFILETIME);

// The clock of every line: the precise system time, since GetSystemTimeAsFileTime moves only at
// each clock tick (15.6 ms), too coarse for a line's milliseconds. Windows 7 lacks it, and an
// import of it would keep the file from loading there: it is looked up.
inline LogClock FindLogClock() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  FARPROC precise =
      kernel32 != nullptr ? GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime") : nullptr;
  return precise != nullptr ? (LogClock)(void*)precise : GetSystemTimeAsFileTime;
}

// `text` in the ANSI code page for the log, "?" for what the page lacks; returns the length.
inline int ToLogText(const WCHAR* text, char* out, int size) {
  // A UTF-8 code page takes no default character: WideCharToMultiByte fails when given one.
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

// %LOCALAPPDATA%\ZK_CrashLog\ into `folder`, created when missing; false when there is no such
// variable or the folder does not fit in `count` characters.
inline bool ComposeFallbackFolder(WCHAR* folder, size_t count) {
  DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, (DWORD)count);
  if (length == 0 || length >= count) return false;
  const size_t kNameSize = sizeof ZK_FALLBACK_FOLDER_NAME / sizeof(WCHAR); // with its terminator
  if (length + kNameSize > count) return false;
  CopyMemory(folder + length, ZK_FALLBACK_FOLDER_NAME, sizeof ZK_FALLBACK_FOLDER_NAME);
  CreateDirectoryW(folder, nullptr); // already there is fine; a failure shows when the log opens
  return true;
}
