// Points OpenRAGE.asi's KERNEL32 import slots for the memory-size queries at our replacements as
// the module loads: at once when the loader has bound them, else from its first code. Runs on the
// loading thread under the loader lock: it reads the new module's headers (probed, bounded by its
// image size), changes page protection and writes slots; it loads nothing and waits for nothing
// but the log's lock.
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
  DWORD size;              // SizeOfImage: no table of the image lies beyond it
  DWORD entryRva;          // AddressOfEntryPoint; 0: none
  DWORD importRva;         // the import directory; 0: none
  DWORD tlsRva;            // the TLS directory; 0: none
  ULONGLONG preferredBase; // ImageBase: addresses in an image not yet moved count from it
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
bool OpenImage(const void* module, ImageView* image) {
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
  image->entryRva = nt->OptionalHeader.AddressOfEntryPoint;
  image->importRva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  image->tlsRva = nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_TLS
                      ? nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS].VirtualAddress
                      : 0;
  image->preferredBase = nt->OptionalHeader.ImageBase;
  return true;
}

// The RVA of an address the image holds (TLS tables hold addresses), or 0.
DWORD ImageRva(const ImageView& image, ULONGLONG address) {
  ULONGLONG base = (ULONGLONG)(ULONG_PTR)image.base;
  if (address >= base && address - base < image.size) return (DWORD)(address - base);
  if (address >= image.preferredBase && address - image.preferredBase < image.size)
    return (DWORD)(address - image.preferredBase);
  return 0;
}

// The code of the image's first TLS callback, or null when it lists none inside itself.
const BYTE* FirstTlsCallback(const ImageView& image) {
  const IMAGE_TLS_DIRECTORY64* tls =
      (const IMAGE_TLS_DIRECTORY64*)ImageBytes(image, image.tlsRva, sizeof(IMAGE_TLS_DIRECTORY64));
  if (!tls) return nullptr;
  const ULONGLONG* callbacks = (const ULONGLONG*)ImageBytes(
      image, ImageRva(image, tls->AddressOfCallBacks), sizeof(ULONGLONG));
  if (!callbacks || *callbacks == 0) return nullptr;
  return ImageBytes(image, ImageRva(image, *callbacks), kStartJumpSize);
}

// Stores `replacement` in one slot with a single aligned 8-byte write, so a thread calling
// through it meanwhile reaches either the old function or the new one.
void WriteSlot(const ImportSlot& import) {
  DWORD oldProtection = 0;
  if (!VirtualProtect(import.slot, sizeof *import.slot, PAGE_READWRITE, &oldProtection)) {
    LogLine("IAT OpenRAGE: %s nao trocado (VirtualProtect falhou, erro %lu)", import.functionName,
            GetLastError());
    return;
  }
  ULONGLONG replacement = (ULONGLONG)(ULONG_PTR)import.replacement;
  *(volatile ULONGLONG*)import.slot = replacement;
  VirtualProtect(import.slot, sizeof *import.slot, oldProtection, &oldProtection);
  if (*(volatile ULONGLONG*)import.slot == replacement)
    LogLine("IAT OpenRAGE: %s trocado", import.functionName);
  else
    LogLine("IAT OpenRAGE: %s nao trocado (a entrada nao ficou com o valor novo)",
            import.functionName);
}

// Collects the slots of one KERNEL32 descriptor imported by `functionName`.
void FindDescriptorSlots(const ImageView& image, const IMAGE_IMPORT_DESCRIPTOR& descriptor,
                         const char* functionName, void* replacement, ImportSlots* found) {
  DWORD lookupRva =
      descriptor.OriginalFirstThunk ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
  DWORD slotRva = descriptor.FirstThunk;
  if (slotRva == 0) return;
  // Each entry lies inside the image, so the walk ends by the image's end at the latest.
  for (DWORD index = 0; found->count < kMaxImportSlots; ++index) {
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
    ULONGLONG* address = (ULONGLONG*)(image.base + slot);
    // A slot still equal to its lookup entry has not been bound: it holds the name's RVA.
    bool unbound = IsReadable((uintptr_t)address, sizeof *address) && *address == *entry;
    if (unbound || descriptor.TimeDateStamp != 0) found->loaderMayRewrite = true;
    found->slot[found->count++] = {address, functionName, replacement};
  }
}

