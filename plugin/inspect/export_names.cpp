// Naming a code address by the nearest function its module exports, as a debugger does without
// symbol files: "ScriptHookV.dll+0x1601 (scriptWait+0x71)". Called for every frame of every
// report, inside exception handlers and hooks too: the image's headers and export directory are
// untrusted memory, so each is probed before it is read; no heap, no lock, no loader call.
#include <stdio.h>
#include <string.h>

#include "inspect/inspect_internal.h"

namespace {
const LONG kMaxHeaderOffset = 0x10000; // e_lfanew beyond this is not a header a linker writes
const WORD kMaxSections = 96;          // the PE format's own limit
const DWORD kMaxExports = 0x10000;     // ordinals are 16-bit
const int kMaxExportNameLength = 200;  // room for an MSVC-decorated name; longer ones are cut
const uintptr_t kPageSize = 4096;
const DWORD kCodeSection = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;

// The image's headers, once probed.
struct ImageView {
  uintptr_t base;
  const IMAGE_NT_HEADERS64* nt;
};

bool ReadImageHeaders(uintptr_t base, ImageView* view) {
  if (!IsReadable(base, sizeof(IMAGE_DOS_HEADER))) return false;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > kMaxHeaderOffset)
    return false;
  const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(base + dos->e_lfanew);
  if (!IsReadable((uintptr_t)nt, sizeof *nt) || nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return false;
  view->base = base;
  view->nt = nt;
  return true;
}

// The executable section holding `rva`, as [start, end) in RVAs; false when `rva` lies in data,
// in the headers or outside every section.
bool CodeSectionOf(const ImageView& view, DWORD rva, DWORD* start, DWORD* end) {
  WORD count = view.nt->FileHeader.NumberOfSections;
  if (count > kMaxSections) return false;
  uintptr_t table = (uintptr_t)&view.nt->OptionalHeader + view.nt->FileHeader.SizeOfOptionalHeader;
  if (!IsReadable(table, count * sizeof(IMAGE_SECTION_HEADER))) return false;
  const IMAGE_SECTION_HEADER* sections = (const IMAGE_SECTION_HEADER*)table;
  for (WORD i = 0; i < count; ++i) {
    DWORD size =
        sections[i].Misc.VirtualSize ? sections[i].Misc.VirtualSize : sections[i].SizeOfRawData;
    if (rva < sections[i].VirtualAddress || rva - sections[i].VirtualAddress >= size) continue;
    if (!(sections[i].Characteristics & kCodeSection)) return false;
    *start = sections[i].VirtualAddress;
    *end = sections[i].VirtualAddress + size;
    return true;
  }
  return false;
}

// The export directory with the arrays the lookup reads, all probed; null when it has none.
const IMAGE_EXPORT_DIRECTORY* ExportDirectory(const ImageView& view, DWORD* rva, DWORD* size) {
  const IMAGE_OPTIONAL_HEADER64& optional = view.nt->OptionalHeader;
  if (optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) return nullptr;
  *rva = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
  *size = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].Size;
  if (*rva == 0 || *size < sizeof(IMAGE_EXPORT_DIRECTORY)) return nullptr;
  const IMAGE_EXPORT_DIRECTORY* directory = (const IMAGE_EXPORT_DIRECTORY*)(view.base + *rva);
  if (!IsReadable((uintptr_t)directory, sizeof *directory)) return nullptr;
  if (directory->NumberOfFunctions > kMaxExports || directory->NumberOfNames > kMaxExports)
    return nullptr;
  if (!IsReadable(view.base + directory->AddressOfFunctions, 4 * directory->NumberOfFunctions))
    return nullptr;
  return directory;
}

