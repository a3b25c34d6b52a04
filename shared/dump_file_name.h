// Dump file names, shared by the plug-in's in-process dump and ZK_CrashDump: the name from the
// local time, and a free variant of it when a file of that name exists (the same second in
// another game of the same folder). Stack only: both callers run while a game is ending.
#pragma once
#include <windows.h>
#include <stdio.h>

#define ZK_DUMP_NAME_FORMAT L"ZK_CrashLog_%04d%02d%02d_%02d%02d%02d.dmp"
#define ZK_DUMP_NAME_LAST_VARIANT 99

// Writes `folder` (ending in a backslash) plus the dump name for `time`; false when it does not
// fit in `count` characters.
inline bool ComposeDumpPath(const WCHAR* folder, const SYSTEMTIME& time, WCHAR* path,
                            size_t count) {
  int length = _snwprintf(path, count, L"%ls" ZK_DUMP_NAME_FORMAT, folder, time.wYear, time.wMonth,
                          time.wDay, time.wHour, time.wMinute, time.wSecond);
  if (count) path[count - 1] = L'\0';
  return length > 0 && (size_t)length < count;
}

// Creates `path` as a new file for writing; when it exists, the first free of "_2" .. "_99"
// before ".dmp", and `path` is changed to the name created. INVALID_HANDLE_VALUE with the
// system's error (ERROR_FILE_EXISTS when all 99 are taken) otherwise; `path` then is unchanged.
inline HANDLE CreateNewDumpFile(WCHAR* path, size_t count) {
  HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  const size_t kExtension = 4; // ".dmp"
  const size_t kVariantSize = MAX_PATH + 4;
  size_t length = lstrlenW(path);
  // "_99" must fit in front of the extension, in the caller's buffer as in ours.
  if (length < kExtension || length + 4 > count || length + 4 > kVariantSize) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  WCHAR variant[kVariantSize];
  for (int n = 2; n <= ZK_DUMP_NAME_LAST_VARIANT; ++n) {
    _snwprintf(variant, kVariantSize, L"%.*ls_%d%ls", (int)(length - kExtension), path, n,
               path + length - kExtension);
    variant[kVariantSize - 1] = L'\0';
    file =
        CreateFileW(variant, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      lstrcpynW(path, variant, (int)count);
      return file;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}
