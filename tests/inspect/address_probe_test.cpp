// Probing memory the reports do not own, and naming addresses.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "inspect/inspect.h"

namespace {
const size_t kPage = 4096;

// Three adjacent pages; the protection of each is set by the test.
uintptr_t ThreePages(DWORD first, DWORD second, DWORD third) {
  uintptr_t base =
      (uintptr_t)VirtualAlloc(nullptr, 3 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  DWORD old;
  VirtualProtect((void*)base, kPage, first, &old);
  VirtualProtect((void*)(base + kPage), kPage, second, &old);
  VirtualProtect((void*)(base + 2 * kPage), kPage, third, &old);
  return base;
}
} // namespace

TEST(IsReadable, OutsideTheUserWindowIsNeverReadable) {
  EXPECT_FALSE(IsReadable(0, 1));
  EXPECT_FALSE(IsReadable(0xFFFF, 0));
  EXPECT_FALSE(IsReadable(0xFFFF, 8));
  EXPECT_FALSE(IsReadable(0x800000000000ull, 8));
  int local = 0;
  EXPECT_TRUE(IsReadable((uintptr_t)&local, 0));
}

TEST(IsReadable, FollowsEachPagesProtection) {
  struct Case {
    DWORD protection;
    bool readable;
  } cases[] = {
      {PAGE_READONLY, true},
      {PAGE_READWRITE, true},
      {PAGE_EXECUTE_READ, true},
      {PAGE_EXECUTE_READWRITE, true},
      {PAGE_EXECUTE, false},
      {PAGE_NOACCESS, false},
      {PAGE_READWRITE | PAGE_GUARD, false},
  };
  for (const Case& c : cases) {
    uintptr_t base = ThreePages(PAGE_READWRITE, c.protection, PAGE_READWRITE);
    EXPECT_EQ(IsReadable(base + kPage, 64), c.readable) << std::hex << c.protection;
    EXPECT_EQ(IsReadable(base + kPage - 8, 16), c.readable)
        << "range entering the page " << std::hex << c.protection;
    EXPECT_TRUE(IsReadable(base, kPage)) << "the page before stays readable";
    VirtualFree((void*)base, 0, MEM_RELEASE);
  }
}

TEST(IsReadable, RangeRunningIntoReservedMemoryIsNot) {
  uintptr_t base = (uintptr_t)VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_NOACCESS);
  VirtualAlloc((void*)base, kPage, MEM_COMMIT, PAGE_READWRITE);
  EXPECT_TRUE(IsReadable(base, kPage));
  EXPECT_FALSE(IsReadable(base + kPage - 4, 8));
  EXPECT_FALSE(IsReadable(base + kPage, 1));
  VirtualFree((void*)base, 0, MEM_RELEASE);
}

TEST(IsReadable, RangeSpanningSeveralReadableRegions) {
  uintptr_t base = ThreePages(PAGE_READONLY, PAGE_READWRITE, PAGE_EXECUTE_READ);
  EXPECT_TRUE(IsReadable(base, 3 * kPage));
  VirtualFree((void*)base, 0, MEM_RELEASE);
}

// A remembered region answers exactly as IsReadable would, one memo carried through a run of
// probes: pages of mixed protection, ranges across their borders, one memo moving between
// blocks, and the user window's limits.
TEST(IsReadableRemembered, AnswersAsIsReadableDoes) {
  uintptr_t mixed = ThreePages(PAGE_READWRITE, PAGE_NOACCESS, PAGE_READONLY);
  uintptr_t plain = ThreePages(PAGE_READWRITE, PAGE_READWRITE, PAGE_READWRITE);
  uintptr_t split = ThreePages(PAGE_READWRITE, PAGE_READONLY, PAGE_READWRITE);
  struct Case {
    uintptr_t address;
    size_t length;
  } cases[] = {
      {mixed, 8},
      {mixed + 16, 64},
      {mixed + kPage - 8, 8},
      {mixed + kPage - 8, 16}, // into the no-access page
      {mixed + kPage, 8},
      {mixed + 2 * kPage, 8},
      {mixed + 8, kPage - 8},
      {plain + 100, 3 * kPage - 100},
      {plain + 3 * kPage - 4, 8}, // past the block's end
      {mixed + 24, 8},            // back to a region the memo no longer holds
      {split + kPage - 8, 16},    // two readable regions: the full probe
      {split + 8, 8},
      {split + kPage + 8, 8},
      {0, 8},
      {0xFFFF, 8},
      {0x800000000000ull, 8},
      {split, 0},
  };
  ProbeMemo memo = {0, 0, nullptr, false};
  for (const Case& c : cases) {
    bool expected = IsReadable(c.address, c.length);
    EXPECT_EQ(IsReadableRemembered(&memo, c.address, c.length), expected)
        << std::hex << c.address << " +" << c.length;
    EXPECT_EQ(IsReadableRemembered(nullptr, c.address, c.length), expected);
    if (expected && c.length > 0) {
      // Remembered: the same range is answered again, and never wider than the region.
      EXPECT_TRUE(IsReadableRemembered(&memo, c.address, c.length));
    }
  }
  // A forgotten memo probes again: freed memory is no longer readable.
  IsReadableRemembered(&memo, plain, 8);
  VirtualFree((void*)plain, 0, MEM_RELEASE);
  ForgetProbe(&memo);
  EXPECT_FALSE(IsReadableRemembered(&memo, plain, 8));
  VirtualFree((void*)mixed, 0, MEM_RELEASE);
  VirtualFree((void*)split, 0, MEM_RELEASE);
}