// The index of the export nearest at or below `rva` within [start, end), or -1. Forwarded
// exports hold the RVA of a "module.function" text inside the export directory: not code.
long NearestExport(const ImageView& view, const IMAGE_EXPORT_DIRECTORY* directory, DWORD dirRva,
                   DWORD dirSize, DWORD rva, DWORD start, DWORD end) {
  const DWORD* functions = (const DWORD*)(view.base + directory->AddressOfFunctions);
  long best = -1;
  DWORD bestRva = 0;
  for (DWORD i = 0; i < directory->NumberOfFunctions; ++i) {
    DWORD function = functions[i];
    if (function - dirRva < dirSize) continue;
    if (function < start || function >= end || function > rva) continue;
    if (best < 0 || function > bestRva) {
      best = (long)i;
      bestRva = function;
    }
  }
  return best;
}

// Copies the export's printable name; false when it is unreadable, empty or not a plain name.
bool CopyExportName(uintptr_t from, char* name) {
  int copied = 0;
  for (uintptr_t at = from; copied < kMaxExportNameLength; ++at) {
    if ((at == from || at % kPageSize == 0) && !IsReadable(at, 1)) break;
    char c = *(const char*)at;
    if (c == '\0') break;
    if (c <= 0x20 || c > 0x7E) return false;
    name[copied++] = c;
  }
  name[copied] = '\0';
  return copied > 0;
}

// The name under which the export of `index` is exported, or false for an ordinal-only one.
bool NameOfExport(const ImageView& view, const IMAGE_EXPORT_DIRECTORY* directory, DWORD index,
                  char* name) {
  DWORD count = directory->NumberOfNames;
  if (!IsReadable(view.base + directory->AddressOfNameOrdinals, 2 * count) ||
      !IsReadable(view.base + directory->AddressOfNames, 4 * count))
    return false;
  const WORD* ordinals = (const WORD*)(view.base + directory->AddressOfNameOrdinals);
  const DWORD* names = (const DWORD*)(view.base + directory->AddressOfNames);
  for (DWORD i = 0; i < count; ++i)
    if (ordinals[i] == index) return CopyExportName(view.base + names[i], name);
  return false;
}
} // namespace

bool ExportNameAt(uintptr_t moduleBase, uintptr_t address, char* text, size_t capacity) {
  text[0] = '\0';
  ImageView view;
  if (address < moduleBase || !ReadImageHeaders(moduleBase, &view)) return false;
  if (address - moduleBase >= view.nt->OptionalHeader.SizeOfImage) return false;
  DWORD rva = (DWORD)(address - moduleBase), start = 0, end = 0, dirRva = 0, dirSize = 0;
  if (!CodeSectionOf(view, rva, &start, &end)) return false;
  const IMAGE_EXPORT_DIRECTORY* directory = ExportDirectory(view, &dirRva, &dirSize);
  if (!directory) return false;
  long index = NearestExport(view, directory, dirRva, dirSize, rva, start, end);
  if (index < 0) return false;
  DWORD functionRva = ((const DWORD*)(view.base + directory->AddressOfFunctions))[index];
  char name[kMaxExportNameLength + 1];
  int written;
  if (NameOfExport(view, directory, (DWORD)index, name))
    written = _snprintf(text, capacity, "%s+0x%lX", name, (unsigned long)(rva - functionRva));
  else
    written = _snprintf(text, capacity, "#%lu+0x%lX", (unsigned long)(directory->Base + index),
                        (unsigned long)(rva - functionRva));
  if (written < 0 || (size_t)written >= capacity) text[capacity - 1] = '\0';
  return true;
}

bool DescribeCodeAddressIn(uintptr_t address, char* text) {
  HMODULE module = DescribeAddressOf(address, text);
  char name[kExportTextSize];
  if (!module) return false;
  if (!ExportNameAt((uintptr_t)module, address, name, sizeof name)) return true;
  size_t length = strlen(text);
  _snprintf(text + length, kFrameTextSize - length, " (%s)", name);
  text[kFrameTextSize - 1] = '\0';
  return true;
}

void DescribeCodeAddress(uintptr_t address, char* text) { DescribeCodeAddressIn(address, text); }
