// Builds the hand-made PE32+ images of fake_image.h.
#include "fake_image.h"

#include <string.h>

namespace {
// The whole range is reserved but only the first kCommittedSize bytes are committed. An RVA such
// as 0x8000 therefore lies inside SizeOfImage and still faults when touched.
const DWORD kImageSize = 0x10000;
const DWORD kCommittedSize = 0x4000;
const DWORD kNtHeadersRva = 0x80;
// The regions follow each other without bounds checks: descriptors have 0x400 bytes up to the
// strings, and strings have 0x100 bytes up to the TLS directory. A test's imports have to fit.
const DWORD kDescriptorsRva = 0x200;
const DWORD kStringsRva = 0x600;
const DWORD kLookupRva = 0x1000;
// The slots have a page to themselves, so they can be made read-only without affecting the headers
// or the lookup tables.
const DWORD kSlotsRva = 0x2000;
const DWORD kCodeRva = 0x3000;
const DWORD kTlsCodeRva = 0x3020;
const DWORD kTlsDirectoryRva = 0x700;
const DWORD kTlsCallbacksRva = 0x780;
const DWORD kUncommittedSlotsRva = 0x8000;

IMAGE_NT_HEADERS64* NtHeaders(BYTE* base) { return (IMAGE_NT_HEADERS64*)(base + kNtHeadersRva); }

// Fresh pages are zero, and the builders rely on it: header fields not set here read as 0. An
// importRva of 0 gives an image whose import directory is empty in both address and size.
BYTE* ReserveImage(DWORD importRva) {
  BYTE* base = (BYTE*)VirtualAlloc(nullptr, kImageSize, MEM_RESERVE, PAGE_NOACCESS);
  VirtualAlloc(base, kCommittedSize, MEM_COMMIT, PAGE_READWRITE);
  IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
  dos->e_magic = IMAGE_DOS_SIGNATURE;
  dos->e_lfanew = kNtHeadersRva;
  IMAGE_NT_HEADERS64* nt = (IMAGE_NT_HEADERS64*)(base + kNtHeadersRva);
  nt->Signature = IMAGE_NT_SIGNATURE;
  nt->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
  nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  nt->OptionalHeader.SizeOfImage = kImageSize;
  nt->OptionalHeader.SizeOfHeaders = 0x200;
  nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress = importRva;
  nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].Size =
      importRva ? kStringsRva - kDescriptorsRva : 0;
  return base;
}

// Returns the RVA of the copied text and moves the cursor past its null to the next even address.
// Five characters at 0x600 fill 0x600 to 0x605, and the next string starts at (0x600 + 5 + 2) & ~1
// = 0x606.
DWORD AddString(BYTE* base, DWORD* next, const std::string& text) {
  DWORD at = *next;
  memcpy(base + at, text.c_str(), text.size() + 1);
  *next = (at + (DWORD)text.size() + 2) & ~1u;
  return at;
}

// mov rax, <target>; jmp rax; then int3 up to kFakeEntrySize, on an executable page.
BYTE* WriteJumpCode(BYTE* base, DWORD rva, void* target) {
  BYTE* code = base + rva;
  DWORD oldProtection = 0;
  // Protection changes whole pages, and the entry stub and the TLS stub share one. Writing the
  // second makes the first non-executable until the last VirtualProtect call.
  VirtualProtect(code, kFakeEntrySize, PAGE_READWRITE, &oldProtection);
  memset(code, 0xCC, kFakeEntrySize);
  code[0] = 0x48;
  code[1] = 0xB8;
  memcpy(code + 2, &target, sizeof target);
  code[10] = 0xFF;
  code[11] = 0xE0;
  VirtualProtect(code, kFakeEntrySize, PAGE_EXECUTE_READ, &oldProtection);
  return code;
}

// A TLS directory whose callback list names one callback, as the linker leaves it: addresses.
void WriteTlsDirectory(BYTE* base, BYTE* callback) {
  IMAGE_TLS_DIRECTORY64* tls = (IMAGE_TLS_DIRECTORY64*)(base + kTlsDirectoryRva);
  ULONGLONG* callbacks = (ULONGLONG*)(base + kTlsCallbacksRva);
  callbacks[0] = (ULONGLONG)(ULONG_PTR)callback;
  callbacks[1] = 0;
  tls->AddressOfCallBacks = (ULONGLONG)(ULONG_PTR)callbacks;
  IMAGE_DATA_DIRECTORY* entry =
      &NtHeaders(base)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  // The directory entry takes an RVA, unlike the callback fields above, which hold full addresses.
  entry->VirtualAddress = kTlsDirectoryRva;
  entry->Size = sizeof *tls;
}

// Unlocks the slot's page, writes, and puts back the protection found before. The slot must be in
// committed memory.
void StoreReadOnly(ULONGLONG* slot, ULONGLONG value) {
  DWORD oldProtection = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &oldProtection);
  *slot = value;
  VirtualProtect(slot, sizeof *slot, oldProtection, &oldProtection);
}
} // namespace

