// The settings file read once and looked up in memory answers every key as the system's profile
// reader (GetPrivateProfileStringW) answers it from the same file: tricky files from a table, then
// random ones from fixed seeds. Under Wine the reference is Wine's reader.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/core_internal.h"

namespace {
// The section and name a lookup asks for. It holds bare pointers, which stay valid in copies
// because every Key here is built from string literals.
struct Key {
  const wchar_t* section;
  const wchar_t* name;
};

// Every file is asked for all six keys, whichever of them it holds, so answers for absent keys are
// compared as well. The pieces in RandomFile are spelled to hit or narrowly miss these names.
const Key kKeys[] = {{L"heap", L"Forca64GB"}, {L"log", L"TamanhoMaximoMB"},
                     {L"dump", L"Tipo"},      {L"gpu", L"DRED"},
                     {L"dump", L"Manter"},    {L"gpu", L"VigiaRemocao"}};
// 64 is what the plug-in asks for; the others reach the cut and the quotes at the cut.
const int kCounts[] = {64, 8, 3, 2};

// Each file under its own name: the profile reader keeps recently read files by name and time.
std::wstring WriteCaseFile(const std::string& bytes) {
  // Counts up for the life of the process, so together with the process id no two cases share a
  // file name, even when several test programs run at once.
  static int written = 0;
  // GetTempPathW ends the folder with a backslash, so the file name is appended directly.
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  std::wstring path = std::wstring(folder) + L"zk_settings_file_" +
                      std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++written) +
                      L".ini";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD done = 0;
  WriteFile(file, bytes.data(), (DWORD)bytes.size(), &done, nullptr);
  // The file was opened with share mode 0, so it must be closed before either reader tries to open
  // it.
  CloseHandle(file);
  return path;
}

// Makes any text printable in a failure message. The number after \x is decimal: a tab becomes \x9
// and the character 0xE9 becomes \x233.
std::string Visible(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7f) out += (char)c;
    else out += "\\x" + std::to_string((unsigned)c);
  }
  return out;
}

// Every key at every size, the profile reader against the text read once.
void ExpectSameAnswers(const std::string& bytes, const std::vector<Key>& keys) {
  std::wstring path = WriteCaseFile(bytes);
  // Loads the text that SettingsFileValue answers from below, so it has to come before the
  // lookups. It must report true for an empty file too, as the EmptyFile case goes through here.
  EXPECT_TRUE(ReadSettingsFile(path.c_str()));
  for (const Key& key : keys) {
    for (int count : kCounts) {
      // 64 is the largest size in kCounts; a larger one there needs larger buffers here. `got`
      // starts uninitialised, so SettingsFileValue must write a terminated text at every size,
      // also for a missing key.
      wchar_t expected[64], got[64];
      // A known filler instead of stack leftovers: a character the profile reader did not write
      // shows as #.
      wmemset(expected, L'#', 64);
      // With an empty default, a missing key and a key with an empty value give the same answer,
      // so this comparison does not tell them apart.
      GetPrivateProfileStringW(key.section, key.name, L"", expected, count, path.c_str());
      SettingsFileValue(key.section, key.name, got, count);
      // Both buffers are read up to their first terminator; what lies after it is not compared.
      EXPECT_EQ(Visible(got), Visible(expected))
          << Visible(key.section) << "/" << Visible(key.name) << " size " << count;
    }
  }
  DeleteFileW(path.c_str());
}

