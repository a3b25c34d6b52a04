// The loader's own records read without its lock: who owns the loader lock, and which loaded
// module holds an address, from the module list in the process environment block. Used by the
// address naming while another thread holds the loader lock (the system's module queries would
// wait for it) and by the end hook. The list may change under us: every record is probed before
// it is read and the walk is bounded, so the worst outcome is a module not found.
#include <intrin.h>

#include "inspect/inspect.h"

namespace {
const unsigned long kTebPebOffset = 0x60;
const uintptr_t kPebLdrOffset = 0x18;
const uintptr_t kPebLoaderLockOffset = 0x110;
const uintptr_t kOwningThreadOffset = 0x10;  // in the loader lock's critical section
const uintptr_t kLoadOrderListOffset = 0x10; // in the loader data: the list head
// A module record: links first, then base, size and the file name without its folder.
const uintptr_t kDllBaseOffset = 0x30;
const uintptr_t kSizeOfImageOffset = 0x40;
const uintptr_t kFullDllNameOffset = 0x48; // UNICODE_STRING: length in bytes, then the buffer
const uintptr_t kBaseDllNameOffset = 0x58;
const size_t kEntryBytes = kBaseDllNameOffset + 16;
const int kMaxModules = 4096;

// MinGW's gs-segment read trips a false -Warray-bounds once inlined; MSVC needs no guard.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
uintptr_t ProcessEnvironmentBlock() { return (uintptr_t)__readgsqword(kTebPebOffset); }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

uintptr_t ReadPointer(uintptr_t address) {
  return IsReadable(address, sizeof(uintptr_t)) ? *(const uintptr_t*)address : 0;
}

// The owner field of the loader lock, found once: the lock lives in ntdll's data for the life of
// the process, and every module lookup of a report asks for its owner. 0 until found (or when
// there is none); every thread that finds it stores the same value.
volatile uintptr_t loaderLockOwnerField = 0;
} // namespace

DWORD LoaderLockOwner() {
  uintptr_t field = loaderLockOwnerField;
  if (!field) {
    uintptr_t loaderLock = ReadPointer(ProcessEnvironmentBlock() + kPebLoaderLockOffset);
    if (!loaderLock || !IsReadable(loaderLock + kOwningThreadOffset, sizeof(uintptr_t))) return 0;
    field = loaderLock + kOwningThreadOffset;
    loaderLockOwnerField = field;
  }
  return (DWORD) * (const volatile uintptr_t*)field;
}

bool LoaderLockHeldElsewhere() {
  DWORD owner = LoaderLockOwner();
  return owner != 0 && owner != GetCurrentThreadId();
}

HMODULE FindModuleInLoaderList(uintptr_t address, wchar_t* name, size_t capacity) {
  if (name && capacity) name[0] = L'\0';
  uintptr_t loaderData = ReadPointer(ProcessEnvironmentBlock() + kPebLdrOffset);
  if (!loaderData) return nullptr;
  uintptr_t head = loaderData + kLoadOrderListOffset;
  uintptr_t entry = ReadPointer(head);
  for (int walked = 0; walked < kMaxModules && entry && entry != head; ++walked) {
    if (!IsReadable(entry, kEntryBytes)) return nullptr;
    uintptr_t base = *(const uintptr_t*)(entry + kDllBaseOffset);
    ULONG size = *(const ULONG*)(entry + kSizeOfImageOffset);
    if (base && address >= base && address - base < size) {
      USHORT bytes = *(const USHORT*)(entry + kBaseDllNameOffset);
      uintptr_t text = *(const uintptr_t*)(entry + kBaseDllNameOffset + 8);
      size_t length = bytes / sizeof(wchar_t);
      if (name && capacity) {
        if (length >= capacity || !IsReadable(text, bytes)) length = 0;
        for (size_t i = 0; i < length; ++i) name[i] = ((const wchar_t*)text)[i];
        name[length] = L'\0';
      }
      return (HMODULE)base;
    }
    entry = *(const uintptr_t*)entry;
  }
  return nullptr;
}

HMODULE FindLoadedModuleByName(const wchar_t* baseName) {
  uintptr_t loaderData = ReadPointer(ProcessEnvironmentBlock() + kPebLdrOffset);
  if (!loaderData) return nullptr;
  int wanted = lstrlenW(baseName);
  uintptr_t head = loaderData + kLoadOrderListOffset;
  uintptr_t entry = ReadPointer(head);
  for (int walked = 0; walked < kMaxModules && entry && entry != head; ++walked) {
    if (!IsReadable(entry, kEntryBytes)) return nullptr;
    uintptr_t base = *(const uintptr_t*)(entry + kDllBaseOffset);
    USHORT bytes = *(const USHORT*)(entry + kBaseDllNameOffset);
    uintptr_t text = *(const uintptr_t*)(entry + kBaseDllNameOffset + 8);
    // Compared as the loader compares names: ordinal, without regard to case.
    if (base && bytes == wanted * sizeof(wchar_t) && IsReadable(text, bytes) &&
        CompareStringOrdinal((const wchar_t*)text, wanted, baseName, wanted, TRUE) == CSTR_EQUAL)
      return (HMODULE)base;
    entry = *(const uintptr_t*)entry;
  }
  return nullptr;
}

bool StartLoadedModuleWalk(LoadedModuleWalk* walk) {
  uintptr_t loaderData = ReadPointer(ProcessEnvironmentBlock() + kPebLdrOffset);
  walk->head = loaderData ? loaderData + kLoadOrderListOffset : 0;
  walk->entry = walk->head ? ReadPointer(walk->head) : 0;
  walk->walked = 0;
  return walk->entry != 0;
}

bool NextLoadedModule(LoadedModuleWalk* walk, uintptr_t* base, ULONG* size, wchar_t* path,
                      size_t capacity) {
  uintptr_t entry = walk->entry;
  if (!entry || entry == walk->head || walk->walked >= kMaxModules ||
      !IsReadable(entry, kEntryBytes))
    return false;
  *base = *(const uintptr_t*)(entry + kDllBaseOffset);
  *size = *(const ULONG*)(entry + kSizeOfImageOffset);
  USHORT bytes = *(const USHORT*)(entry + kFullDllNameOffset);
  uintptr_t text = *(const uintptr_t*)(entry + kFullDllNameOffset + 8);
  size_t length = bytes / sizeof(wchar_t);
  if (length >= capacity || !IsReadable(text, bytes)) length = 0;
  for (size_t i = 0; i < length; ++i) path[i] = ((const wchar_t*)text)[i];
  path[length] = L'\0';
  walk->entry = *(const uintptr_t*)entry;
  ++walk->walked;
  return true;
}
