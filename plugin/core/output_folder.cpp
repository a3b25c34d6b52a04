// Where ZK_CrashLog.log and the dumps go: the plug-in's own folder, or the folder ZK_CrashLog in
// %LOCALAPPDATA% when the log cannot be created there (read-only, no access, a directory in its
// place).
// Start-up chooses once, before the banner; the dump launcher and the in-process dump read the
// choice afterwards. Paths are wide throughout, so a game folder of any name works.
#include "core/core_internal.h"
#include "shared/log_texts.h"

namespace {
const WCHAR kLogName[] = ZK_LOG_NAME;
const WCHAR kPreviousLogName[] = L"ZK_CrashLog_anterior.log";
const LONGLONG kBytesPerMegabyte = 1048576;

// Written once by OpenLogWhereWritable on the loader's thread, before any reader exists.
WCHAR outputFolder[MAX_PATH]; // ends in a backslash; empty while no folder took the log
DWORD pluginFolderError = 0;  // why the plug-in's folder refused the log; 0 when it took it
LONGLONG renamedBytes = 0;    // size of the log that was set aside as the previous one, or 0
DWORD renameError = 0;        // why an oversized log could not be set aside, or 0

bool Append(WCHAR* out, size_t count, const WCHAR* folder, const WCHAR* name) {
  size_t folderLength = lstrlenW(folder), nameLength = lstrlenW(name);
  if (folderLength + nameLength + 1 > count) return false;
  CopyMemory(out, folder, folderLength * sizeof(WCHAR));
  CopyMemory(out + folderLength, name, (nameLength + 1) * sizeof(WCHAR));
  return true;
}

// A log above the bound becomes ZK_CrashLog_anterior.log whole, so this run starts a new file.
void SetAsideOversizedLog(const WCHAR* folder, int boundMegabytes) {
  WCHAR log[MAX_PATH], previous[MAX_PATH];
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (boundMegabytes <= 0 || !Append(log, MAX_PATH, folder, kLogName) ||
      !Append(previous, MAX_PATH, folder, kPreviousLogName) ||
      !GetFileAttributesExW(log, GetFileExInfoStandard, &data))
    return;
  LONGLONG size = ((LONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
  if (size <= boundMegabytes * kBytesPerMegabyte) return;
  // Another game still writing this log holds it open without delete sharing: then it stays.
  if (MoveFileExW(log, previous, MOVEFILE_REPLACE_EXISTING)) renamedBytes = size;
  else renameError = GetLastError();
}

// Opens the log in `folder` (ending in a backslash); 0 on success, else the system's error.
DWORD OpenLogIn(const WCHAR* folder, int boundMegabytes) {
  WCHAR path[MAX_PATH];
  if (!Append(path, MAX_PATH, folder, kLogName)) return ERROR_FILENAME_EXCED_RANGE;
  SetAsideOversizedLog(folder, boundMegabytes);
  DWORD error = OpenLog(path);
  if (error == 0) lstrcpyW(outputFolder, folder);
  return error;
}
} // namespace

bool ComposeModulePath(HMODULE module, const WCHAR* name, WCHAR* out, size_t count) {
  WCHAR modulePath[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, modulePath, MAX_PATH);
  if (out && count) out[0] = L'\0';
  if (length == 0 || length >= MAX_PATH) return false;
  size_t folder = 0;
  for (size_t i = 0; i < length; ++i)
    if (modulePath[i] == L'\\') folder = i + 1;
  modulePath[folder] = L'\0';
  return Append(out, count, modulePath, name);
}

bool ComposeOutputPath(const WCHAR* name, WCHAR* out, size_t count) {
  if (outputFolder[0]) return Append(out, count, outputFolder, name);
  return ComposeModulePath(PluginModule, name, out, count);
}

void OpenLogWhereWritable(int boundMegabytes) {
  WCHAR folder[MAX_PATH];
  pluginFolderError = ComposeModulePath(PluginModule, L"", folder, MAX_PATH)
                          ? OpenLogIn(folder, boundMegabytes)
                          : ERROR_FILENAME_EXCED_RANGE;
  if (pluginFolderError == 0) return;
  if (ComposeFallbackFolder(folder, MAX_PATH)) OpenLogIn(folder, boundMegabytes);
}

void LogWhereTheLogIs(int boundMegabytes) {
  char text[MAX_PATH * 2];
  if (pluginFolderError != 0) {
    ToPrivateLogText(outputFolder, text, sizeof text);
    LogLine(ZK_TEXT_LOG_FALLBACK " (erro %lu); log e dumps em %s", pluginFolderError, text);
  }
  if (renamedBytes > 0)
    LogLine(
        "log: o log anterior passou de %d MB (%lld MB) e agora e' ZK_CrashLog_anterior.log "
        "(ini [log] TamanhoMaximoMB)",
        boundMegabytes, renamedBytes / kBytesPerMegabyte);
  if (renameError != 0)
    LogLine("log: o log passou de %d MB mas nao pude renomea-lo (erro %lu); sigo acrescentando",
            boundMegabytes, renameError);
}
