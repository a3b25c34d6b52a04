// Names of lists, queues and allocations from untrusted DRED pointers: the narrow name first,
// then the wide one with non-ASCII units as "?", never reading past a readable page.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "core/core_internal.h"
#include "gpu/gpu_internal.h"

namespace {
// One readable page followed by a no-access page.
char* EdgePage() {
  static char* page = nullptr;
  if (!page) {
    page =
        static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(page + 4096, 4096, PAGE_NOACCESS, &old);
  }
  return page;
}

// Bytes placed so that they end exactly at the no-access page, without a terminator.
const void* AtPageEnd(const void* bytes, size_t size) {
  char* at = EdgePage() + 4096 - size;
  memcpy(at, bytes, size);
  return at;
}

std::string Name(const char* narrow, const wchar_t* wide) {
  char out[kDebugNameSize];
  memset(out, 'X', sizeof out);
  FormatDebugName(narrow, wide, out);
  EXPECT_LT(strlen(out), kDebugNameSize);
  return out;
}
} // namespace

TEST(FormatDebugName, PrefersAReadableNarrowNameOfFourOrMore) {
  const struct {
    const char* narrow;
    const wchar_t* wide;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "(sem nome)"},
      {"Sombras", L"Ignorado", "Sombras"},
      {"Abc", nullptr, "(sem nome)"}, // three characters are not a name
      {"Abc", L"Larga", "Larga"},
      {"Ab\x01"
       "cd",
       L"Larga", "Larga"}, // a control byte spoils the narrow name
      {"", L"", "(sem nome)"},
      {nullptr, L"P\u00f3s-processo", "P?s-processo"},
      {nullptr, L"\u65e5\u672c", "??"},
      {nullptr, L"\x1f\x7f~ ", "??~ "},
  };
  for (const auto& c : cases) EXPECT_EQ(Name(c.narrow, c.wide), c.expected);
}

TEST(FormatDebugName, WideNamesStopAtNinetySixCharacters) {
  std::wstring longName(150, L'w');
  EXPECT_EQ(Name(nullptr, longName.c_str()), std::string(96, 'w'));
  std::string longNarrow(150, 'n');
  EXPECT_EQ(Name(longNarrow.c_str(), nullptr), std::string(96, 'n'));
}

TEST(FormatDebugName, UnreadablePointersGiveNoName) {
  const char* hole = EdgePage() + 4096;
  EXPECT_EQ(Name(hole, reinterpret_cast<const wchar_t*>(hole)), "(sem nome)");
  EXPECT_EQ(Name(hole, L"Larga"), "Larga");
  EXPECT_EQ(Name(reinterpret_cast<const char*>(16), reinterpret_cast<const wchar_t*>(16)),
            "(sem nome)");
}

TEST(FormatDebugName, NamesRunningIntoAnUnreadablePageStopThere) {
  const char narrow[] = {'B', 'o', 'r', 'd', 'a'};
  EXPECT_EQ(Name(static_cast<const char*>(AtPageEnd(narrow, sizeof narrow)), nullptr), "Borda");

  const wchar_t wide[] = {L'F', L'i', L'm'};
  EXPECT_EQ(Name(nullptr, static_cast<const wchar_t*>(AtPageEnd(wide, sizeof wide))), "Fim");

  // A wide name at an odd address: its last unit would straddle into the no-access page.
  char odd[7] = {'I', 0, 'm', 0, 'p', 0, 'a'};
  EXPECT_EQ(Name(nullptr, static_cast<const wchar_t*>(AtPageEnd(odd, sizeof odd))), "Imp");

  // Only the last two bytes of the page hold a unit: one character, then the hole.
  const wchar_t one[] = {L'U'};
  EXPECT_EQ(Name(nullptr, static_cast<const wchar_t*>(AtPageEnd(one, sizeof one))), "U");
}

TEST(FormatDebugName, WideNameCrossingIntoTheNextReadablePageGoesOn) {
  char* pages =
      static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  wchar_t* name = reinterpret_cast<wchar_t*>(pages + 4096 - 6);
  const wchar_t text[] = L"Atravessa";
  memcpy(name, text, sizeof text);
  EXPECT_EQ(Name(nullptr, name), "Atravessa");
  VirtualFree(pages, 0, MEM_RELEASE);
}

// A name the game gave a resource often holds its file's path: the player's names in it are
// hidden as in every other text read from memory, in the narrow and the wide name alike.
TEST(FormatDebugName, PlayersNamesInANameAreHidden) {
  SetEnvironmentVariableW(L"USERNAME", L"Fulano");
  StartPrivateText(true);
  EXPECT_EQ(Name("textura de FULANO", nullptr), "textura de <usuario>");
  EXPECT_EQ(Name(nullptr, L"D:\\fulano\\tex.dds"), "D:\\<usuario>\\tex.dds");
  StartPrivateText(false);
  EXPECT_EQ(Name("textura de FULANO", nullptr), "textura de FULANO");
}