// Writes the byte-order mark and then each 16-bit unit in the order asked for: 0x00E9 becomes E9
// 00 in little-endian and 00 E9 in big-endian. Surrogates need no special care, as each unit is
// written as it stands.
std::string Utf16(const std::wstring& text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (wchar_t c : text) {
    char low = (char)(c & 0xff), high = (char)(c >> 8);
    bytes += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

std::string Utf8(const std::wstring& text) {
  // The first call only measures and the second fills. The length is passed explicitly, so no
  // terminator is counted or written into the file.
  int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
  std::string bytes(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &bytes[0], size, nullptr, nullptr);
  return bytes;
}

struct TextCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  std::wstring text; // written as ANSI when every character is ASCII, else as UTF-16
};

// A single character from 0x80 up switches the whole file to UTF-16, so what the text means never
// depends on the machine's ANSI code page.
std::string AsFileBytes(const std::wstring& text) {
  for (wchar_t c : text)
    if (c >= 0x80) return Utf16(text, false);
  // Copies by range, not up to a terminator, so the NUL characters of the NulInside cases reach
  // the file.
  return std::string(text.begin(), text.end());
}

std::vector<Key> AllKeys() { return std::vector<Key>(std::begin(kKeys), std::end(kKeys)); }

// Appended as a character, because a std::wstring built from a plain literal would stop at a NUL
// inside it.
const wchar_t kNul = L'\0';
// Rows hold only input, since the expected answers come from the profile reader at run time. A
// literal split right after an escape such as \x1a ends the escape there; joined, \x1a and 0 would
// be one character, \x1a0. QuotesAtTheCut is built around size 8: 1234567 without its quotes
// exactly fills seven characters and the terminator, and 12345678 is one too many.
const TextCase kTextCases[] = {
    {"BlanksAroundEverything", L"  [heap]  \r\n \t Forca64GB \t =  0 \t \r\n"},
    {"CaseOfSectionAndKey", L"[HEAP]\r\nforca64gb=0\r\n[Dump]\r\nTIPO=Pequeno\r\n"},
    {"FirstOfTwoKeys", L"[heap]\r\nForca64GB=0\r\nForca64GB=1\r\n"},
    {"OnlyTheFirstSectionOfAName", L"[heap]\r\nOutra=1\r\n[heap]\r\nForca64GB=0\r\n"},
    {"SameSectionAfterAnother",
     L"[dump]\r\nTipo=a\r\n[gpu]\r\nDRED=1\r\n[dump]\r\nTipo=b\r\nManter=3\r\n"},
    {"CommentLines", L"[heap]\r\n;Forca64GB=0\r\n# x=1\r\n  ; Forca64GB=2\r\nForca64GB=1\r\n"},
    {"Quotes",
     L"[dump]\r\nTipo=\"pequeno\"\r\nManter='3'\r\n[gpu]\r\nDRED=\"1\r\nVigiaRemocao='1\"\r\n"},
    {"EmptyQuotes",
     L"[dump]\r\nTipo=\"\"\r\nManter=\"\r\n[gpu]\r\nDRED=''\r\nVigiaRemocao= \" a \" \r\n"},
    {"QuotesAtTheCut",
     L"[dump]\r\nTipo=\"1234567\"\r\nManter=\"123456\"\r\n[gpu]\r\nDRED=\"12345678\"\r\n"},
    {"QuotesAroundAComment", L"[dump]\r\nTipo=\"pequeno\" ; x\r\nManter=\"3 ; x\"\r\n"},
    {"SectionNameWithBlanksInside", L"[ heap ]\r\nForca64GB=0\r\n[dump ]\r\nTipo=nenhum\r\n"},
    {"SectionWithTextAfter", L"[heap] ; comentario\r\nForca64GB=0\r\n[dump]x\r\nTipo=nenhum\r\n"},
    {"SectionNameUpToTheLastBracket", L"[heap]x]\r\nForca64GB=0\r\n[gpu]]\r\nDRED=1\r\n"},
    {"UnclosedSection", L"[heap]\r\nForca64GB=0\r\n[dump\r\nTipo=nenhum\r\n"},
    {"EmptySectionName", L"[]\r\nTipo=nenhum\r\n[dump]\r\n[]\r\nManter=2\r\n"},
    {"KeyWithoutEquals", L"[heap]\r\nForca64GB\r\n[dump]\r\nTipo\r\nTipo=pequeno\r\n"},
    {"EqualsOnly", L"[dump]\r\n=\r\n=x\r\nTipo==a=b\r\n"},
    {"BlanksInsideTheKey",
     L"[heap]\r\nForca 64GB=0\r\n[dump]\r\nTi po=nenhum\r\nTipo =pequeno\r\n"},
    {"KeysBeforeAnySection", L"Forca64GB=0\r\nTipo=nenhum\r\n[heap]\r\n"},
    {"LineFeedsOnly", L"[heap]\nForca64GB=0\n[dump]\nTipo=pequeno\n"},
    {"CarriageReturnsOnly", L"[heap]\rForca64GB=0\r[dump]\rTipo=pequeno\r"},
    {"CarriageReturnInsideALine", L"[heap]\rForca64GB=0\n[dump]\nTipo=peq\ruena\nManter=1\r\n"},
    {"NoLineEndAtTheEnd", L"[heap]\r\nForca64GB=0"},
    {"EmptyFile", L""},
    {"OnlyBlanks", L" \r\n\t\r\n"},
    {"LongValue",
     L"[dump]\r\nTipo=nenhumnenhumnenhumnenhumnenhumnenhumnenhumnenhumnenhumnenhumnenhum\r\n"},
    {"ControlBlanks",
     L"[heap]\r\n\vForca64GB\f=\x1a"
     L"0\x1a\r\n\x1a[dump]\r\nTipo=\x1c"
     L"a\x1f\r\n"},
    {"UnicodeBlanks",
     L"[heap]\r\n\x00a0Forca64GB=\x3000"
     L"0\x2003\r\n[dump]\r\nTipo=\x0085"
     L"a\x2028\r\n"},
    {"UnicodeCaseLookAlikes",
     L"[heap]\r\nFORCA64GB=1\r\n[dump]\r\nT\x0130PO=nenhum\r\nT\x0131po=pequeno\r\n"
     L"[gpu]\r\nDRED=1\r\n[log]\r\nTamanhoMax\x0131moMB=5\r\n"},
    {"AccentedValue",
     L"[dump]\r\nTipo=m\x00e9"
     L"dio\r\nManter=\x00e9\r\n"},
    {"NulInsideAKeyAndAValue", std::wstring(L"[heap]\r\nForca64GB") + kNul +
                                   L"x=0\r\n[dump]\r\nTipo=peq" + kNul + L"ueno\r\n"},
    {"NulInsideASectionName", std::wstring(L"[dump") + kNul + L"x]\r\nTipo=nenhum\r\n"},
};

class SettingsTextCase : public testing::TestWithParam<TextCase> {};

// Encodings: the profile reader's byte-order marks, and ANSI without one.
struct EncodingCase {
  const char* name;
  // The file exactly as written to disk, marks included; unlike TextCase, it does not pass through
  // AsFileBytes.
  std::string bytes;
};

// The accented letter makes the encodings differ: it is E9 00 in UTF-16 little-endian and C3 A9 in
// UTF-8. It must stay above kEncodingCases, whose rows are built from it in order of definition.
const std::wstring kShortFile =
    L"[heap]\r\nForca64GB=0\r\n[dump]\r\nTipo=m\x00e9"
    L"dio\r\n";
const EncodingCase kEncodingCases[] = {
    {"Utf8WithMark", "\xEF\xBB\xBF" + Utf8(kShortFile)},
    {"Utf8WithoutMark", Utf8(kShortFile)},
    {"Utf16LittleEndian", Utf16(kShortFile, false)},
    {"Utf16BigEndian", Utf16(kShortFile, true)},
    {"Utf16OddByteAtTheEnd", Utf16(kShortFile, false) + "x"},
    {"OnlyAMark", "\xFF\xFE"},
    {"Utf8MarkOnly", "\xEF\xBB\xBF"},
    {"AnsiHighBytes",
     "[dump]\r\nTipo=m\xE9"
     "dio\r\nManter=\x80\x81\r\n"},
};

class SettingsEncodingCase : public testing::TestWithParam<EncodingCase> {};

// Random files from pieces that come near the keys asked for.
std::wstring RandomPiece(std::mt19937& random, const std::vector<std::wstring>& pieces) {
  // An entry listed twice is drawn twice as often. The plain remainder is used with mt19937, whose
  // sequence the standard fixes, while the results of the library's distributions may differ
  // between implementations.
  return pieces[random() % pieces.size()];
}

// Builds 1 to 12 lines. About a quarter are section headers, of which one in eight lacks its
// closing bracket; the rest are key lines, of which one in eight lacks the equals sign. Adding or
// moving a draw changes what the existing seeds produce.
std::wstring RandomFile(std::mt19937& random) {
  const std::vector<std::wstring> blanks = {L"",   L"",     L" ",      L"\t",
                                            L"  ", L"\x1a", L"\x00a0", L"\v"};
  const std::vector<std::wstring> sections = {L"heap", L"HEAP", L"dump",  L"gpu",
                                              L"log",  L"x",    L" heap", L""};
  const std::vector<std::wstring> names = {
      L"Forca64GB",       L"forca64gb",    L"Tipo", L"TIPO",  L"DRED", L"Manter",
      L"TamanhoMaximoMB", L"VigiaRemocao", L"Tip",  L";Tipo", L""};
  const std::vector<std::wstring> values = {L"0",   L"1",    L"nenhum", L"\"pequeno\"",
                                            L"'3'", L"\"",   L"a ; b",  L"",
                                            L"=",   L"\"x'", L"medio ", L"12345678901"};
  const std::vector<std::wstring> ends = {L"\r\n", L"\r\n", L"\n", L"\r"};
  std::wstring text;
  int lines = 1 + random() % 12;
  for (int i = 0; i < lines; ++i) {
    std::wstring line = RandomPiece(random, blanks);
    if (random() % 4 == 0) {
      line += L"[" + RandomPiece(random, sections) + (random() % 8 ? L"]" : L"") +
              RandomPiece(random, blanks);
    } else {
      line += RandomPiece(random, names) + RandomPiece(random, blanks);
      if (random() % 8) line += L"=" + RandomPiece(random, blanks) + RandomPiece(random, values);
      line += RandomPiece(random, blanks);
    }
    text += line + RandomPiece(random, ends);
  }
  return text;
}

// The parameter is the seed.
class RandomSettingsText : public testing::TestWithParam<unsigned> {};
} // namespace

