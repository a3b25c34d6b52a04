// The file version of a loaded module, read from the version resource of its mapped image, and
// whether it is one of the system's own: the module list's "versao 1.0.3372.0" and "[mod]".
// Called by the module list, in the end hook too: only probed memory reads, no file access, no
// heap, no loader call (the system's version calls read the file and allocate).
#include <stdio.h>

#include "inspect/inspect_internal.h"

namespace {
const LONG kMaxHeaderOffset = 0x10000;
const WORD kVersionType = 16; // RT_VERSION
const DWORD kSubdirectoryFlag = 0x80000000;
const DWORD kFixedInfoSignature = 0xFEEF04BD;
const size_t kFixedInfoSearch = 96; // the fixed record follows the key "VS_VERSION_INFO"
const int kMaxEntries = 256;        // entries looked at in one resource directory

// The resource section's directory, or 0 when the image has none or its headers are unreadable.
uintptr_t ResourceRoot(uintptr_t base, DWORD* sizeOfImage) {
  if (!IsReadable(base, sizeof(IMAGE_DOS_HEADER))) return 0;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > kMaxHeaderOffset)
    return 0;
  const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(base + dos->e_lfanew);
  if (!IsReadable((uintptr_t)nt, sizeof *nt) || nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_RESOURCE)
    return 0;
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
  *sizeOfImage = nt->OptionalHeader.SizeOfImage;
  if (entry.VirtualAddress == 0 || entry.VirtualAddress >= *sizeOfImage) return 0;
  return base + entry.VirtualAddress;
}

// In the resource directory at `directory`, the entry with `id`, or the first one when `id` is 0:
// its target (an offset from the resource root) and whether that is another directory.
bool FindEntry(uintptr_t directory, WORD id, DWORD* target, bool* isDirectory) {
  if (!IsReadable(directory, sizeof(IMAGE_RESOURCE_DIRECTORY))) return false;
  const IMAGE_RESOURCE_DIRECTORY* header = (const IMAGE_RESOURCE_DIRECTORY*)directory;
  int count = header->NumberOfNamedEntries + header->NumberOfIdEntries;
  if (count > kMaxEntries) count = kMaxEntries;
  uintptr_t entries = directory + sizeof *header;
  if (!IsReadable(entries, count * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY))) return false;
  const IMAGE_RESOURCE_DIRECTORY_ENTRY* entry = (const IMAGE_RESOURCE_DIRECTORY_ENTRY*)entries;
  for (int i = 0; i < count; ++i) {
    DWORD name = entry[i].Name, offset = entry[i].OffsetToData;
    if (id != 0 && ((name & kSubdirectoryFlag) || (name & 0xFFFF) != id)) continue;
    *target = offset & ~kSubdirectoryFlag;
    *isDirectory = (offset & kSubdirectoryFlag) != 0;
    return true;
  }
  return false;
}

// The version resource's bytes: type 16, then the first name and the first language under it.
bool VersionResource(uintptr_t base, uintptr_t* data, DWORD* size) {
  DWORD sizeOfImage = 0;
  uintptr_t root = ResourceRoot(base, &sizeOfImage);
  if (!root) return false;
  uintptr_t directory = root;
  WORD wanted[] = {kVersionType, 0, 0};
  for (WORD id : wanted) {
    DWORD target = 0;
    bool isDirectory = false;
    if (!FindEntry(directory, id, &target, &isDirectory)) return false;
    if (id == 0 && directory != root && !isDirectory) {
      if (!IsReadable(root + target, sizeof(IMAGE_RESOURCE_DATA_ENTRY))) return false;
      const IMAGE_RESOURCE_DATA_ENTRY* leaf = (const IMAGE_RESOURCE_DATA_ENTRY*)(root + target);
      if (leaf->OffsetToData >= sizeOfImage) return false;
      *data = base + leaf->OffsetToData;
      *size = leaf->Size;
      return true;
    }
    if (!isDirectory) return false;
    directory = root + target;
  }
  return false;
}
} // namespace

bool ModuleFileVersion(uintptr_t base, char* text, size_t capacity) {
  text[0] = '\0';
  uintptr_t data = 0;
  DWORD size = 0;
  if (!VersionResource(base, &data, &size)) return false;
  size_t search = size < kFixedInfoSearch + sizeof(VS_FIXEDFILEINFO)
                      ? size
                      : kFixedInfoSearch + sizeof(VS_FIXEDFILEINFO);
  if (search < sizeof(VS_FIXEDFILEINFO) || !IsReadable(data, search)) return false;
  for (size_t at = 0; at + sizeof(VS_FIXEDFILEINFO) <= search; at += 4) {
    const VS_FIXEDFILEINFO* fixed = (const VS_FIXEDFILEINFO*)(data + at);
    if (fixed->dwSignature != kFixedInfoSignature) continue;
    int written =
        _snprintf(text, capacity, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
                  (unsigned long)LOWORD(fixed->dwFileVersionMS),
                  (unsigned long)HIWORD(fixed->dwFileVersionLS),
                  (unsigned long)LOWORD(fixed->dwFileVersionLS));
    if (written < 0 || (size_t)written >= capacity) text[capacity - 1] = '\0';
    return true;
  }
  return false;
}

bool IsSystemModulePath(const wchar_t* path) {
  wchar_t windows[MAX_PATH];
  UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH - 1) return false;
  if (windows[length - 1] != L'\\') {
    windows[length++] = L'\\';
    windows[length] = L'\0';
  }
  return lstrlenW(path) > (int)length &&
         CompareStringOrdinal(path, (int)length, windows, (int)length, TRUE) == CSTR_EQUAL;
}

void ModuleListSuffix(uintptr_t base, const wchar_t* path, char* text, size_t capacity) {
  char version[48];
  bool known = ModuleFileVersion(base, version, sizeof version);
  int written = _snprintf(text, capacity, "  %s%s%s", known ? "versao " : "sem versao",
                          known ? version : "", IsSystemModulePath(path) ? "" : " [mod]");
  if (written < 0 || (size_t)written >= capacity) text[capacity - 1] = '\0';
}
