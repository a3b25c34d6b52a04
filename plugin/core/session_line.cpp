// The dated start line after the banner: local date, the real Windows version and the game's
// executable with its file version, so that game runs can be told apart in a months-long log.
// Runs at start-up under the loader lock: it reads the version resource of the executable that
// is already mapped, and loads nothing.
#include <stdio.h>

#include "core/core_internal.h"
#include "shared/log_texts.h"

namespace {
typedef LONG(NTAPI* RtlGetVersionFn)(OSVERSIONINFOW* info);

// RtlGetVersion answers the real version; GetVersionEx is shimmed to what the manifest declares.
void RealWindowsVersion(OSVERSIONINFOW* info) {
  ZeroMemory(info, sizeof *info);
  info->dwOSVersionInfoSize = sizeof *info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  RtlGetVersionFn getVersion =
      ntdll ? (RtlGetVersionFn)(void*)GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  if (!getVersion || getVersion(info) != 0) ZeroMemory(info, sizeof *info);
}
} // namespace

bool ModuleFileVersion(HMODULE module, char* text, int size) {
  // VS_VERSIONINFO: three WORDs, the key L"VS_VERSION_INFO" with its terminator, padding to a
  // 32-bit boundary, then VS_FIXEDFILEINFO.
  const DWORD kFixedInfoOffset = 40;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  const BYTE* resource = loaded ? (const BYTE*)LockResource(loaded) : nullptr;
  DWORD resourceSize = found ? SizeofResource(module, found) : 0;
  if (!resource || resourceSize < kFixedInfoOffset + sizeof(VS_FIXEDFILEINFO)) return false;
  WORD valueLength;
  CopyMemory(&valueLength, resource + 2, sizeof valueLength);
  VS_FIXEDFILEINFO info;
  CopyMemory(&info, resource + kFixedInfoOffset, sizeof info);
  if (valueLength < sizeof info || info.dwSignature != 0xFEEF04BD) return false;
  _snprintf(text, size, "%u.%u.%u.%u", HIWORD(info.dwFileVersionMS), LOWORD(info.dwFileVersionMS),
            HIWORD(info.dwFileVersionLS), LOWORD(info.dwFileVersionLS));
  text[size - 1] = '\0';
  return true;
}

void LogSessionLine() {
  SYSTEMTIME today;
  GetLocalTime(&today);
  OSVERSIONINFOW windows;
  RealWindowsVersion(&windows);

  WCHAR path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length >= MAX_PATH) length = 0;
  path[length] = L'\0';
  const WCHAR* name = path;
  for (DWORD i = 0; i < length; ++i)
    if (path[i] == L'\\') name = path + i + 1;
  char game[MAX_PATH * 2], version[48];
  ToLogText(name, game, sizeof game);
  if (!ModuleFileVersion(GetModuleHandleW(nullptr), version, sizeof version))
    lstrcpyA(version, "sem versao");

  // The log's texts are in the ANSI code page: a reader on another machine decodes them with it.
  LogLine(ZK_TEXT_SESSION
          "%04d-%02d-%02d, Windows %lu.%lu.%lu, jogo %s versao %s, pagina de "
          "codigo ANSI %u",
          today.wYear, today.wMonth, today.wDay, windows.dwMajorVersion, windows.dwMinorVersion,
          windows.dwBuildNumber, game, version, GetACP());
}
