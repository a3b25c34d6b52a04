// The release as players and mod authors receive it, read as files: what the player's install
// holds, that the binaries export nothing, carry the version and a CodeView record that matches the
// symbols of the mod authors' install, and that the INI and LEIAME read well in Notepad.
// The release_install fixture lays both installs out under build/e2e/release before these run.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "zk_version.h"

namespace {
const std::string kPlayer = std::string(ZK_WORK_DIR) + "\\release\\jogador\\";
const std::string kSymbols = std::string(ZK_WORK_DIR) + "\\release\\simbolos\\";

struct Shipped {
  const char* file;
  const char* pdb;
  DWORD fileType;
};
const Shipped kBinaries[] = {{"ZK_CrashLog.asi", "ZK_CrashLog.pdb", VFT_DLL},
                             {"ZK_CrashDump.exe", "ZK_CrashDump.pdb", VFT_APP}};

template <typename T>
const T* At(const std::string& bytes, size_t offset) {
  return offset + sizeof(T) <= bytes.size() ? (const T*)(bytes.data() + offset) : nullptr;
}

// A PE image read from disk: its headers and a way from an RVA to a file offset.
struct PeFile {
  std::string bytes;
  const IMAGE_NT_HEADERS64* nt = nullptr;
  const IMAGE_SECTION_HEADER* sections = nullptr;
  int sectionCount = 0;
};

bool ReadPe(const std::string& path, PeFile& pe) {
  pe.bytes = ReadFileBytes(path);
  const IMAGE_DOS_HEADER* dos = At<IMAGE_DOS_HEADER>(pe.bytes, 0);
  if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
  pe.nt = At<IMAGE_NT_HEADERS64>(pe.bytes, dos->e_lfanew);
  if (!pe.nt || pe.nt->Signature != IMAGE_NT_SIGNATURE ||
      pe.nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return false;
  size_t first = dos->e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                 pe.nt->FileHeader.SizeOfOptionalHeader;
  pe.sectionCount = pe.nt->FileHeader.NumberOfSections;
  pe.sections = At<IMAGE_SECTION_HEADER>(pe.bytes, first);
  return pe.sections && first + pe.sectionCount * sizeof(IMAGE_SECTION_HEADER) <= pe.bytes.size();
}

size_t RvaToOffset(const PeFile& pe, DWORD rva) {
  for (int i = 0; i < pe.sectionCount; ++i) {
    const IMAGE_SECTION_HEADER& s = pe.sections[i];
    if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
      return s.PointerToRawData + (rva - s.VirtualAddress);
  }
  return (size_t)-1;
}

// Section names over 8 characters (".gnu_debuglink", ".debug_info") are "/N": offset N in the
// string table that follows the COFF symbol table.
std::string SectionName(const PeFile& pe, const IMAGE_SECTION_HEADER& section) {
  std::string name((const char*)section.Name, strnlen((const char*)section.Name, 8));
  if (name.empty() || name[0] != '/') return name;
  size_t strings = pe.nt->FileHeader.PointerToSymbolTable + pe.nt->FileHeader.NumberOfSymbols * 18;
  size_t at = strings + strtoul(name.c_str() + 1, nullptr, 10);
  return at < pe.bytes.size() ? std::string(pe.bytes.c_str() + at) : name;
}

const IMAGE_SECTION_HEADER* FindSection(const PeFile& pe, const std::string& name) {
  for (int i = 0; i < pe.sectionCount; ++i)
    if (SectionName(pe, pe.sections[i]) == name) return &pe.sections[i];
  return nullptr;
}

// The RSDS record of the image's CodeView debug-directory entry: GUID and age (20 bytes) and
// the PDB name; empty when there is none.
struct CodeView {
  std::string guidAndAge;
  std::string pdbName;
};

CodeView ReadCodeView(const PeFile& pe) {
  CodeView found;
  const IMAGE_DATA_DIRECTORY& dir =
      pe.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  size_t at = RvaToOffset(pe, dir.VirtualAddress);
  for (DWORD done = 0; dir.Size && done + sizeof(IMAGE_DEBUG_DIRECTORY) <= dir.Size;
       done += sizeof(IMAGE_DEBUG_DIRECTORY)) {
    const IMAGE_DEBUG_DIRECTORY* entry = At<IMAGE_DEBUG_DIRECTORY>(pe.bytes, at + done);
    if (!entry || entry->Type != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    size_t record = entry->PointerToRawData;
    if (record + 24 >= pe.bytes.size() || pe.bytes.compare(record, 4, "RSDS") != 0) continue;
    found.guidAndAge = pe.bytes.substr(record + 4, 20);
    found.pdbName = pe.bytes.c_str() + record + 24;
  }
  return found;
}

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// GUID and age from a PDB's information stream (stream 1 of its multi-stream file), in the order
// the CodeView record keeps them.
std::string PdbGuidAndAge(const std::string& pdb) {
  const char magic[] =
      "Microsoft C/C++ MSF 7.00\r\n\x1a"
      "DS\0\0";
  if (pdb.size() < 56 || memcmp(pdb.data(), magic, sizeof magic - 1) != 0) return "";
  uint32_t blockSize = *At<uint32_t>(pdb, 32);
  uint32_t directoryBytes = *At<uint32_t>(pdb, 44);
  uint32_t blockMap = *At<uint32_t>(pdb, 52);
  if (blockSize == 0) return "";
  std::string directory;
  for (uint32_t i = 0; i * blockSize < directoryBytes; ++i) {
    const uint32_t* block = At<uint32_t>(pdb, (size_t)blockMap * blockSize + i * 4);
    if (!block || (size_t)*block * blockSize + blockSize > pdb.size()) return "";
    directory += pdb.substr((size_t)*block * blockSize, blockSize);
  }
  const uint32_t* streams = At<uint32_t>(directory, 0);
  if (!streams || *streams < 2) return "";
  uint32_t stream0Blocks = (*At<uint32_t>(directory, 4) + blockSize - 1) / blockSize;
  const uint32_t* infoBlock = At<uint32_t>(directory, 4 + *streams * 4 + stream0Blocks * 4);
  if (!infoBlock) return "";
  // Version, signature, age, GUID.
  std::string info = pdb.substr((size_t)*infoBlock * blockSize, 28);
  if (info.size() < 28) return "";
  return info.substr(12, 16) + info.substr(8, 4);
}

std::wstring VersionString(const std::vector<char>& block, const wchar_t* name) {
  std::wstring query = std::wstring(L"\\StringFileInfo\\041604B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || !value) return L"";
  return (const wchar_t*)value;
}

std::wstring Wide(const char* text) { return std::wstring(text, text + strlen(text)); }
} // namespace

TEST(Release, PlayerInstallHoldsExactlyTheFourFiles) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((kPlayer + "*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << kPlayer;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"LEIAME.txt", "ZK_CrashDump.exe", "ZK_CrashLog.asi",
                                             "ZK_CrashLog.ini"}));
}

TEST(Release, BinariesExportNothing) {
  for (const Shipped& binary : kBinaries) {
    SCOPED_TRACE(binary.file);
    PeFile pe;
    ASSERT_TRUE(ReadPe(kPlayer + binary.file, pe));
    const IMAGE_DATA_DIRECTORY& dir =
        pe.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.Size == 0) continue; // MSVC writes no export directory at all
    // GNU ld always gives a DLL a directory; it must list nothing.
    const IMAGE_EXPORT_DIRECTORY* exports =
        At<IMAGE_EXPORT_DIRECTORY>(pe.bytes, RvaToOffset(pe, dir.VirtualAddress));
    ASSERT_NE(exports, nullptr);
    EXPECT_EQ(exports->NumberOfFunctions, 0u);
    EXPECT_EQ(exports->NumberOfNames, 0u);
  }
}

