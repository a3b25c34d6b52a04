// The rewrite that keeps the player's names out of paths and texts read from memory: which
// occurrences it replaces (any case, either slash, longer names first, short names only alone),
// which it leaves (another user's folder, the log's own words), and that it stays in its buffer.
// Then the names as start-up collects them from the environment and the system.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/core_internal.h"
#include "shared/private_text.h"

namespace {
PrivateNames Names(const wchar_t* profile, const wchar_t* user, const wchar_t* computer,
                   const wchar_t* shortComputer = L"") {
  PrivateNames names = {};
  AddPrivateName(&names, profile, true, ZK_PROFILE_PLACEHOLDER);
  AddPrivateName(&names, user, false, ZK_USER_PLACEHOLDER);
  AddPrivateName(&names, computer, false, ZK_COMPUTER_PLACEHOLDER);
  AddPrivateName(&names, shortComputer, false, ZK_COMPUTER_PLACEHOLDER);
  return names;
}

std::string Hidden(const PrivateNames& names, const char* text, int size = 512) {
  char out[512];
  return HidePrivateNames(&names, text, out, size);
}

// Sets an environment variable for the scope of a test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(name, old, MAX_PATH);
    had_ = length > 0 && length < MAX_PATH;
    if (had_) old_ = old;
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_;
};
} // namespace

TEST(PrivateText, ReplacesTheNamesInPathsAndMemoryTexts) {
  PrivateNames names = Names(L"C:\\Users\\Fulano", L"Fulano", L"ESTACAO-7", L"VM");
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"C:\\Users\\Fulano\\AppData\\Local\\ZK_CrashLog\\",
       "%USERPROFILE%\\AppData\\Local\\ZK_CrashLog\\"},
      {"c:/users/FULANO/jogos/gta5.exe", "%USERPROFILE%/jogos/gta5.exe"},
      {"C:\\USERS\\fulano", "%USERPROFILE%"},
      {"\"C:\\Users\\Fulano\\x.exe\" -nome FULANO -pc estacao-7",
       "\"%USERPROFILE%\\x.exe\" -nome <usuario> -pc <computador>"},
      {"USERNAME=fulano", "USERNAME=<usuario>"},
      {"\\\\ESTACAO-7\\share\\Fulano_mods", "\\\\<computador>\\share\\<usuario>_mods"},
      // Another account's folder is not the profile; the name inside it still goes.
      {"C:\\Users\\Fulano2\\x", "C:\\Users\\<usuario>2\\x"},
      {"C:\\Users\\Fulano.old\\x", "C:\\Users\\<usuario>.old\\x"},
      // A name of two letters only where it stands alone.
      {"VM VMware \\VM\\x vm-01 KVM", "<computador> VMware \\<computador>\\x <computador>-01 KVM"},
      {"Z:\\Jogos\\GTA V\\GTA5.exe", "Z:\\Jogos\\GTA V\\GTA5.exe"},
      {"", ""},
      {"Fulan", "Fulan"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hidden(names, c.text), c.shown) << c.text;
}

// A text read from memory is cut after 96 characters: where the cut falls inside a name, the part
// of the name before it goes as well. Only a cut text's end is looked at, and only from the start
// of a word: a text that merely ends like a name's beginning is left alone.
TEST(PrivateText, NameCutAtTheEndOfACutTextIsHidden) {
  PrivateNames names = Names(L"C:\\Users\\Fulano", L"Fulano", L"ESTACAO-7");
  struct Case {
    const char* text;
    bool cut;
    const char* shown;
  } cases[] = {
      {"C:\\Users\\Ful", true, "C:\\Users\\<usuario>"},
      {"C:\\Users\\fulano\\AppData\\Local\\ZK_CrashLog\\ZK_Cr", true,
       "%USERPROFILE%\\AppData\\Local\\ZK_CrashLog\\ZK_Cr"},
      {"-nome FU", true, "-nome <usuario>"},
      {"-pc ESTACAO-", true, "-pc <computador>"},
      {"C:\\Users\\Ful", false, "C:\\Users\\Ful"},
      {"-nome F", true, "-nome F"},
      {"arquivo.ful", true, "arquivo.<usuario>"},
      {"xFul", true, "xFul"},
      {"Fulano", true, "<usuario>"},
  };
  for (const Case& c : cases) {
    char out[512];
    EXPECT_EQ(std::string(HidePrivateNames(&names, c.text, out, sizeof out, c.cut)), c.shown)
        << c.text;
  }
}

TEST(PrivateText, LongerNameWinsWhereBothMatch) {
  PrivateNames names = Names(L"C:\\\\Users\\\\ana", L"ana", L"ANA-PC");
  EXPECT_EQ(Hidden(names, "ana-pc ana banana"), "<computador> <usuario> b<usuario>na");
}

TEST(PrivateText, StaysInsideItsBufferWhenPlaceholdersGrowTheText) {
  PrivateNames names = Names(L"C:\\Users\\Al", L"Al", L"PC");
  char out[12];
  memset(out, 'x', sizeof out);
  HidePrivateNames(&names, "Al PC Al PC Al", out, 10);
  EXPECT_EQ(std::string(out), "<usuario>");
  EXPECT_EQ(out[10], 'x') << "nothing written past the size given";
  EXPECT_EQ(Hidden(names, "Al PC", 1), "");
  EXPECT_EQ(std::string(HidePrivateNames(nullptr, "C:\\Users\\Al", out, sizeof out)),
            "C:\\Users\\Al");
}

