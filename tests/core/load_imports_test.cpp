// What the loader must bring in with ZK_CrashLog.asi: only the kernel and the C runtime. user32,
// dbghelp and d3d12 are loaded by the plug-in when it needs them; as load-time imports they would
// be mapped and initialised on the game's loader thread (user32 alone made a load 9x slower under
// Wine), and the game may not want them that early.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
std::vector<std::string> ImportedModules(const std::wstring& path) {
  std::vector<std::string> names;
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!image) return names;
  uintptr_t base = (uintptr_t)image;
  const IMAGE_NT_HEADERS64* nt =
      (const IMAGE_NT_HEADERS64*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (const IMAGE_IMPORT_DESCRIPTOR* entry =
           (const IMAGE_IMPORT_DESCRIPTOR*)(base + directory.VirtualAddress);
       directory.VirtualAddress != 0 && entry->Name != 0; ++entry) {
    std::string name = (const char*)(base + entry->Name);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    names.push_back(name);
  }
  FreeLibrary(image);
  return names;
}
} // namespace

TEST(PluginImage, ImportsNothingThePluginLoadsOnItsOwn) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder.resize(folder.rfind(L'\\') + 1);
  std::vector<std::string> imports = ImportedModules(folder + L"ZK_CrashLog.asi");
  ASSERT_FALSE(imports.empty()) << "the plug-in was not found next to the test";
  EXPECT_NE(std::find(imports.begin(), imports.end(), "kernel32.dll"), imports.end());
  for (const char* loadedLater : {"user32.dll", "gdi32.dll", "dbghelp.dll", "d3d12.dll",
                                  "shell32.dll", "advapi32.dll", "version.dll"})
    EXPECT_EQ(std::find(imports.begin(), imports.end(), loadedLater), imports.end()) << loadedLater;
}
