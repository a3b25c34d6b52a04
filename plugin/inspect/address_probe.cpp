// Naming addresses as module plus offset, and probing memory before any report reads it.
// Called from every report, inside exception handlers too: VirtualQuery only, never a fault.
#include <stdio.h>

#include "inspect/inspect_internal.h"
#include "shared/address_space.h"

namespace {
const DWORD kReadableProtections =
    0xEE; // every PAGE_* that allows reading; PAGE_EXECUTE alone does not
const int kMaxPrintable = 96;
const uintptr_t kPageSize = 4096;

bool RegionReadable(const MEMORY_BASIC_INFORMATION& region) {
  if (region.State != MEM_COMMIT) return false;
  if (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) return false;
  return (region.Protect & kReadableProtections) != 0;
}
} // namespace

HMODULE ModuleContaining(uintptr_t address) {
  // Wine answers an address of 0 (a null module name) with the executable; nothing lives there.
  if (address < kLowestMappableAddress) return nullptr;
  if (LoaderLockHeldElsewhere()) return FindModuleInLoaderList(address, nullptr, 0);
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          (LPCSTR)address, &module))
    return nullptr;
  return module;
}

// The module's file name without its folder, in the system's ANSI code page. The wide call is
// used because the ANSI one converts through a process-heap buffer, and a report may run while
// another thread holds the heap lock (Wine measured; the wide call takes no heap).
static bool ModuleFileName(HMODULE module, char* name, int size) {
  wchar_t path[MAX_PATH];
  const wchar_t* start = ModuleFileNameW(module, path);
  return start && WideCharToMultiByte(CP_ACP, 0, start, -1, name, size, nullptr, nullptr) > 0;
}

DWORD ModulePathW(HMODULE module, wchar_t* path, DWORD capacity) {
  // The system's query waits for the loader lock; while another thread holds it, the loader's
  // list is read directly (it keeps the file name without its folder).
  if (!LoaderLockHeldElsewhere()) return GetModuleFileNameW(module, path, capacity);
  FindModuleInLoaderList((uintptr_t)module, path, capacity);
  return (DWORD)lstrlenW(path);
}

const wchar_t* ModuleFileNameW(HMODULE module, wchar_t* path) {
  DWORD length = ModulePathW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  const wchar_t* name = path;
  for (DWORD i = 0; i < length; ++i)
    if (path[i] == L'\\') name = path + i + 1;
  return name;
}

HMODULE DescribeAddressOf(uintptr_t address, char* text) {
  HMODULE module = ModuleContaining(address);
  char name[MAX_PATH];
  if (module && ModuleFileName(module, name, sizeof name)) {
    _snprintf(text, kAddressTextSize, "%s+0x%llX", name,
              (unsigned long long)(address - (uintptr_t)module));
  } else {
    module = nullptr;
    _snprintf(text, kAddressTextSize, "0x%llX", (unsigned long long)address);
  }
  text[kAddressTextSize - 1] = '\0';
  return module;
}

void DescribeAddress(uintptr_t address, char* text) { DescribeAddressOf(address, text); }

bool IsReadable(uintptr_t address, size_t length) {
  if (address < kLowestMappableAddress || address > kHighestUserAddress) return false;
  if (length == 0) return true;
  uintptr_t end = address + length;
  uintptr_t current = address;
  // Each pass moves to the next region, and a region is at least a page: bounded by the range.
  for (;;) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery((LPCVOID)current, &region, sizeof region) == 0) return false;
    if (!RegionReadable(region)) return false;
    uintptr_t regionEnd = (uintptr_t)region.BaseAddress + region.RegionSize;
    if (regionEnd >= end) return true;
    if (regionEnd <= current) return false;
    current = regionEnd;
  }
}

bool ImageRegionOf(uintptr_t address, uintptr_t* start, uintptr_t* end) {
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery((LPCVOID)address, &region, sizeof region) == 0 || region.Type != MEM_IMAGE)
    return false;
  *start = (uintptr_t)region.BaseAddress;
  *end = *start + region.RegionSize;
  return true;
}

// Makes the memo's region the remembered image region holding [address, end), if any.
static bool RememberedImageRegion(ProbeMemo* memo, uintptr_t address, uintptr_t end) {
  const ImageRegions* images = memo->images;
  if (!images) return false;
  for (int i = 0; i < images->count && i < kImageRegionsKept; ++i) {
    if (address >= images->start[i] && end <= images->end[i]) {
      memo->start = images->start[i];
      memo->end = images->end[i];
      return true;
    }
  }
  return false;
}

bool IsReadableRemembered(ProbeMemo* memo, uintptr_t address, size_t length) {
  if (!memo) return IsReadable(address, length);
  uintptr_t end = address + length;
  if (address < kLowestMappableAddress || address > kHighestUserAddress || end < address) {
    memo->leftImages = true;
    return false;
  }
  if (length == 0) return true;
  if (address >= memo->start && end <= memo->end) return true;
  if (RememberedImageRegion(memo, address, end)) return true;
  MEMORY_BASIC_INFORMATION region;
  bool readable =
      VirtualQuery((LPCVOID)address, &region, sizeof region) != 0 && RegionReadable(region);
  uintptr_t regionEnd = readable ? (uintptr_t)region.BaseAddress + region.RegionSize : 0;
  // Only an answer from one image region holds for the rest of the generation.
  if (!readable || regionEnd < end || region.Type != MEM_IMAGE) memo->leftImages = true;
  if (!readable) return false;
  if (regionEnd < end) return IsReadable(address, length); // spans regions: the full probe
  memo->start = (uintptr_t)region.BaseAddress;
  memo->end = regionEnd;
  // Only an image region stays as it is until its module is unloaded; private memory may be
  // freed or protected at any moment.
  ImageRegions* images = memo->images;
  if (images && region.Type == MEM_IMAGE && images->count < kImageRegionsKept) {
    images->start[images->count] = memo->start;
    images->end[images->count++] = regionEnd;
  }
  return true;
}

bool ReadPrintableString(uintptr_t source, char* destination, int capacity, ProbeMemo* memo,
                         bool* cut) {
  destination[0] = '\0';
  if (cut) *cut = false;
  if (!IsReadableRemembered(memo, source, 4)) return false;
  int limit = capacity - 1 < kMaxPrintable ? capacity - 1 : kMaxPrintable;
  int stored = 0;
  while (stored < limit) {
    uintptr_t at = source + stored;
    if (at % kPageSize == 0 && !IsReadableRemembered(memo, at, 1)) break;
    unsigned char byte = *(const unsigned char*)at;
    if (byte == 0) break;
    if (byte < 0x20 || byte > 0x7E) {
      destination[0] = '\0';
      return false;
    }
    destination[stored++] = (char)byte;
  }
  destination[stored] = '\0';
  if (cut && stored == limit) {
    uintptr_t next = source + stored;
    if (next % kPageSize != 0 || IsReadableRemembered(memo, next, 1)) {
      unsigned char byte = *(const unsigned char*)next;
      *cut = byte >= 0x20 && byte <= 0x7E;
    }
  }
  return stored >= 4;
}