TEST_P(SettingsTextCase, AnswersAsTheProfileReader) {
  ExpectSameAnswers(AsFileBytes(GetParam().text), AllKeys());
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsTextCase, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<TextCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(SettingsEncodingCase, AnswersAsTheProfileReader) {
  ExpectSameAnswers(GetParam().bytes, AllKeys());
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsEncodingCase, testing::ValuesIn(kEncodingCases),
                         [](const testing::TestParamInfo<EncodingCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(RandomSettingsText, AnswersAsTheProfileReader) {
  // One generator runs through all 20 files, so a later file can be reproduced only by drawing the
  // earlier ones first.
  std::mt19937 random(GetParam());
  for (int file = 0; file < 20; ++file) {
    std::wstring text = RandomFile(random);
    // The test's name gives only the seed, so the text itself is attached to any failure in this
    // round.
    SCOPED_TRACE(Visible(text));
    // Half of the draws force UTF-16 even for plain ASCII text, which AsFileBytes would write as
    // ANSI.
    ExpectSameAnswers(random() % 2 ? AsFileBytes(text) : Utf16(text, false), AllKeys());
  }
}

// The end of the range is excluded: seeds 1 to 20, thus 400 files.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomSettingsText, testing::Range(1u, 21u));

TEST(SettingsFileRead, MissingFileIsNotThereAndAnswersNothing) {
  std::wstring path = WriteCaseFile("[heap]\r\nForca64GB=0\r\n");
  ASSERT_TRUE(ReadSettingsFile(path.c_str()));
  DeleteFileW(path.c_str());
  // A failed read must also drop the text read before it; otherwise the lookup below would still
  // answer 0 from the deleted file.
  EXPECT_FALSE(ReadSettingsFile(path.c_str()));
  wchar_t value[64];
  SettingsFileValue(L"heap", L"Forca64GB", value, 64);
  EXPECT_STREQ(value, L"");
  // A missing folder gives another system error than a missing file, and both must count as not
  // there.
  EXPECT_FALSE(ReadSettingsFile(L"Z:\\no\\such\\folder\\ZK_CrashLog.ini"));
}

TEST(SettingsFileRead, DirectoryOfThatNameIsNotASettingsFile) {
  // Written only to obtain an unused name, which the directory then takes over.
  std::wstring path = WriteCaseFile("");
  DeleteFileW(path.c_str());
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  EXPECT_FALSE(ReadSettingsFile(path.c_str()));
  RemoveDirectoryW(path.c_str());
}

// A file held open without read sharing is there, though neither reader can read it: every key
// keeps its default, as with the profile reader.
TEST(SettingsFileRead, LockedFileIsThereWithEveryDefault) {
  std::wstring path = WriteCaseFile("[heap]\r\nForca64GB=0\r\n");
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Without the lock the file would be readable and the key would answer 0, so the test cannot go
  // on.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(ReadSettingsFile(path.c_str()));
  wchar_t value[64], expected[64];
  SettingsFileValue(L"heap", L"Forca64GB", value, 64);
  GetPrivateProfileStringW(L"heap", L"Forca64GB", L"", expected, 64, path.c_str());
  EXPECT_STREQ(value, L"");
  EXPECT_STREQ(value, expected);
  // The handle shares nothing, deletion included, so it must be closed before the file can be
  // deleted.
  CloseHandle(held);
  DeleteFileW(path.c_str());
}