TEST(Release, VersionResourceCarriesTheBannerVersionInPortuguese) {
  for (const Shipped& binary : kBinaries) {
    SCOPED_TRACE(binary.file);
    std::wstring path = Wide((kPlayer + binary.file).c_str());
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", (void**)&fixed, &length));
    EXPECT_EQ(fixed->dwFileVersionMS, (DWORD)MAKELONG(ZK_VERSION_MINOR, ZK_VERSION_MAJOR));
    EXPECT_EQ(fixed->dwFileVersionLS, (DWORD)MAKELONG(ZK_VERSION_BUILD, ZK_VERSION_PATCH));
    EXPECT_EQ(fixed->dwFileType, binary.fileType);
    DWORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", (void**)&translation, &length));
    EXPECT_EQ(*translation, (DWORD)MAKELONG(0x0416, 1200)); // Portuguese (Brazil), Unicode
    EXPECT_EQ(VersionString(block, L"ProductName"), L"ZK_CrashLog");
    EXPECT_EQ(VersionString(block, L"FileVersion"), Wide(ZK_FILE_VERSION_TEXT));
    EXPECT_EQ(VersionString(block, L"ProductVersion"), Wide(ZK_VERSION_TEXT));
    EXPECT_EQ(VersionString(block, L"OriginalFilename"), Wide(binary.file));
    EXPECT_EQ(VersionString(block, L"FileDescription").rfind(L"ZK_CrashLog - ", 0), 0u);
  }
}

