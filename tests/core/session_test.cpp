// The dated start line: local date, the real Windows version, the game's executable and its file
// version. The version resource is read from the mapped image; version.dll, an independent
// reader, checks it on a module that has one.
#include <windows.h>
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "core/core_internal.h"
#include "e2e.h"

namespace {
typedef LONG(NTAPI* RtlGetVersionFn)(OSVERSIONINFOW* info);

std::string Date(const SYSTEMTIME& t) {
  char text[16];
  snprintf(text, sizeof text, "%04d-%02d-%02d", t.wYear, t.wMonth, t.wDay);
  return text;
}
} // namespace

TEST(SessionLine, FollowsTheBannerWithDateWindowsAndGame) {
  std::string game = MakeGameFolder();
  SYSTEMTIME before, after;
  GetLocalTime(&before);
  RunHost(game, "sleep 300");
  GetLocalTime(&after);
  OSVERSIONINFOW windows = {};
  windows.dwOSVersionInfoSize = sizeof windows;
  RtlGetVersionFn getVersion =
      (RtlGetVersionFn)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion");
  ASSERT_NE(getVersion, nullptr);
  ASSERT_EQ(getVersion(&windows), 0);
  char tail[160];
  // The stand-in game has no version resource; the ANSI code page is this process's (the same).
  snprintf(tail, sizeof tail,
           ", Windows %lu.%lu.%lu, jogo zk_host.exe versao sem versao, pagina de codigo ANSI %u",
           windows.dwMajorVersion, windows.dwMinorVersion, windows.dwBuildNumber, GetACP());

  std::vector<std::string> lines = ReadLogLines(game);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1] == "sessao: " + Date(before) + tail ||
              lines[1] == "sessao: " + Date(after) + tail)
      << lines[1];
  EXPECT_EQ(CountLines(lines, "sessao: ", true), 1);
}

TEST(SessionLine, FileVersionIsWhatTheVersionResourceSays) {
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(kernel32, path, MAX_PATH), 0u);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  ASSERT_GT(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, &block[0]));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(&block[0], "\\", (void**)&fixed, &length));
  char expected[48];
  snprintf(expected, sizeof expected, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS),
           LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
           LOWORD(fixed->dwFileVersionLS));

  char text[48] = "";
  ASSERT_TRUE(ModuleFileVersion(kernel32, text, sizeof text));
  EXPECT_STREQ(text, expected);
  EXPECT_FALSE(ModuleFileVersion(GetModuleHandleA(nullptr), text, sizeof text))
      << "the test program has no version resource";
}
