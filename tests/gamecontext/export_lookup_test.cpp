// Export lookup by name fragment over a hand-built image: first match in name-table order, and
// headers that do not hold together give null instead of a wild read.
#include <gtest/gtest.h>
#include <string.h>

#include "gamecontext/script_host.h"

namespace {
// Two pages: the headers, tables and names lie in the first, so a test can make the second
// unreadable without losing them.
const DWORD kImageSize = 0x2000;

struct FakeImage {
  BYTE* base;
  IMAGE_NT_HEADERS64* nt;
  IMAGE_EXPORT_DIRECTORY* exports;
};

// Two names, sorted: a longer one holding the short one's whole name, then the short one.
FakeImage BuildImage() {
  FakeImage image;
  // VirtualAlloc returns zeroed, page-aligned memory. Fields not set below are therefore zero, and
  // VirtualProtect can act on the second page alone.
  image.base = (BYTE*)VirtualAlloc(nullptr, kImageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)image.base;
  dos->e_magic = IMAGE_DOS_SIGNATURE;
  dos->e_lfanew = 0x80;
  image.nt = (IMAGE_NT_HEADERS64*)(image.base + 0x80);
  image.nt->Signature = IMAGE_NT_SIGNATURE;
  image.nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  image.nt->OptionalHeader.SizeOfImage = kImageSize;
  image.nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  // Only the address of the directory is filled in; its Size stays 0, so a lookup that relied on
  // Size would find nothing here.
  image.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress = 0x400;
  image.exports = (IMAGE_EXPORT_DIRECTORY*)(image.base + 0x400);
  image.exports->NumberOfNames = 2;
  image.exports->NumberOfFunctions = 2;
  image.exports->AddressOfNames = 0x500;
  image.exports->AddressOfNameOrdinals = 0x520;
  image.exports->AddressOfFunctions = 0x540;
  DWORD* names = (DWORD*)(image.base + 0x500);
  WORD* ordinals = (WORD*)(image.base + 0x520);
  DWORD* functions = (DWORD*)(image.base + 0x540);
  strcpy((char*)image.base + 0x600, "?legacy_nativeCall@@YAPEA_KXZ");
  strcpy((char*)image.base + 0x640, "?nativeCall@@YAPEA_KXZ");
  names[0] = 0x600;
  names[1] = 0x640;
  ordinals[0] = 1; // the ordinal table, not the name index, picks the function
  ordinals[1] = 0;
  // The tables cross over: name 0 has ordinal 1 and leads to 0x1100, name 1 has ordinal 0 and
  // leads to 0x1000. Using the name index directly would return the wrong address in both cases.
  functions[0] = 0x1000;
  functions[1] = 0x1100;
  return image;
}
} // namespace

TEST(ExportLookup, FirstNameHoldingThePatternWins) {
  FakeImage image = BuildImage();
  // Both names contain this fragment, so the first in the table wins and gives 0x1100.
  EXPECT_EQ(image.base + 0x1100,
            FindExportBySubstring((HMODULE)image.base, "nativeCall@@YAPEA_KXZ"));
  // The leading question mark rules out the legacy name, where an underscore stands before
  // nativeCall.
  EXPECT_EQ(image.base + 0x1000, FindExportBySubstring((HMODULE)image.base, "?nativeCall@@"));
  EXPECT_EQ(nullptr, FindExportBySubstring((HMODULE)image.base, "nativeInit@@YAX_K@Z"));
  // Matching is case-sensitive.
  EXPECT_EQ(nullptr, FindExportBySubstring((HMODULE)image.base, "NATIVECALL"));
}

TEST(ExportLookup, BrokenHeadersGiveNull) {
  struct Case {
    const char* what;
    // Damages one thing in an otherwise valid image. The name table case leaves room for one
    // 4-byte entry where two are needed, and the ordinal case asks for function 7 of 2.
    void (*breakIt)(FakeImage&);
  } cases[] = {
      {"no export directory",
       [](FakeImage& i) {
         i.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress = 0;
       }},
      {"no names", [](FakeImage& i) { i.exports->NumberOfNames = 0; }},
      {"name table past the image",
       [](FakeImage& i) { i.exports->AddressOfNames = kImageSize - 4; }},
      {"ordinal past the functions", [](FakeImage& i) { ((WORD*)(i.base + 0x520))[0] = 7; }},
      {"NT headers unreadable",
       [](FakeImage& i) {
         ((IMAGE_DOS_HEADER*)i.base)->e_lfanew = 0x1000;
         // VirtualProtect fails if it is given no place to store the old protection, so the
         // variable is needed though its value is not used.
         DWORD old;
         VirtualProtect(i.base + 0x1000, 0x1000, PAGE_NOACCESS, &old);
       }},
      {"not a PE32+ image",
       [](FakeImage& i) { i.nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC; }},
  };
  for (const Case& c : cases) {
    // A new image for each case, so that one case's damage cannot explain the null of the next.
    FakeImage image = BuildImage();
    c.breakIt(image);
    EXPECT_EQ(nullptr, FindExportBySubstring((HMODULE)image.base, "nativeCall@@YAPEA_KXZ"))
        << c.what;
  }
}

TEST(ExportLookup, NameRunningIntoAnUnreadablePageIsNotReadPastIt) {
  FakeImage image = BuildImage();
  // The last name's text reaches the end of the readable page; the next page is no-access.
  char* name = (char*)image.base + 0x1000 - 8;
  // The eight characters fill 0xFF8 to 0xFFF with no terminator. They match the start of the
  // pattern, so a plain string search would go on to read the ninth character from the no-access
  // page.
  memcpy(name, "?nativeC", 8);
  ((DWORD*)(image.base + 0x500))[1] = 0x1000 - 8;
  DWORD old;
  VirtualProtect(image.base + 0x1000, 0x1000, PAGE_NOACCESS, &old);
  EXPECT_EQ(nullptr, FindExportBySubstring((HMODULE)image.base, "?nativeCall@@YAPEA_KXZ"));
  // The first name is still found. Its result at 0x1100 lies in the no-access page, which is fine
  // because the address is only computed, not read.
  EXPECT_EQ(image.base + 0x1100, FindExportBySubstring((HMODULE)image.base, "?legacy_"));
}
