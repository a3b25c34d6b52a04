// File versions read from mapped images, checked against the system's own reading of the same
// files (version.dll, which reads the file), and the module list's version and "[mod]" suffix.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "inspect/inspect_internal.h"
#include "unit_log.h"

namespace {
std::string BinPath(const char* file) { return std::string(ZK_BIN_DIR) + "/" + file; }

// "a.b.c.d" from the file's version resource as version.dll reads it, or "" when it has none.
std::string FileVersionOnDisk(const std::string& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return "";
  std::string block(size, '\0');
  if (!GetFileVersionInfoA(path.c_str(), 0, size, &block[0])) return "";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\", (void**)&fixed, &length) || !fixed) return "";
  char text[64];
  snprintf(text, sizeof text, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS),
           LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
           LOWORD(fixed->dwFileVersionLS));
  return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string VersionInMemory(HMODULE module) {
  char text[48];
  memset(text, 'x', sizeof text);
  bool found = ModuleFileVersion((uintptr_t)module, text, sizeof text);
  EXPECT_EQ(found, text[0] != '\0');
  return text;
}

std::string PathOf(HMODULE module) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
  return std::string(path, length);
}
} // namespace

TEST(ModuleFileVersion, MatchesTheVersionResourceOfDeliverablesStandInsAndSystem) {
  struct Row {
    const char* file;
    bool inBin;
    const char* expected; // when the file's own reading is not the point: a fixed value
  };
  const Row kRows[] = {
      {"ZK_CrashLog.asi", true, nullptr},
      {"ZK_CrashDump.exe", true, nullptr},
      {"ScriptHookV.dll", true, "1.0.3372.0"},
      {"zk_exports_named.dll", true, ""}, // no version resource at all
      {"kernel32.dll", false, nullptr},
      {"ntdll.dll", false, nullptr},
  };
  for (const Row& row : kRows) {
    // Mapped without running their start-up code: the plug-in must not start in this process.
    HMODULE module =
        row.inBin ? LoadLibraryExA(BinPath(row.file).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES)
                  : GetModuleHandleA(row.file);
    ASSERT_NE(module, nullptr) << row.file << " error " << GetLastError();
    std::string onDisk = FileVersionOnDisk(PathOf(module));
    if (row.expected) {
      EXPECT_EQ(onDisk, row.expected) << row.file;
    } else {
      EXPECT_NE(onDisk, "") << row.file;
    }
    EXPECT_EQ(VersionInMemory(module), onDisk) << row.file;
  }
}

TEST(ModuleFileVersion, UnreadableOrMissingHeadersGiveNoVersion) {
  BYTE* page = (BYTE*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  EXPECT_EQ(VersionInMemory((HMODULE)page), ""); // no "MZ"
  page[0] = 'M';
  page[1] = 'Z';
  *(LONG*)(page + 0x3C) = 0x7FFF0000; // a header far outside the image
  EXPECT_EQ(VersionInMemory((HMODULE)page), "");
  DWORD old = 0;
  VirtualProtect(page, 4096, PAGE_NOACCESS, &old);
  EXPECT_EQ(VersionInMemory((HMODULE)page), "");
  VirtualFree(page, 0, MEM_RELEASE);
}

TEST(ModuleList, LinesEndWithTheVersionAndMarkModulesOutsideWindows) {
  HMODULE host = LoadLibraryA(BinPath("ScriptHookV.dll").c_str());
  ASSERT_NE(host, nullptr);
  OpenTestLog();
  TakeLogLines();
  LogModuleList("versoes");
  std::vector<std::string> lines = TakeLogLines();
  auto lineOf = [&](HMODULE module) {
    std::string path = PathOf(module);
    for (const std::string& line : lines)
      if (line.find("  " + path + "  ") != std::string::npos) return line;
    return std::string();
  };
  std::string scriptHost = lineOf(host);
  ASSERT_FALSE(scriptHost.empty());
  EXPECT_TRUE(EndsWith(scriptHost, PathOf(host) + "  versao 1.0.3372.0 [mod]")) << scriptHost;
  std::string self = lineOf(GetModuleHandleA(nullptr));
  EXPECT_TRUE(EndsWith(self, PathOf(GetModuleHandleA(nullptr)) + "  sem versao [mod]")) << self;
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  std::string system = lineOf(kernel);
  std::string version = FileVersionOnDisk(PathOf(kernel));
  ASSERT_NE(version, "");
  EXPECT_TRUE(EndsWith(system, PathOf(kernel) + "  versao " + version)) << system;
}

TEST(IsSystemModulePath, OnlyPathsInsideTheWindowsFolder) {
  wchar_t windows[MAX_PATH];
  UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring folder(windows, length);
  EXPECT_TRUE(IsSystemModulePath((folder + L"\\system32\\ntdll.dll").c_str()));
  std::wstring upper = folder;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
  EXPECT_TRUE(IsSystemModulePath((upper + L"\\SYSTEM32\\KERNEL32.DLL").c_str()));
  EXPECT_FALSE(IsSystemModulePath((folder + L"s\\game.exe").c_str())); // C:\windowsX is another
  EXPECT_FALSE(IsSystemModulePath(folder.c_str()));
  EXPECT_FALSE(IsSystemModulePath(L"D:\\Jogos\\GTA V\\ScriptHookV.dll"));
  EXPECT_FALSE(IsSystemModulePath(L""));
}