namespace {
struct StringCase {
  const char* name;
  std::string text;
  int capacity;
  bool result;
  std::string copied;
  bool cut = false; // the text goes on past what was copied
};

void PrintTo(const StringCase& c, std::ostream* out) { *out << c.name; }

class PrintableString : public testing::TestWithParam<StringCase> {};
} // namespace

TEST_P(PrintableString, CopiesOnlyPrintableAscii) {
  const StringCase& c = GetParam();
  std::string source = c.text + '\0';
  char destination[256];
  memset(destination, '#', sizeof destination);
  bool cut = !c.cut;
  EXPECT_EQ(ReadPrintableString((uintptr_t)source.data(), destination, c.capacity, nullptr, &cut),
            c.result);
  EXPECT_EQ(std::string(destination), c.copied);
  if (c.result) {
    EXPECT_EQ(cut, c.cut);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintableString,
                         testing::Values(StringCase{"ThreeCharacters", "abc", 100, false, "abc"},
                                         StringCase{"FourCharacters", "abcd", 100, true, "abcd"},
                                         StringCase{"Tab", "abc\tdef", 100, false, ""},
                                         StringCase{"HighByte", "caf\xC3\xA9 bom", 100, false, ""},
                                         StringCase{"Delete", "abcd\x7F", 100, false, ""},
                                         StringCase{"LongTextCapacity200", std::string(150, 'q'),
                                                    200, true, std::string(96, 'q'), true},
                                         StringCase{"LongTextCapacity96", std::string(150, 'q'), 96,
                                                    true, std::string(95, 'q'), true},
                                         StringCase{"ExactlyTheLimit", std::string(96, 'q'), 200,
                                                    true, std::string(96, 'q'), false},
                                         StringCase{"CapacityTwo", "abcdef", 2, false, "a"}),
                         [](const testing::TestParamInfo<StringCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(PrintableString, StopsAtTheEndOfAReadablePage) {
  uintptr_t base = ThreePages(PAGE_READWRITE, PAGE_NOACCESS, PAGE_READWRITE);
  char* tail = (char*)(base + kPage - 10);
  memcpy(tail, "0123456789", 10); // no terminator: the next byte is on the unreadable page
  char destination[100];
  EXPECT_TRUE(ReadPrintableString((uintptr_t)tail, destination, 100));
  EXPECT_STREQ(destination, "0123456789");
  EXPECT_FALSE(ReadPrintableString(base + kPage - 2, destination, 100))
      << "first 4 bytes unreadable";
  VirtualFree((void*)base, 0, MEM_RELEASE);
}

TEST(DescribeAddress, NamesTheModuleFileAndOffset) {
  char text[kAddressTextSize];
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  uintptr_t function = (uintptr_t)(void*)GetProcAddress(kernel32, "GetTickCount");
  DescribeAddress(function, text);
  char expected[64];
  snprintf(expected, sizeof expected, "kernel32.dll+0x%llX",
           (unsigned long long)(function - (uintptr_t)kernel32));
  // The file name as the system spells it: KERNEL32.DLL on Windows, kernel32.dll under Wine.
  EXPECT_STRCASEEQ(text, expected);
}

TEST(DescribeAddress, NullAndLowAddressesAreBareHex) {
  char text[kAddressTextSize];
  DescribeAddress(0, text);
  EXPECT_STREQ(text, "0x0");
  DescribeAddress(0xFFFF, text);
  EXPECT_STREQ(text, "0xFFFF");
  EXPECT_EQ(ModuleContaining(0), nullptr);
}

TEST(DescribeAddress, HeapAddressIsBareHex) {
  void* block = VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  char text[kAddressTextSize];
  DescribeAddress((uintptr_t)block + 0x10, text);
  char expected[64];
  snprintf(expected, sizeof expected, "0x%llX", (unsigned long long)((uintptr_t)block + 0x10));
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(ModuleContaining((uintptr_t)block), nullptr);
  VirtualFree(block, 0, MEM_RELEASE);
}

// The loader's list answers a bare file name as GetModuleHandle does, for modules loaded or not,
// whatever the case of the name; only the whole name matches.
TEST(FindLoadedModuleByName, AnswersAsGetModuleHandle) {
  HMODULE own = GetModuleHandleW(nullptr);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(own, path, MAX_PATH);
  std::wstring ownName = wcsrchr(path, L'\\') + 1;
  std::wstring upper = ownName;
  for (wchar_t& c : upper) c = (wchar_t)towupper(c);
  struct Case {
    std::wstring name;
    HMODULE expected;
  } cases[] = {
      {L"kernel32.dll", GetModuleHandleW(L"kernel32.dll")},
      {L"KERNEL32.DLL", GetModuleHandleW(L"kernel32.dll")},
      {L"ntdll.dll", GetModuleHandleW(L"ntdll.dll")},
      {ownName, own},
      {upper, own},
      {L"OpenRAGE.asi", nullptr},
      {L"ScriptHookV.dll", nullptr},
      {L"kernel32", nullptr}, // GetModuleHandle would add ".dll"; callers always give the extension
      {L"kernel32.dll2", nullptr},
      {L"", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindLoadedModuleByName(c.name.c_str()), c.expected)
        << std::string(c.name.begin(), c.name.end());
    if (c.expected == nullptr && c.name.find(L'.') != std::wstring::npos) {
      EXPECT_EQ(GetModuleHandleW(c.name.c_str()), nullptr);
    }
  }
}
