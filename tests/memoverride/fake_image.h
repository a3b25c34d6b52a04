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
  std::vector<FakeDescriptor> descriptors;
  BYTE* entry = nullptr;       // the entry point's code, when the image has one
  BYTE* tlsCallback = nullptr; // the first TLS callback's code, when the image has one
};

// Initial value of every slot that holds no hint/name entry: recognisable, never a replacement.
const ULONGLONG kUntouchedSlot = 0x5151515151515151ull;
// Bytes of the entry point's and the TLS callback's code: mov rax, <target>; jmp rax; int3 filler.
const size_t kFakeEntrySize = 16;

struct FakeImageOptions {
  // The slots sit on a reserved page that cannot be made writable at all.
  bool slotsUncommitted = false;
  // Each slot still holds its hint/name entry, as on disk before the loader binds the imports.
  bool slotsUnbound = false;
  // Entry point code that jumps to this function (the DllMain form); null: no entry point.
  void* entryTarget = nullptr;
  // A TLS directory whose one callback is code that jumps here; null: no TLS directory.
  void* tlsTarget = nullptr;
  // AddressOfEntryPoint when not 0, e.g. an address in uncommitted memory.
  DWORD entryRva = 0;
  // TimeDateStamp of every descriptor: not 0 marks imports bound in advance.
  DWORD bindStamp = 0;
};

// Slots sit on a read-only page, as a loaded image leaves its import address table.
FakeImage BuildFakeImage(const std::vector<FakeDescriptor>& descriptors,
                         const FakeImageOptions& options = FakeImageOptions());
// What the loader does after mapping: every slot imported by name gets the address the named
// module exports under that name.
void BindFakeImage(const FakeImage& image);
// AddressOfEntryPoint as the image declares it.
DWORD FakeEntryRva(const FakeImage& image);
// An image whose import directory entry is empty.
FakeImage BuildFakeImageWithoutImports();
void FreeFakeImage(FakeImage* image);