TEST(Release, StrippedBinariesNameAndMatchTheirSymbols) {
  for (const Shipped& binary : kBinaries) {
    SCOPED_TRACE(binary.file);
    PeFile shipped, dwarf;
    ASSERT_TRUE(ReadPe(kPlayer + binary.file, shipped));
    ASSERT_TRUE(ReadPe(kSymbols + binary.file + ".debug", dwarf));
    for (int i = 0; i < shipped.sectionCount; ++i)
      EXPECT_NE(SectionName(shipped, shipped.sections[i]).rfind(".debug", 0), 0u)
          << "debug information left in the shipped file";
    EXPECT_NE(FindSection(dwarf, ".debug_info"), nullptr);
    EXPECT_NE(FindSection(dwarf, ".debug_line"), nullptr);

    // A dump's module record carries this record: it must name the PDB and match it and the DWARF.
    CodeView record = ReadCodeView(shipped);
    ASSERT_EQ(record.guidAndAge.size(), 20u) << "no CodeView RSDS record";
    EXPECT_EQ(record.pdbName, binary.pdb);
    EXPECT_EQ(record.guidAndAge, PdbGuidAndAge(ReadFileBytes(kSymbols + binary.pdb)));
    EXPECT_EQ(record.guidAndAge, ReadCodeView(dwarf).guidAndAge);
    EXPECT_EQ(shipped.nt->OptionalHeader.ImageBase, dwarf.nt->OptionalHeader.ImageBase);
    // The log's module list shows the time stamp: the symbolizer matches the symbols with it.
    EXPECT_EQ(shipped.nt->FileHeader.TimeDateStamp, dwarf.nt->FileHeader.TimeDateStamp);

    // gdb and lldb find the DWARF through the debug link: file name, padding, CRC-32 of the file.
    const IMAGE_SECTION_HEADER* link = FindSection(shipped, ".gnu_debuglink");
    ASSERT_NE(link, nullptr);
    std::string content = shipped.bytes.substr(link->PointerToRawData, link->Misc.VirtualSize);
    std::string name = content.c_str();
    EXPECT_EQ(name, std::string(binary.file) + ".debug");
    size_t crcAt = (name.size() + 4) & ~(size_t)3;
    ASSERT_GE(content.size(), crcAt + 4);
    EXPECT_EQ(*At<uint32_t>(content, crcAt), Crc32(ReadFileBytes(kSymbols + name)));
  }
}

// Notepad before Windows 10 shows a file with bare LF as one long line.
TEST(Release, TextFilesHaveWindowsLineEndings) {
  for (std::string path :
       {kPlayer + "ZK_CrashLog.ini", kPlayer + "LEIAME.txt", kSymbols + "LEIAME-autores.txt"}) {
    SCOPED_TRACE(path);
    std::string text = ReadFileBytes(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "bare LF at byte " << at;
  }
  // The LEIAMEs have accents: the byte-order mark makes every Notepad read them as UTF-8.
  EXPECT_EQ(ReadFileBytes(kPlayer + "LEIAME.txt").substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(ReadFileBytes(kSymbols + "LEIAME-autores.txt").substr(0, 3), "\xEF\xBB\xBF");
}

// The profile reader takes the INI in the ANSI code page: plain ASCII, and every key explained
// in the comment lines right above it.
TEST(Release, EveryIniKeyHasItsCommentAbove) {
  std::string text = ReadFileBytes(kPlayer + "ZK_CrashLog.ini");
  for (unsigned char c : text) ASSERT_TRUE(c < 0x80) << "non-ASCII byte in the INI";
  std::string previous;
  int keys = 0;
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line[0] != ';' && line[0] != '[') {
      ++keys;
      EXPECT_EQ(previous.rfind(";", 0), 0u) << "no comment above " << line;
    }
    previous = line;
  }
  EXPECT_GT(keys, 0);
  EXPECT_NE(text.find("[teste]\r\n; SO PARA AUTORES DE MODS"), std::string::npos);
}
