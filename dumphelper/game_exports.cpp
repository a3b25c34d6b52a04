// Naming a frame of the game by the nearest function its module exports, "(scriptWait+0x71)",
// read from the game's memory: the named stack's form for modules without symbols. Windows'
// symbol engine gives that form itself; Wine's knows each export only at its first byte.
// Called by symbol_stack.cpp on its own thread.
#include "helper.h"

#include <stdio.h>

namespace {
const LONG kMaxHeaderOffset = 0x10000; // e_lfanew beyond this is not a header a linker writes
const WORD kMaxSections = 96;          // the PE format's own limit
const DWORD kMaxExports = 0x10000;     // ordinals are 16-bit
const int kMaxNameLength = 200;        // room for an MSVC-decorated name; longer ones are cut
const DWORD kCodeSection = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;

// The export arrays of one module, copied from the game (owned by the one symbol thread).
struct ExportTables {
  DWORD functions[kMaxExports];
  DWORD names[kMaxExports];
  WORD ordinals[kMaxExports];
};
ExportTables tables;

bool ReadGame(HANDLE game, uint64_t address, void* into, size_t size) {
  SIZE_T read = 0;
  return ReadProcessMemory(game, (LPCVOID)(uintptr_t)address, into, size, &read) && read == size;
}

// Whether `rva` lies in an executable section of the image; [start, end) is that section.
bool InCodeSection(HANDLE game, const IMAGE_NT_HEADERS64& nt, uint64_t ntAddress, DWORD rva,
                   DWORD* start, DWORD* end) {
  WORD count = nt.FileHeader.NumberOfSections;
  if (count > kMaxSections) return false;
  IMAGE_SECTION_HEADER sections[kMaxSections];
  uint64_t table =
      ntAddress + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
  if (!ReadGame(game, table, sections, count * sizeof(IMAGE_SECTION_HEADER))) return false;
  for (WORD i = 0; i < count; ++i) {
    DWORD size =
        sections[i].Misc.VirtualSize ? sections[i].Misc.VirtualSize : sections[i].SizeOfRawData;
    if (rva < sections[i].VirtualAddress || rva - sections[i].VirtualAddress >= size) continue;
    *start = sections[i].VirtualAddress;
    *end = sections[i].VirtualAddress + size;
    return (sections[i].Characteristics & kCodeSection) != 0;
  }
  return false;
}

// The index of the export nearest at or below `rva` within [start, end), or -1. Forwarded
// exports hold the RVA of a "module.function" text inside the export directory: not code.
long NearestExport(DWORD count, DWORD directoryRva, DWORD directorySize, DWORD rva, DWORD start,
                   DWORD end) {
  long best = -1;
  for (DWORD i = 0; i < count; ++i) {
    DWORD function = tables.functions[i];
    if (function - directoryRva < directorySize) continue;
    if (function < start || function >= end || function > rva) continue;
    if (best < 0 || function > tables.functions[best]) best = (long)i;
  }
  return best;
}

// The name the export of `index` has, or false for an ordinal-only one or an unreadable name.
bool NameOfExport(HANDLE game, uint64_t base, const IMAGE_EXPORT_DIRECTORY& directory, DWORD index,
                  char* name) {
  DWORD count = directory.NumberOfNames;
  if (count > kMaxExports ||
      !ReadGame(game, base + directory.AddressOfNameOrdinals, tables.ordinals, 2 * count) ||
      !ReadGame(game, base + directory.AddressOfNames, tables.names, 4 * count))
    return false;
  for (DWORD i = 0; i < count; ++i) {
    if (tables.ordinals[i] != index) continue;
    // A name may end near the end of its page: read it byte by byte until its end.
    int length = 0;
    for (; length < kMaxNameLength; ++length) {
      if (!ReadGame(game, base + tables.names[i] + length, name + length, 1)) return false;
      if (name[length] == '\0') break;
      if (name[length] <= 0x20 || name[length] > 0x7E) return false;
    }
    name[length] = '\0';
    return length > 0;
  }
  return false;
}
} // namespace

bool GameExportNameAt(HANDLE game, uint64_t base, uint64_t address, char* text, size_t size) {
  text[0] = '\0';
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS64 nt;
  if (address < base || !ReadGame(game, base, &dos, sizeof dos) ||
      dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 || dos.e_lfanew > kMaxHeaderOffset ||
      !ReadGame(game, base + dos.e_lfanew, &nt, sizeof nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      address - base >= nt.OptionalHeader.SizeOfImage ||
      nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
    return false;
  DWORD rva = (DWORD)(address - base), start = 0, end = 0;
  if (!InCodeSection(game, nt, base + dos.e_lfanew, rva, &start, &end)) return false;
  const IMAGE_DATA_DIRECTORY& entry = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  IMAGE_EXPORT_DIRECTORY directory;
  if (entry.VirtualAddress == 0 || entry.Size < sizeof directory ||
      !ReadGame(game, base + entry.VirtualAddress, &directory, sizeof directory) ||
      directory.NumberOfFunctions > kMaxExports ||
      !ReadGame(game, base + directory.AddressOfFunctions, tables.functions,
                4 * directory.NumberOfFunctions))
    return false;
  long index =
      NearestExport(directory.NumberOfFunctions, entry.VirtualAddress, entry.Size, rva, start, end);
  if (index < 0) return false;
  unsigned long offset = (unsigned long)(rva - tables.functions[index]);
  char name[kMaxNameLength + 1];
  int written;
  if (NameOfExport(game, base, directory, (DWORD)index, name))
    written = _snprintf(text, size, "%s+0x%lX", name, offset);
  else
    written = _snprintf(text, size, "#%lu+0x%lX", (unsigned long)(directory.Base + index), offset);
  if (written < 0 || (size_t)written >= size) text[size - 1] = '\0';
  return true;
}
