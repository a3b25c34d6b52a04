// Holds the import patch of a module whose slots the loader has not bound yet: the module's entry
// point jumps to ours until the loader calls it. Both sides run under the loader lock (the load
// notification that sets it up, the entry point call that completes it): a small static table,
// no heap, nothing waited for but the log's lock.
#include <string.h>

#include "core/core.h"
#include "memoverride/openrage_patch.h"

namespace {
typedef BOOL(WINAPI* EntryPointFn)(HINSTANCE module, DWORD reason, LPVOID reserved);

const int kMaxDeferred = 4; // the loader handles one module at a time; a few spare

struct DeferredPatch {
  void* module; // null: the record is free
  BYTE* entry;
  BYTE savedEntry[kEntryJumpSize];
  ImportSlots slots;
};

// Modules whose entry point leads to EntryPointWithPatch. Filled by the load notification, freed
// by the entry point call or by the unload notification of a load that failed before it.
DeferredPatch deferredPatches[kMaxDeferred];

DeferredPatch* FindDeferred(void* module) {
  for (DeferredPatch& patch : deferredPatches)
    if (patch.module == module) return &patch;
  return nullptr;
}

// A module loaded again at the same place replaces its forgotten record.
DeferredPatch* ClaimDeferred(void* module) {
  DeferredPatch* patch = FindDeferred(module);
  if (patch) return patch;
  for (DeferredPatch& free : deferredPatches)
    if (InterlockedCompareExchangePointer(&free.module, module, nullptr) == nullptr) return &free;
  return nullptr;
}

// Copies `bytes` over the code at `entry`; false when the page cannot be made writable.
bool WriteEntryCode(BYTE* entry, const BYTE* bytes) {
  DWORD oldProtection = 0;
  if (!VirtualProtect(entry, kEntryJumpSize, PAGE_EXECUTE_READWRITE, &oldProtection)) return false;
  memcpy(entry, bytes, kEntryJumpSize);
  VirtualProtect(entry, kEntryJumpSize, oldProtection, &oldProtection);
  FlushInstructionCache(GetCurrentProcess(), entry, kEntryJumpSize);
  return true;
}

// The loader's call of the module's entry point lands here, imports bound: write the slots, put
// the entry code back, and run it with the loader's own arguments.
BOOL WINAPI EntryPointWithPatch(HINSTANCE module, DWORD reason, LPVOID reserved) {
  DeferredPatch* patch = FindDeferred(module);
  // Only a module with a record has the jump here, and the record outlives the jump.
  if (!patch) return TRUE;
  BYTE* entry = patch->entry;
  WriteImportSlots(patch->slots);
  bool restored = WriteEntryCode(entry, patch->savedEntry);
  patch->module = nullptr;
  if (!restored) {
    // Running the entry would come back here for ever; the module fails to load instead.
    LogLine("IAT OpenRAGE: ponto de entrada nao restaurado (VirtualProtect falhou, erro %lu)",
            GetLastError());
    return FALSE;
  }
  return ((EntryPointFn)(void*)entry)(module, reason, reserved);
}
} // namespace

const char* DeferToEntryPoint(void* module, BYTE* entry, const ImportSlots& slots) {
  DeferredPatch* patch = ClaimDeferred(module);
  if (!patch) return "modulos demais esperando o ponto de entrada";
  // jmp [rip+0] followed by the 8-byte destination.
  BYTE jump[kEntryJumpSize] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
  uintptr_t destination = (uintptr_t)EntryPointWithPatch;
  memcpy(jump + 6, &destination, sizeof destination);
  patch->slots = slots;
  // Already leading here (the same module announced twice): the saved code stays the module's.
  if (patch->entry == entry && memcmp(entry, jump, kEntryJumpSize) == 0) return nullptr;
  patch->entry = entry;
  memcpy(patch->savedEntry, entry, kEntryJumpSize);
  if (!WriteEntryCode(entry, jump)) {
    patch->module = nullptr;
    return "ponto de entrada nao pode ser alterado";
  }
  return nullptr;
}

void ForgetDeferredPatch(void* module) {
  DeferredPatch* patch = FindDeferred(module);
  if (patch) patch->module = nullptr;
}
