// Naming values met in a faulting thread: every DescribeValue form, the MSVC class-name reader
// on hand-built locators, and random values and memory that must never fault.
#include <gtest/gtest.h>

#include <string.h>

#include "exceptions/exceptions_internal.h"
#include "fixture_support.h"
#include "unit_log.h"

namespace {
std::string Describe(uintptr_t value) {
  char text[kValueTextSize];
  memset(text, 'x', sizeof text);
  DescribeValue(value, text);
  return text;
}

std::string TypeName(uintptr_t address, bool* found) {
  char name[kTypeNameSize];
  memset(name, 'x', sizeof name);
  *found = ReadObjectTypeName(address, name);
  return name;
}
} // namespace

TEST(DescribeValue, EveryForm) {
  Fixture fixture = LoadFixture();
  uint8_t* heap = AllocateBlock(0x1000);
  uint64_t* heapObject = (uint64_t*)heap; // a copy of a Widget outside any module
  heapObject[0] = (uintptr_t)fixture.Vtable();
  char* text = (char*)heap + 0x100;
  strcpy(text, "Los Santos");
  char* shortText = (char*)heap + 0x200;
  strcpy(shortText, "abc");
  uint64_t* pointsIntoModule = (uint64_t*)(heap + 0x300);
  uintptr_t moduleCode = (uintptr_t)GetModuleHandleA(nullptr) + 0x1010;
  *pointsIntoModule = moduleCode;
  uint8_t* zeros = heap + 0x400;
  uintptr_t staticObject = (uintptr_t)fixture.Object(0);

  struct Case {
    const char* what;
    uintptr_t value;
    std::string expected;
  } cases[] = {
      {"module code", moduleCode, AddressText(moduleCode)},
      {"static object", staticObject, AddressText(staticObject) + " (objeto estatico Widget:game)"},
      {"heap object", (uintptr_t)heapObject, "objeto Widget:game"},
      {"text", (uintptr_t)text, "texto \"Los Santos\""},
      {"three characters", (uintptr_t)shortText, "memoria"},
      {"first qword in a module", (uintptr_t)pointsIntoModule,
       "memoria -> [0]=" + AddressText(moduleCode)},
      {"plain memory", (uintptr_t)zeros, "memoria"},
      {"freed", FreedAddress(), ""},
      {"small", 0x1234, ""},
      {"null", 0, ""},
      {"kernel half", 0xFFFFF80000000000ull, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.value), c.expected) << c.what;
}

