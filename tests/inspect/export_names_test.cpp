// Naming code addresses by the nearest export: the stand-ins' real export tables, and a hand-made
// image whose export table is damaged or unmapped.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "inspect/inspect.h"

namespace {
std::string BinPath(const char* file) { return std::string(ZK_BIN_DIR) + "/" + file; }

HMODULE LoadFromBin(const char* file) {
  HMODULE module = LoadLibraryA(BinPath(file).c_str());
  EXPECT_NE(module, nullptr) << file << " error " << GetLastError();
  return module;
}

std::string ExportName(HMODULE module, uintptr_t address) {
  char text[kExportTextSize];
  memset(text, 'x', sizeof text);
  bool found = ExportNameAt((uintptr_t)module, address, text, sizeof text);
  EXPECT_EQ(found, text[0] != '\0') << text;
  return text;
}

std::string Hex(uintptr_t value) {
  char text[32];
  snprintf(text, sizeof text, "0x%llX", (unsigned long long)value);
  return text;
}

const IMAGE_NT_HEADERS64* Headers(HMODULE module) {
  const BYTE* base = (const BYTE*)module;
  return (const IMAGE_NT_HEADERS64*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
}

const IMAGE_EXPORT_DIRECTORY* Exports(HMODULE module) {
  DWORD rva =
      Headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
  return rva ? (const IMAGE_EXPORT_DIRECTORY*)((const BYTE*)module + rva) : nullptr;
}

const IMAGE_SECTION_HEADER* SectionNamed(HMODULE module, const char* name) {
  const IMAGE_NT_HEADERS64* nt = Headers(module);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i)
    if (strncmp((const char*)section[i].Name, name, 8) == 0) return &section[i];
  return nullptr;
}

struct ExportCase {
  const char* module;
  const char* exportName; // looked up by name, or null: by `ordinal`
  WORD ordinal;
  uintptr_t offset;     // into the function
  const char* expected; // the exact suffix text
};

// Each row: an address a few bytes into an export names that export and the distance.
const ExportCase kExportCases[] = {
    {"ScriptHookV.dll", "?scriptRegister@@YAXPEAUHINSTANCE__@@P6AXXZ@Z", 0, 4,
     "?scriptRegister@@YAXPEAUHINSTANCE__@@P6AXXZ@Z+0x4"},
    {"ScriptHookV.dll", "?scriptWait@@YAXK@Z", 0, 1, "?scriptWait@@YAXK@Z+0x1"},
    {"ScriptHookV.dll", "?nativeCall@@YAPEA_KXZ", 0, 0, "?nativeCall@@YAPEA_KXZ+0x0"},
    {"ScriptHookV.dll", "?worldGetAllObjects@@YAHPEAHH@Z", 0, 0xA,
     "?worldGetAllObjects@@YAHPEAHH@Z+0xA"},
    {"zk_exports_named.dll", "ExportedFirst", 0, 0x10, "ExportedFirst+0x10"},
    {"zk_exports_named.dll", "ExportedSecond", 0, 3, "ExportedSecond+0x3"},
    // Ordinal-only among named ones, and a module with nothing but ordinals.
    {"zk_exports_named.dll", nullptr, 12, 0x10, "#12+0x10"},
    {"zk_exports_ordinal.dll", nullptr, 10, 0x10, "#10+0x10"},
    {"zk_exports_ordinal.dll", nullptr, 11, 0, "#11+0x0"},
};

TEST(ExportNameAt, NamesTheNearestExportOfTheStandIns) {
  for (const ExportCase& row : kExportCases) {
    HMODULE module = LoadFromBin(row.module);
    ASSERT_NE(module, nullptr);
    FARPROC function =
        GetProcAddress(module, row.exportName ? row.exportName : MAKEINTRESOURCEA(row.ordinal));
    ASSERT_NE(function, nullptr) << row.module << " " << (row.exportName ? row.exportName : "#");
    EXPECT_EQ(ExportName(module, (uintptr_t)function + row.offset), row.expected) << row.module;
  }
}

TEST(DescribeCodeAddress, AppendsTheExportToTheModuleForm) {
  HMODULE module = LoadFromBin("ScriptHookV.dll");
  uintptr_t wait = (uintptr_t)GetProcAddress(module, "?scriptWait@@YAXK@Z");
  char text[kFrameTextSize];
  DescribeCodeAddress(wait + 0x2, text);
  EXPECT_EQ(std::string(text),
            "ScriptHookV.dll+" + Hex(wait + 2 - (uintptr_t)module) + " (?scriptWait@@YAXK@Z+0x2)");
}

TEST(ExportNameAt, LeavesAddressesWithoutANearestCodeExportUnnamed) {
  HMODULE named = LoadFromBin("zk_exports_named.dll");
  const IMAGE_EXPORT_DIRECTORY* directory = Exports(named);
  ASSERT_NE(directory, nullptr);
  const DWORD* functions = (const DWORD*)((const BYTE*)named + directory->AddressOfFunctions);
  DWORD lowest = ~0u;
  for (DWORD i = 0; i < directory->NumberOfFunctions; ++i)
    if (functions[i] && functions[i] < lowest) lowest = functions[i];
  const IMAGE_SECTION_HEADER* text = SectionNamed(named, ".text");
  ASSERT_NE(text, nullptr);
  // The linker puts the start-up code of the runtime first, before this module's own functions.
  ASSERT_LT(text->VirtualAddress, lowest);
  EXPECT_EQ(ExportName(named, (uintptr_t)named + text->VirtualAddress), "");
  EXPECT_EQ(ExportName(named, (uintptr_t)named + lowest - 1), "");
  // The forwarder's entry is the text "kernel32.GetTickCount" inside the export data: no code.
  DWORD forwarder = functions[13 - directory->Base];
  ASSERT_EQ(strcmp((const char*)named + forwarder, "kernel32.GetTickCount"), 0);
  EXPECT_EQ(ExportName(named, (uintptr_t)named + forwarder), "");
  // Data and headers are never named, even above an export.
  const IMAGE_SECTION_HEADER* data = SectionNamed(named, ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(ExportName(named, (uintptr_t)named + data->VirtualAddress), "");
  EXPECT_EQ(ExportName(named, (uintptr_t)named + 0x40), "");
  // A module without an export table: the test program itself.
  HMODULE self = GetModuleHandleA(nullptr);
  ASSERT_EQ(Exports(self), nullptr);
  EXPECT_EQ(ExportName(self, (uintptr_t)&Exports), "");
  char frame[kFrameTextSize];
  DescribeCodeAddress((uintptr_t)&Exports, frame);
  char plain[kAddressTextSize];
  DescribeAddress((uintptr_t)&Exports, plain);
  EXPECT_EQ(std::string(frame), plain);
}

// A PE32+ image by hand: one executable section holding code and the export data alike (as a
// packed or merged image may), so only the forwarder rule keeps the forwarder's text unnamed.
const DWORD kImageSize = 0x4000;
const DWORD kSectionRva = 0x1000;
const DWORD kExportRva = 0x2000;
const DWORD kAlphaRva = 0x1100;
const DWORD kOrdinalOnlyRva = 0x1400;
const DWORD kForwarderRva = 0x2100;

BYTE* BuildImageWithExports() {
  BYTE* base = (BYTE*)VirtualAlloc(nullptr, kImageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
  dos->e_magic = IMAGE_DOS_SIGNATURE;
  dos->e_lfanew = 0x80;
  IMAGE_NT_HEADERS64* nt = (IMAGE_NT_HEADERS64*)(base + 0x80);
  nt->Signature = IMAGE_NT_SIGNATURE;
  nt->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
  nt->FileHeader.NumberOfSections = 1;
  nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  nt->OptionalHeader.SizeOfImage = kImageSize;
  nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress = kExportRva;
  nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].Size = 0x200;
  IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  memcpy(section->Name, ".text", 6);
  section->VirtualAddress = kSectionRva;
  section->Misc.VirtualSize = kImageSize - kSectionRva;
  section->Characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;

  IMAGE_EXPORT_DIRECTORY* directory = (IMAGE_EXPORT_DIRECTORY*)(base + kExportRva);
  directory->Base = 20;
  directory->NumberOfFunctions = 3;
  directory->NumberOfNames = 1;
  directory->AddressOfFunctions = kExportRva + 0x40;
  directory->AddressOfNames = kExportRva + 0x60;
  directory->AddressOfNameOrdinals = kExportRva + 0x70;
  DWORD* functions = (DWORD*)(base + kExportRva + 0x40);
  functions[0] = kAlphaRva;
  functions[1] = kOrdinalOnlyRva;
  functions[2] = kForwarderRva;
  *(DWORD*)(base + kExportRva + 0x60) = kExportRva + 0x80;
  *(WORD*)(base + kExportRva + 0x70) = 0;
  strcpy((char*)base + kExportRva + 0x80, "Alpha");
  strcpy((char*)base + kForwarderRva, "other.Function");
  return base;
}

TEST(ExportNameAt, HandMadeImageNamesCodeAndSkipsTheForwarder) {
  BYTE* base = BuildImageWithExports();
  HMODULE image = (HMODULE)base;
  EXPECT_EQ(ExportName(image, (uintptr_t)base + kAlphaRva + 0x50), "Alpha+0x50");
  EXPECT_EQ(ExportName(image, (uintptr_t)base + kOrdinalOnlyRva), "#21+0x0");
  // Past the forwarder's text the nearest function is still the ordinal-only one.
  EXPECT_EQ(ExportName(image, (uintptr_t)base + kForwarderRva + 0x40), "#21+0xD40");
  EXPECT_EQ(ExportName(image, (uintptr_t)base + kSectionRva + 0x10), "");
  EXPECT_EQ(ExportName(image, (uintptr_t)base + kImageSize), "");
  VirtualFree(base, 0, MEM_RELEASE);
}

TEST(ExportNameAt, UnreadableExportDataGivesNoNameAndNoFault) {
  struct Damage {
    DWORD page; // made unreadable
    const char* expected;
  };
  const Damage kDamages[] = {
      {kExportRva, ""},            // the export directory and its arrays
      {0, ""},                     // the headers
      {kSectionRva, "Alpha+0x50"}, // only the code itself: the name still comes from the table
  };
  for (const Damage& damage : kDamages) {
    BYTE* base = BuildImageWithExports();
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(base + damage.page, 0x1000, PAGE_NOACCESS, &old));
    EXPECT_EQ(ExportName((HMODULE)base, (uintptr_t)base + kAlphaRva + 0x50), damage.expected)
        << std::hex << damage.page;
    VirtualFree(base, 0, MEM_RELEASE);
  }
  // The name's own page unmapped while the table stays: the export is named by its ordinal.
  BYTE* base = BuildImageWithExports();
  *(DWORD*)(base + kExportRva + 0x60) = 0x3000;
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(base + 0x3000, 0x1000, PAGE_NOACCESS, &old));
  EXPECT_EQ(ExportName((HMODULE)base, (uintptr_t)base + kAlphaRva + 0x50), "#20+0x50");
  VirtualFree(base, 0, MEM_RELEASE);
}
} // namespace
