// Points OpenRAGE.asi's KERNEL32 import slots for the memory-size queries at our replacements as
// the module loads. Runs on the loading thread under the loader lock: it reads the new module's
// headers (probed, bounded by its image size), changes page protection and writes slots; it
// loads nothing and waits for nothing but the log's lock.
#include <string.h>
#include <wchar.h>

#include "core/core.h"
#include "inspect/inspect.h"
#include "memoverride/memoverride.h"
#include "memoverride/openrage_patch.h"

namespace {
const wchar_t kOpenRageName[] = L"OpenRAGE.asi";
const USHORT kOpenRageNameUnits = 12;
const ULONGLONG kOrdinalFlag = 1ull << 63;

// The mapped image being walked; every read goes through ImageBytes.
struct ImageView {
  const BYTE* base;
  DWORD size; // SizeOfImage: no table of the image lies beyond it
};

// Start of `length` readable bytes at `rva` inside the image, or null.
const BYTE* ImageBytes(const ImageView& image, DWORD rva, DWORD length) {
  if (rva == 0 || rva >= image.size || length > image.size - rva) return nullptr;
  const BYTE* bytes = image.base + rva;
  return IsReadable((uintptr_t)bytes, length) ? bytes : nullptr;
}

// True when the zero-terminated name at `rva` is `expected`; reads at most its length plus one.
bool ImageNameIs(const ImageView& image, DWORD rva, const char* expected, bool ignoreCase) {
  DWORD length = (DWORD)strlen(expected) + 1;
  const char* name = (const char*)ImageBytes(image, rva, length);
  if (!name) return false;
  return ignoreCase ? _strnicmp(name, expected, length) == 0 : strncmp(name, expected, length) == 0;
}

// Reads the headers of a mapped PE32+ image; false when they are not there or not PE32+.
bool OpenImage(const void* module, ImageView* image, DWORD* importRva) {
  const BYTE* base = (const BYTE*)module;
  if (!IsReadable((uintptr_t)base, sizeof(IMAGE_DOS_HEADER))) return false;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return false;
  const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(base + dos->e_lfanew);
  if (!IsReadable((uintptr_t)nt, sizeof(IMAGE_NT_HEADERS64))) return false;
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
    return false;
  image->base = base;
  image->size = nt->OptionalHeader.SizeOfImage;
  *importRva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  return true;
}

// Stores `replacement` in one slot with a single aligned 8-byte write, so a thread calling
// through it meanwhile reaches either the old function or the new one.
void WriteSlot(ULONGLONG* slot, const char* functionName, void* replacement) {
  DWORD oldProtection = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &oldProtection)) {
    LogLine("IAT OpenRAGE: %s nao trocado (VirtualProtect falhou, erro %lu)", functionName,
            GetLastError());
    return;
  }
  *(volatile ULONGLONG*)slot = (ULONGLONG)(ULONG_PTR)replacement;
  VirtualProtect(slot, sizeof *slot, oldProtection, &oldProtection);
  LogLine("IAT OpenRAGE: %s trocado", functionName);
}

// Walks one KERNEL32 descriptor's lookup entries, patching every slot imported by that name.
void PatchDescriptor(const ImageView& image, const IMAGE_IMPORT_DESCRIPTOR& descriptor,
                     const char* functionName, void* replacement) {
  DWORD lookupRva = descriptor.OriginalFirstThunk ? descriptor.OriginalFirstThunk
                                                  : descriptor.FirstThunk;
  DWORD slotRva = descriptor.FirstThunk;
  if (slotRva == 0) return;
  // Each entry lies inside the image, so the walk ends by the image's end at the latest.
  for (DWORD index = 0;; ++index) {
    DWORD offset = index * (DWORD)sizeof(ULONGLONG);
    const ULONGLONG* entry =
        (const ULONGLONG*)ImageBytes(image, lookupRva + offset, sizeof(ULONGLONG));
    if (!entry || *entry == 0) return;
    if (*entry & kOrdinalFlag) continue;
    if (*entry > MAXDWORD) continue; // not an RVA: no name to compare
    // IMAGE_IMPORT_BY_NAME: a 2-byte hint, then the name.
    if (!ImageNameIs(image, (DWORD)*entry + 2, functionName, false)) continue;
    DWORD slot = slotRva + offset;
    if (slot >= image.size || image.size - slot < sizeof(ULONGLONG)) return;
    WriteSlot((ULONGLONG*)(image.base + slot), functionName, replacement);
  }
}
} // namespace

void PatchKernel32Import(void* module, const char* functionName, void* replacement) {
  ImageView image;
  DWORD importRva = 0;
  if (!module || !OpenImage(module, &image, &importRva) || importRva == 0) return;
  for (DWORD at = importRva;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const IMAGE_IMPORT_DESCRIPTOR* descriptor =
        (const IMAGE_IMPORT_DESCRIPTOR*)ImageBytes(image, at, sizeof(IMAGE_IMPORT_DESCRIPTOR));
    if (!descriptor || descriptor->Name == 0) return;
    if (ImageNameIs(image, descriptor->Name, "KERNEL32.dll", true))
      PatchDescriptor(image, *descriptor, functionName, replacement);
  }
}

// The loader sends the load notification once it has filled the new module's import slots and
// before the module's entry point runs: what we store stays, and OpenRAGE.asi's own start-up
// already calls the replacements. Wine keeps that order too.
VOID CALLBACK OnDllNotification(ULONG reason, const LdrDllNotificationData* data, PVOID) {
  if (reason != kLdrDllNotificationReasonLoaded || !data || !data->Loaded.DllBase) return;
  PCUNICODE_STRING name = data->Loaded.BaseDllName;
  if (!name || !name->Buffer) return;
  if (name->Length != kOpenRageNameUnits * sizeof(WCHAR)) return;
  if (_wcsnicmp(name->Buffer, kOpenRageName, kOpenRageNameUnits) != 0) return;

  LogLine("OpenRAGE.asi carregando: troca da RAM informada para heap 3840 MB");
  PatchKernel32Import(data->Loaded.DllBase, "GlobalMemoryStatusEx", (void*)ReportedMemoryStatusEx);
  PatchKernel32Import(data->Loaded.DllBase, "GetPhysicallyInstalledSystemMemory",
                      (void*)ReportedInstalledMemory);
}