TEST(ReadObjectTypeName, ReadsOnlyWholeLocators) {
  Fixture fixture = LoadFixture();
  bool found = false;
  EXPECT_EQ(TypeName((uintptr_t)fixture.Object(0), &found), "Widget:game");
  EXPECT_TRUE(found);
  // Nested names are copied as they stand: Inner, then its enclosing scopes.
  EXPECT_EQ(TypeName((uintptr_t)fixture.Object(1), &found), "Inner:Outer:game");
  EXPECT_TRUE(found);
  for (int broken : {2, 3}) { // wrong signature, self offset not matching the image base
    EXPECT_EQ(TypeName((uintptr_t)fixture.Object(broken), &found), "") << broken;
    EXPECT_FALSE(found);
  }
  // A vftable outside every module, and a locator that lies in another module than its table.
  uint8_t* heap = AllocateBlock(0x1000);
  uint64_t* fakeTable = (uint64_t*)(heap + 0x100);
  fakeTable[-1] = *(uint64_t*)((uintptr_t)fixture.Vtable() - 8);
  *(uint64_t*)heap = (uintptr_t)fakeTable;
  EXPECT_EQ(TypeName((uintptr_t)heap, &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(TypeName(FreedAddress(), &found), "");
  EXPECT_FALSE(found);
}

TEST(ReadObjectTypeName, LongNamesStopAt159Characters) {
  // A locator in this test program's own writable data, pointing at a long decorated name.
  static struct {
    DWORD signature, offset, constructorOffset, typeDescriptor, hierarchy, self;
  } locator;
  static struct {
    const void* table;
    void* spare;
    char name[300];
  } descriptor;
  static const void* table[2];
  static const void* object;
  uintptr_t base = (uintptr_t)GetModuleHandleA(nullptr);
  strcpy(descriptor.name, ".?AV");
  memset(descriptor.name + 4, 'N', 250);
  locator.signature = 1;
  locator.typeDescriptor = (DWORD)((uintptr_t)&descriptor - base);
  locator.self = (DWORD)((uintptr_t)&locator - base);
  table[0] = &locator;
  object = &table[1];
  bool found = false;
  std::string name = TypeName((uintptr_t)&object, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(name, std::string(159, 'N'));
}

TEST(ReadObjectTypeName, NameRunningIntoAnUnreadablePageEndsThere) {
  static struct {
    DWORD signature, offset, constructorOffset, typeDescriptor, hierarchy, self;
  } locator;
  static const void* table[2];
  static const void* object;
  // Image-relative offsets reach 4 GiB past the image: reserve two pages there, commit the first,
  // and put a name without its terminator at the very end of it.
  uintptr_t base = (uintptr_t)GetModuleHandleA(nullptr);
  uint8_t* reserved = nullptr;
  for (uintptr_t offset = 0x10000000; !reserved && offset < 0xF0000000; offset += 0x01000000)
    reserved = (uint8_t*)VirtualAlloc((void*)(base + offset), 0x2000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  ASSERT_NE(VirtualAlloc(reserved, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  char* name = (char*)reserved + 0x1000 - 8;
  memcpy(name, ".?AVCutX", 8);
  locator.signature = 1;
  locator.typeDescriptor = (DWORD)((uintptr_t)name - 16 - base);
  locator.self = (DWORD)((uintptr_t)&locator - base);
  table[0] = &locator;
  object = &table[1];
  bool found = false;
  EXPECT_EQ(TypeName((uintptr_t)&object, &found), "CutX");
  EXPECT_TRUE(found);
}

namespace {
uint64_t randomState = 0x2545F4914F6CDD1Dull;
uint64_t NextRandom() {
  randomState ^= randomState << 13;
  randomState ^= randomState >> 7;
  randomState ^= randomState << 17;
  return randomState;
}
} // namespace

TEST(DescribeValue, RandomValuesAndMemoryNeverFault) {
  OpenTestLog();
  Fixture fixture = LoadFixture();
  // A block of random qwords, many of them pointing back into it, at its last bytes, into the
  // fixture's records or into a page that is not readable.
  const size_t kBlockSize = 0x10000;
  uint8_t* block = (uint8_t*)VirtualAlloc(nullptr, kBlockSize + 0x1000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(VirtualAlloc(block, kBlockSize, MEM_COMMIT, PAGE_READWRITE), nullptr);
  uintptr_t fixtureBase = (uintptr_t)fixture.module;
  uint64_t* words = (uint64_t*)block;
  for (size_t i = 0; i < kBlockSize / 8; ++i) {
    uint64_t r = NextRandom();
    switch (r % 6) {
    case 0: words[i] = (uintptr_t)block + (NextRandom() % (kBlockSize + 0x1000)); break;
    case 1: words[i] = fixtureBase + (NextRandom() % 0x8000); break;
    case 2: words[i] = (uintptr_t)block + kBlockSize - 1 - (NextRandom() % 16); break;
    case 3: words[i] = (uintptr_t)fixture.Vtable(); break;
    default: words[i] = r; break;
    }
  }
  for (int i = 0; i < 20000; ++i) {
    uintptr_t value = (i % 2) ? (uintptr_t)NextRandom() : words[NextRandom() % (kBlockSize / 8)];
    char text[kValueTextSize];
    DescribeValue(value, text);
    ASSERT_LT(strlen(text), (size_t)kValueTextSize);
    char name[kTypeNameSize];
    ReadObjectTypeName(value, name);
    ASSERT_LT(strlen(name), (size_t)kTypeNameSize);
  }
  for (int i = 0; i < 40; ++i) {
    ResetPointerTreeBudget();
    LogPointerTree("RAX", (uintptr_t)block + (NextRandom() % kBlockSize), 0, 128);
  }
  EXPECT_FALSE(TakeLogLines().empty());
}