FakeImage BuildFakeImage(const std::vector<FakeDescriptor>& descriptors,
                         const FakeImageOptions& options) {
  bool slotsUncommitted = options.slotsUncommitted;
  FakeImage image;
  image.descriptors = descriptors;
  image.base = ReserveImage(kDescriptorsRva);
  BYTE* base = image.base;
  DWORD slotsRva = slotsUncommitted ? kUncommittedSlotsRva : kSlotsRva;
  // These cursors run on across all descriptors, so each descriptor's lookup entries and slots
  // start right after the previous one's zero terminator.
  DWORD nextString = kStringsRva, nextLookup = kLookupRva, nextSlot = slotsRva;
  IMAGE_IMPORT_DESCRIPTOR* descriptor = (IMAGE_IMPORT_DESCRIPTOR*)(base + kDescriptorsRva);
  for (const FakeDescriptor& wanted : descriptors) {
    descriptor->Name = AddString(base, &nextString, wanted.dll);
    descriptor->OriginalFirstThunk = wanted.lookupTable ? nextLookup : 0;
    descriptor->FirstThunk = nextSlot;
    descriptor->TimeDateStamp = options.bindStamp;
    std::vector<ULONGLONG*> slots;
    for (size_t i = 0; i <= wanted.imports.size(); ++i) { // one more: the zero terminator
      ULONGLONG entry = 0;
      if (i < wanted.imports.size()) {
        const FakeImport& import = wanted.imports[i];
        if (import.name.empty()) {
          entry = IMAGE_ORDINAL_FLAG64 | import.ordinal;
        } else {
          // The two leading bytes fill the hint field of an import-by-name record; the name itself
          // starts two bytes after the RVA stored in the entry.
          DWORD hint = AddString(base, &nextString, std::string("\x01\x02") + import.name);
          entry = hint;
        }
      }
      ULONGLONG* slot = (ULONGLONG*)(base + nextSlot);
      if (wanted.lookupTable) {
        *(ULONGLONG*)(base + nextLookup) = entry;
        // Beside a lookup table the slot gets kUntouchedSlot, or the same entry as the table when
        // slotsUnbound is set. The terminator stays 0 either way. Without a lookup table the slot
        // itself has to carry the entry.
        if (!slotsUncommitted) *slot = entry && !options.slotsUnbound ? kUntouchedSlot : entry;
      } else if (!slotsUncommitted) {
        *slot = entry;
      }
      // The terminator is left out, so slots[d][i] belongs to imports[i] of descriptor d.
      if (i < wanted.imports.size()) slots.push_back(slot);
      nextLookup += sizeof(ULONGLONG);
      nextSlot += sizeof(ULONGLONG);
    }
    image.slots.push_back(slots);
    // The descriptor after the last one is never written; its zero bytes end the table.
    ++descriptor;
  }
  if (options.entryTarget) image.entry = WriteJumpCode(base, kCodeRva, options.entryTarget);
  if (options.tlsTarget) {
    image.tlsCallback = WriteJumpCode(base, kTlsCodeRva, options.tlsTarget);
    WriteTlsDirectory(base, image.tlsCallback);
  }
  // An explicit entryRva wins over the stub, even when a stub was written; with neither, the image
  // has no entry point.
  NtHeaders(base)->OptionalHeader.AddressOfEntryPoint = options.entryRva      ? options.entryRva
                                                        : options.entryTarget ? kCodeRva
                                                                              : 0;
  DWORD oldProtection = 0;
  // Comes last because the loop above writes the slots directly; from here on a plain write to one
  // faults.
  VirtualProtect(base + kSlotsRva, 0x1000, PAGE_READONLY, &oldProtection);
  return image;
}

// Fills the named slots as a loader would, but only from modules already in the process. A module
// or export that is not found leaves kUntouchedSlot, and imports by ordinal keep what the build
// stored.
void BindFakeImage(const FakeImage& image) {
  for (size_t d = 0; d < image.descriptors.size(); ++d) {
    HMODULE module = GetModuleHandleA(image.descriptors[d].dll.c_str());
    const std::vector<FakeImport>& imports = image.descriptors[d].imports;
    for (size_t i = 0; i < imports.size(); ++i) {
      if (imports[i].name.empty()) continue;
      FARPROC function = module ? GetProcAddress(module, imports[i].name.c_str()) : nullptr;
      StoreReadOnly(image.slots[d][i], function ? (ULONGLONG)(ULONG_PTR)function : kUntouchedSlot);
    }
  }
}

DWORD FakeEntryRva(const FakeImage& image) {
  return NtHeaders(image.base)->OptionalHeader.AddressOfEntryPoint;
}

FakeImage BuildFakeImageWithoutImports() {
  FakeImage image;
  image.base = ReserveImage(0);
  return image;
}

// Forgetting the base makes a second call do nothing, and the slot pointers are dropped because
// they point into the released memory.
void FreeFakeImage(FakeImage* image) {
  if (image->base) VirtualFree(image->base, 0, MEM_RELEASE);
  image->base = nullptr;
  image->slots.clear();
}
