// The helper's export names, read through ReadProcessMemory (here of this very process, which
// reads as any other): the stand-ins' real export tables, and a hand-made image whose export
// data is decommitted in part.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "helper.h"

namespace {
HMODULE LoadFromBin(const char* file) {
  HMODULE module = LoadLibraryA((std::string(ZK_BIN_DIR) + "/" + file).c_str());
  EXPECT_NE(module, nullptr) << file << " error " << GetLastError();
  return module;
}

std::string ExportName(const void* base, uintptr_t address) {
  char text[256];
  memset(text, 'x', sizeof text);
  bool found = GameExportNameAt(GetCurrentProcess(), (uintptr_t)base, address, text, sizeof text);
  EXPECT_EQ(found, text[0] != '\0') << text;
  return text;
}

struct ExportCase {
  const char* module;
  const char* exportName; // looked up by name, or null: by `ordinal`
  WORD ordinal;
  uintptr_t offset; // into the function
  const char* expected;
};

const ExportCase kExportCases[] = {
    {"ScriptHookV.dll", "?scriptWait@@YAXK@Z", 0, 1, "?scriptWait@@YAXK@Z+0x1"},
    {"zk_exports_named.dll", "ExportedFirst", 0, 0x10, "ExportedFirst+0x10"},
    {"zk_exports_named.dll", "ExportedSecond", 0, 0, "ExportedSecond+0x0"},
    {"zk_exports_named.dll", nullptr, 12, 0x10, "#12+0x10"},
    {"zk_exports_ordinal.dll", nullptr, 11, 3, "#11+0x3"},
};

TEST(GameExportNameAt, NamesTheNearestExportOfTheStandIns) {
  for (const ExportCase& row : kExportCases) {
    HMODULE module = LoadFromBin(row.module);
    ASSERT_NE(module, nullptr);
    FARPROC function =
        GetProcAddress(module, row.exportName ? row.exportName : MAKEINTRESOURCEA(row.ordinal));
    ASSERT_NE(function, nullptr) << row.module;
    EXPECT_EQ(ExportName(module, (uintptr_t)function + row.offset), row.expected) << row.module;
  }
}

TEST(GameExportNameAt, LeavesCodeBeforeTheExportsDataAndForwardersUnnamed) {
  HMODULE named = LoadFromBin("zk_exports_named.dll");
  ASSERT_NE(named, nullptr);
  const BYTE* base = (const BYTE*)named;
  const IMAGE_NT_HEADERS64* nt =
      (const IMAGE_NT_HEADERS64*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
  const IMAGE_EXPORT_DIRECTORY* directory =
      (const IMAGE_EXPORT_DIRECTORY*)(base +
                                      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT]
                                          .VirtualAddress);
  const DWORD* functions = (const DWORD*)(base + directory->AddressOfFunctions);
  const IMAGE_SECTION_HEADER* text = IMAGE_FIRST_SECTION(nt);
  ASSERT_EQ(strncmp((const char*)text->Name, ".text", 8), 0);
  // The runtime's start-up code lies before the module's own functions.
  EXPECT_EQ(ExportName(named, (uintptr_t)base + text->VirtualAddress), "");
  DWORD forwarder = functions[13 - directory->Base];
  ASSERT_EQ(strcmp((const char*)base + forwarder, "kernel32.GetTickCount"), 0);
  EXPECT_EQ(ExportName(named, (uintptr_t)base + forwarder), "");
  EXPECT_EQ(ExportName(named, (uintptr_t)base + 0x40), "");                           // headers
  EXPECT_EQ(ExportName(named, (uintptr_t)base + nt->OptionalHeader.SizeOfImage), ""); // past it
  HMODULE self = GetModuleHandleA(nullptr); // no export table
  EXPECT_EQ(ExportName(self, (uintptr_t)&LoadFromBin), "");
}

// One executable section at 0x1000 with the export data at 0x2000: "Alpha" at 0x1100, and its
// name at `nameRva`.
const DWORD kImageSize = 0x4000;
const DWORD kExportRva = 0x2000;
const DWORD kAlphaRva = 0x1100;

BYTE* BuildImage(DWORD nameRva) {
  BYTE* base = (BYTE*)VirtualAlloc(nullptr, kImageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ((IMAGE_DOS_HEADER*)base)->e_magic = IMAGE_DOS_SIGNATURE;
  ((IMAGE_DOS_HEADER*)base)->e_lfanew = 0x80;
  IMAGE_NT_HEADERS64* nt = (IMAGE_NT_HEADERS64*)(base + 0x80);
  nt->Signature = IMAGE_NT_SIGNATURE;
  nt->FileHeader.NumberOfSections = 1;
  nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  nt->OptionalHeader.SizeOfImage = kImageSize;
  nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = {kExportRva, 0x200};
  IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  section->VirtualAddress = 0x1000;
  section->Misc.VirtualSize = kImageSize - 0x1000;
  section->Characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;
  IMAGE_EXPORT_DIRECTORY* directory = (IMAGE_EXPORT_DIRECTORY*)(base + kExportRva);
  directory->Base = 20;
  directory->NumberOfFunctions = 1;
  directory->NumberOfNames = 1;
  directory->AddressOfFunctions = kExportRva + 0x40;
  directory->AddressOfNames = kExportRva + 0x60;
  directory->AddressOfNameOrdinals = kExportRva + 0x70;
  *(DWORD*)(base + kExportRva + 0x40) = kAlphaRva;
  *(DWORD*)(base + kExportRva + 0x60) = nameRva;
  strcpy((char*)base + nameRva, "Alpha");
  return base;
}

TEST(GameExportNameAt, UnreadableExportDataGivesNoNameOrTheOrdinal) {
  // Windows fails a read that touches a page not committed: the name is lost and the export is
  // named by its ordinal. Wine's ReadProcessMemory reads such a page as zeros, which end the
  // name where the page begins (and a no-access page as it is, so none is used here).
  const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  struct Damage {
    DWORD nameRva;
    DWORD decommitted; // a page, or 0 for none
    const char* expected;
  };
  const Damage kDamages[] = {
      {kExportRva + 0x80, 0, "Alpha+0x50"},
      {kExportRva + 0x80, kExportRva, ""},                  // the directory and its arrays
      {0x3000 - 3, 0x3000, wine ? "Alp+0x50" : "#20+0x50"}, // a name running into that page
  };
  for (const Damage& damage : kDamages) {
    BYTE* base = BuildImage(damage.nameRva);
    if (damage.decommitted) {
      ASSERT_TRUE(VirtualFree(base + damage.decommitted, 0x1000, MEM_DECOMMIT));
    }
    EXPECT_EQ(ExportName(base, (uintptr_t)base + kAlphaRva + 0x50), damage.expected)
        << std::hex << damage.nameRva << " " << damage.decommitted;
    VirtualFree(base, 0, MEM_RELEASE);
  }
}
} // namespace
