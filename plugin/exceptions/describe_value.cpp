// Naming any 64-bit value met in a faulting thread's registers or memory: module address, static
// or heap object with its MSVC class name, printable text, or plain memory. Runs inside the
// first-chance handler: the values are untrusted, so every byte is probed before it is read.
#include <stdio.h>
#include <string.h>

#include "exceptions/exceptions_internal.h"
#include "inspect/inspect.h"
#include "shared/address_space.h"

namespace {
const DWORD kLocatorSignature = 1; // x64 complete object locators hold image-relative offsets
const size_t kLocatorSize = 24;
const uintptr_t kTypeNameOffset = 16; // the decorated name inside a type descriptor
const int kMaxTypeNameLength = kTypeNameSize - 1;
const int kPrintableCapacity = 160;
const uintptr_t kPageSize = 4096;

uint64_t ReadQword(uintptr_t address) { return *(const uint64_t*)address; }
DWORD ReadDword(uintptr_t address) { return *(const DWORD*)address; }

// Decorated names read ".?AVName@Outer@@": from the fifth character, '@' separates scopes and
// "@@" closes the name. Readability changes only at page boundaries, so those are probed.
int CopyClassName(uintptr_t from, char* name) {
  int copied = 0;
  for (uintptr_t at = from; copied < kMaxTypeNameLength; ++at) {
    if ((at == from || at % kPageSize == 0) && !IsReadable(at, 1)) break;
    char c = *(const char*)at;
    if (c == '\0') break;
    if (c == '@') {
      uintptr_t next = at + 1;
      bool nextReadable = next % kPageSize != 0 || IsReadable(next, 1);
      if (nextReadable && *(const char*)next == '@') break;
      c = ':';
    }
    name[copied++] = c;
  }
  name[copied] = '\0';
  return copied;
}

void Terminate(char* text, int size, int written) {
  if (written < 0 || written >= size) text[size - 1] = '\0';
}
} // namespace

// Wine answers a module query for address 0 with the executable; Windows maps nothing in the
// lowest 64 KiB, so no value there lies inside a module on either.
HMODULE ModuleOfValue(uintptr_t value) {
  return value < kLowestMappableAddress ? nullptr : ModuleContaining(value);
}

bool ReadObjectTypeName(uintptr_t address, char* name, ProbeMemo* memo) {
  name[0] = '\0';
  if (!IsReadableRemembered(memo, address, 8)) return false;
  uintptr_t table = ReadQword(address);
  HMODULE module = ModuleOfValue(table);
  if (!module) return false;
  if (!IsReadable(table - 8, 8)) return false;
  uintptr_t locator = ReadQword(table - 8);
  if (ModuleOfValue(locator) != module) return false;
  if (!IsReadable(locator, kLocatorSize)) return false;
  uintptr_t base = (uintptr_t)module;
  if (ReadDword(locator) != kLocatorSignature || locator - ReadDword(locator + 20) != base)
    return false;
  uintptr_t decorated = base + ReadDword(locator + 12) + kTypeNameOffset;
  if (!IsReadable(decorated, 4) || memcmp((const void*)decorated, ".?A", 3) != 0) return false;
  return CopyClassName(decorated + 4, name) > 0;
}

void DescribeValue(uintptr_t value, char* text, ProbeMemo* memo) {
  text[0] = '\0';
  char typeName[kTypeNameSize];
  int written = 0;
  if (ModuleOfValue(value)) {
    char where[kFrameTextSize];
    if (ReadObjectTypeName(value, typeName, memo)) {
      DescribeAddress(value, where);
      written = _snprintf(text, kValueTextSize, "%s (objeto estatico %s)", where, typeName);
    } else {
      DescribeCodeAddress(value, where);
      written = _snprintf(text, kValueTextSize, "%s", where);
    }
  } else if (!IsReadableRemembered(memo, value, 8)) {
    return;
  } else if (ReadObjectTypeName(value, typeName, memo)) {
    written = _snprintf(text, kValueTextSize, "objeto %s", typeName);
  } else {
    char printable[kPrintableCapacity];
    uintptr_t first = (uintptr_t)ReadQword(value);
    bool cut = false;
    if (ReadPrintableString(value, printable, kPrintableCapacity, memo, &cut)) {
      char shown[kPrintableCapacity]; // at most 96 characters read, room for placeholders
      PrivateLogText(printable, shown, sizeof shown, cut);
      written = _snprintf(text, kValueTextSize, "texto \"%s\"", shown);
    } else if (ModuleOfValue(first)) {
      char where[kFrameTextSize];
      DescribeCodeAddress(first, where);
      written = _snprintf(text, kValueTextSize, "memoria -> [0]=%s", where);
    } else {
      written = _snprintf(text, kValueTextSize, "memoria");
    }
  }
  Terminate(text, kValueTextSize, written);
}
