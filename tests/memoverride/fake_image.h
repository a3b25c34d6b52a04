// A PE32+ image laid out by hand in reserved memory, with only headers and an import table:
// enough for the import patch to walk, with every slot's address known to the test.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct FakeImport {
  std::string name; // empty: imported by `ordinal`
  WORD ordinal;
};

struct FakeDescriptor {
  std::string dll;
  std::vector<FakeImport> imports;
  bool lookupTable; // false: OriginalFirstThunk 0, the slots hold the hint/name entries
};

struct FakeImage {
  BYTE* base = nullptr;
  std::vector<std::vector<ULONGLONG*>> slots; // [descriptor][import]
};

// Initial value of every slot that holds no hint/name entry: recognisable, never a replacement.
const ULONGLONG kUntouchedSlot = 0x5151515151515151ull;

// Slots sit on a read-only page, as a loaded image leaves its import address table; with
// `slotsUncommitted` they sit on a reserved page that cannot be made writable at all.
FakeImage BuildFakeImage(const std::vector<FakeDescriptor>& descriptors,
                         bool slotsUncommitted = false);
// An image whose import directory entry is empty.
FakeImage BuildFakeImageWithoutImports();
void FreeFakeImage(FakeImage* image);
