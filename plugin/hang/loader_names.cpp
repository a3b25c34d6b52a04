// Naming addresses for the hang report without the loader's lock: the system's own lookups
// (GetModuleHandleEx, GetModuleFileName) wait on that lock, and in a hung game a thread may hold
// it forever, for instance while it waits for the process heap's lock itself. The loader's module
// list is read as it stands instead, every entry probed before it is read and the walk bounded.
#include <intrin.h>
#include <stdio.h>

#include "hang/hang_internal.h"
#include "inspect/inspect.h"

namespace {
// The x64 layouts of the TEB, PEB, PEB_LDR_DATA and LDR_DATA_TABLE_ENTRY fields read here.
const unsigned long kTebPeb = 0x60;
const size_t kPebLdr = 0x18;
const size_t kLdrInLoadOrderList = 0x10;
const size_t kEntryDllBase = 0x30;
const size_t kEntrySizeOfImage = 0x40;
const size_t kEntryBaseDllName = 0x58; // UNICODE_STRING: Length, MaximumLength, Buffer at +8
const size_t kEntryReadSize = 0x68;
const int kMaxModules = 4096; // a list damaged into a loop ends here
const int kMaxNameChars = MAX_PATH - 1;

uintptr_t ReadPointer(uintptr_t address) {
  return IsReadable(address, sizeof(uintptr_t)) ? *(const uintptr_t*)address : 0;
}

// GCC takes the gs-relative read for an access to an empty array and warns.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
uintptr_t CurrentPeb() { return (uintptr_t)__readgsqword(kTebPeb); }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The loader entry whose image holds the address, or 0.
uintptr_t FindLoaderEntry(uintptr_t address) {
  uintptr_t peb = CurrentPeb();
  uintptr_t ldr = peb ? ReadPointer(peb + kPebLdr) : 0;
  if (!ldr) return 0;
  uintptr_t head = ldr + kLdrInLoadOrderList;
  uintptr_t entry = ReadPointer(head);
  for (int i = 0; i < kMaxModules && entry && entry != head; ++i) {
    if (!IsReadable(entry, kEntryReadSize)) return 0;
    uintptr_t base = *(const uintptr_t*)(entry + kEntryDllBase);
    ULONG size = *(const ULONG*)(entry + kEntrySizeOfImage);
    if (address >= base && address - base < size) return entry;
    entry = *(const uintptr_t*)entry; // InLoadOrderLinks.Flink
  }
  return 0;
}

bool EntryName(uintptr_t entry, char* name, int size) {
  USHORT bytes = *(const USHORT*)(entry + kEntryBaseDllName);
  uintptr_t buffer = *(const uintptr_t*)(entry + kEntryBaseDllName + 8);
  int chars = bytes / sizeof(wchar_t);
  if (chars == 0 || chars > kMaxNameChars || !IsReadable(buffer, bytes)) return false;
  wchar_t wide[kMaxNameChars + 1];
  CopyMemory(wide, (const void*)buffer, chars * sizeof(wchar_t));
  wide[chars] = L'\0';
  return WideCharToMultiByte(CP_ACP, 0, wide, -1, name, size, nullptr, nullptr) > 0;
}
} // namespace

void DescribeAddressWithoutLoaderLock(uintptr_t address, char* text) {
  uintptr_t entry = FindLoaderEntry(address);
  char name[MAX_PATH];
  if (entry && EntryName(entry, name, sizeof name)) {
    uintptr_t base = *(const uintptr_t*)(entry + kEntryDllBase);
    _snprintf(text, kAddressTextSize, "%s+0x%llX", name, (unsigned long long)(address - base));
  } else {
    _snprintf(text, kAddressTextSize, "0x%llX", (unsigned long long)address);
  }
  text[kAddressTextSize - 1] = '\0';
}