TEST(PrivateText, NamesWithCasesOutsideAsciiAreFoundInEitherCase) {
  // The log's code page on this machine decides the bytes; both cases come from the same page.
  PrivateNames names = Names(L"C:\\Users\\Jo\u00e3o", L"Jo\u00e3o", L"MAQUINA");
  char upper[64], lower[64];
  ToLogText(L"JO\u00c3O C:\\USERS\\JO\u00c3O\\x", upper, sizeof upper);
  ToLogText(L"jo\u00e3o", lower, sizeof lower);
  EXPECT_EQ(Hidden(names, upper), "<usuario> %USERPROFILE%\\x");
  EXPECT_EQ(Hidden(names, lower), "<usuario>");
}

// Start-up's sources, the environment (set here as Windows sets it for the session), and the
// system's computer names that the supervisor adds. Under Wine GetComputerNameW gives the host's
// name; on Windows it is %COMPUTERNAME% itself, so one entry instead of two.
TEST(PrivateText, CollectsProfileUserAndComputerNames) {
  ScopedVariable profile(L"USERPROFILE", L"C:\\Users\\Beltrano\\");
  ScopedVariable user(L"USERNAME", L"beltrano.silva");
  ScopedVariable computer(L"COMPUTERNAME", L"MAQUINA-ZK9");
  PrivateNames names = {};
  CollectPrivateNames(&names);
  AddSystemComputerNames(&names);
  EXPECT_EQ(Hidden(names, "C:\\Users\\Beltrano\\jogo.exe BELTRANO beltrano.silva maquina-zk9"),
            "%USERPROFILE%\\jogo.exe <usuario> <usuario> <computador>");
  wchar_t system[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(GetComputerNameW(system, &size));
  char systemText[MAX_PATH * 2];
  ToLogText(system, systemText, sizeof systemText);
  EXPECT_EQ(Hidden(names, systemText), "<computador>") << systemText;
}

// A profile folder whose name is no 8.3 name has a short form that old APIs put in paths; it is
// the profile as well. (Windows makes short names on the system volume unless switched off;
// Wine makes them for every long name.)
TEST(PrivateText, ShortFormOfTheProfileIsTheProfile) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  std::wstring folder = std::wstring(temp) + L"Perfil de Fulano da Silva";
  CreateDirectoryW(folder.c_str(), nullptr);
  wchar_t shortForm[MAX_PATH];
  DWORD shortLength = GetShortPathNameW(folder.c_str(), shortForm, MAX_PATH);
  ASSERT_GT(shortLength, 0u);
  ASSERT_NE(std::wstring(shortForm), folder) << "no short form to hide";
  ScopedVariable profile(L"USERPROFILE", folder.c_str());
  ScopedVariable user(L"USERNAME", L"fulano");
  PrivateNames names = {};
  CollectPrivateNames(&names);
  AddSystemComputerNames(&names);
  char text[MAX_PATH * 2];
  ToLogText((std::wstring(shortForm) + L"\\jogo.exe").c_str(), text, sizeof text);
  EXPECT_EQ(Hidden(names, text), "%USERPROFILE%\\jogo.exe") << text;
  RemoveDirectoryW(folder.c_str());
}

// Privado=0: texts pass as they are; on: the names collected at start-up are hidden.
TEST(PrivateText, PluginSwitchDecidesWhetherTextsChange) {
  ScopedVariable user(L"USERNAME", L"Sicrano");
  char out[64];
  StartPrivateText(false);
  EXPECT_STREQ(PrivateLogText("ola SICRANO", out, sizeof out), "ola SICRANO");
  StartPrivateText(true);
  EXPECT_STREQ(PrivateLogText("ola SICRANO", out, sizeof out), "ola <usuario>");
  EXPECT_EQ(ToPrivateLogText(L"D:\\sicrano\\x", out, sizeof out), 14);
  EXPECT_STREQ(out, "D:\\<usuario>\\x");
  // The system's computer name joins once the supervisor adds it, the start-up names stay.
  wchar_t system[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(GetComputerNameW(system, &size));
  char name[MAX_PATH * 2];
  ToLogText(system, name, sizeof name);
  ScopedVariable noComputer(L"COMPUTERNAME", L"");
  StartPrivateText(true);
  std::string before = PrivateLogText(name, out, sizeof out);
  AddSystemPrivateNames();
  EXPECT_STREQ(PrivateLogText(name, out, sizeof out), "<computador>");
  EXPECT_EQ(before, name) << "only the environment's names at start-up";
  EXPECT_STREQ(PrivateLogText("ola SICRANO", out, sizeof out), "ola <usuario>");
}

// A wide message box is logged in UTF-8, where a name outside ASCII has other bytes than in the
// log's code page: it is found there as well, in either case.
TEST(PrivateText, NamesOutsideAsciiAreHiddenInUtf8Texts) {
  ScopedVariable user(L"USERNAME", L"Jo\u00e3o");
  ScopedVariable computer(L"COMPUTERNAME", L"EST\u00c7\u00c3O");
  StartPrivateText(true);
  char out[128];
  // "salvo de João perdido em ESTÇÃO", "JOÃO" and "estção", as UTF-8 bytes.
  EXPECT_STREQ(
      PrivateUtf8Text("salvo de Jo\xC3\xA3o perdido em EST\xC3\x87\xC3\x83O", out, sizeof out),
      "salvo de <usuario> perdido em <computador>");
  EXPECT_STREQ(PrivateUtf8Text("JO\xC3\x83O est\xC3\xA7\xC3\xA3o", out, sizeof out),
               "<usuario> <computador>");
  StartPrivateText(false);
  EXPECT_STREQ(PrivateUtf8Text("Jo\xC3\xA3o", out, sizeof out), "Jo\xC3\xA3o");
}