void FindKernel32Slots(const ImageView& image, const char* functionName, void* replacement,
                       ImportSlots* found) {
  if (image.importRva == 0) return;
  for (DWORD at = image.importRva;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const IMAGE_IMPORT_DESCRIPTOR* descriptor =
        (const IMAGE_IMPORT_DESCRIPTOR*)ImageBytes(image, at, sizeof(IMAGE_IMPORT_DESCRIPTOR));
    if (!descriptor || descriptor->Name == 0) return;
    if (ImageNameIs(image, descriptor->Name, "KERNEL32.dll", true))
      FindDescriptorSlots(image, *descriptor, functionName, replacement, found);
  }
}

// Hands the slots to the module's first code the loader runs, imports bound: its first TLS
// callback, else its entry point. Otherwise says for each slot why the loader's value stays.
void PatchFromModuleStart(const ImageView& image, const ImportSlots& slots) {
  LogLine("IAT OpenRAGE: importacoes ainda nao ligadas; a troca fica para o inicio do modulo");
  BYTE* start = (BYTE*)FirstTlsCallback(image);
  if (!start) start = (BYTE*)ImageBytes(image, image.entryRva, kStartJumpSize);
  const char* refusal = start                 ? DeferToModuleStart((void*)image.base, start, slots)
                        : image.entryRva == 0 ? "o modulo nao tem ponto de entrada"
                                              : "ponto de entrada ilegivel";
  if (!refusal) return;
  for (int i = 0; i < slots.count; ++i)
    LogLine("IAT OpenRAGE: %s nao trocado (%s)", slots.slot[i].functionName, refusal);
}

bool IsOpenRage(PCUNICODE_STRING name) {
  return name && name->Buffer && name->Length == kOpenRageNameUnits * sizeof(WCHAR) &&
         _wcsnicmp(name->Buffer, kOpenRageName, kOpenRageNameUnits) == 0;
}
} // namespace

void WriteImportSlots(const ImportSlots& slots) {
  for (int i = 0; i < slots.count; ++i) WriteSlot(slots.slot[i]);
}

void PatchKernel32Import(void* module, const char* functionName, void* replacement) {
  ImageView image;
  if (!module || !OpenImage(module, &image)) return;
  ImportSlots slots = {};
  FindKernel32Slots(image, functionName, replacement, &slots);
  WriteImportSlots(slots);
}

// Wine sends the load notification once it has bound the new module's imports: the slots are
// written at once and stay. Windows documents the notification as coming before dynamic linking:
// the slots still hold their name entries, the loader would overwrite anything stored now, so
// they are written when the loader first calls the module's code (a TLS callback or the entry
// point), after binding and before anything else of the module runs.
VOID CALLBACK OnDllNotification(ULONG reason, const LdrDllNotificationData* data, PVOID) {
  if (!data || !data->Loaded.DllBase || !IsOpenRage(data->Loaded.BaseDllName)) return;
  if (reason == kLdrDllNotificationReasonUnloaded) ForgetDeferredPatch(data->Loaded.DllBase);
  if (reason != kLdrDllNotificationReasonLoaded) return;

  LogLine("OpenRAGE.asi carregando: troca da RAM informada para heap 3840 MB");
  ImageView image;
  if (!OpenImage(data->Loaded.DllBase, &image)) return;
  ImportSlots slots = {};
  FindKernel32Slots(image, "GlobalMemoryStatusEx", (void*)ReportedMemoryStatusEx, &slots);
  FindKernel32Slots(image, "GetPhysicallyInstalledSystemMemory", (void*)ReportedInstalledMemory,
                    &slots);
  if (slots.loaderMayRewrite) PatchFromModuleStart(image, slots);
  else WriteImportSlots(slots);
}
