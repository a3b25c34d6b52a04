// Holds the import patch of a module whose slots the loader has not bound yet: the module's first
// code (a TLS callback or its entry point) jumps to ours until the loader calls it. Both sides run
// under the loader lock (the load notification that sets it up, the call that completes it): a
// small static table, no heap, nothing waited for but the log's lock.
#include <string.h>

#include "core/core.h"
#include "memoverride/openrage_patch.h"

namespace {
// The entry point's form; a TLS callback takes the same arguments and its result is not used.
typedef BOOL(WINAPI* ModuleStartFn)(HINSTANCE module, DWORD reason, LPVOID reserved);

const int kMaxDeferred = 4; // the loader handles one module at a time; a few spare

struct DeferredPatch {
  void* module; // null: the record is free
  BYTE* start;  // the code that jumps to ModuleStartWithPatch
  BYTE savedStart[kStartJumpSize];
  ImportSlots slots;
};

// Modules whose first code leads to ModuleStartWithPatch. Filled by the load notification, freed
// by that call or by the unload notification of a load that failed before it.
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

// Copies `bytes` over the code at `start`; false when the page cannot be made writable.
bool WriteStartCode(BYTE* start, const BYTE* bytes) {
  DWORD oldProtection = 0;
  if (!VirtualProtect(start, kStartJumpSize, PAGE_EXECUTE_READWRITE, &oldProtection)) return false;
  memcpy(start, bytes, kStartJumpSize);
  VirtualProtect(start, kStartJumpSize, oldProtection, &oldProtection);
  FlushInstructionCache(GetCurrentProcess(), start, kStartJumpSize);
  return true;
}

// The loader's first call of the module's code lands here, imports bound: write the slots, put
// the code back, and run it with the loader's own arguments.
BOOL WINAPI ModuleStartWithPatch(HINSTANCE module, DWORD reason, LPVOID reserved) {
  DeferredPatch* patch = FindDeferred(module);
  // Only a module with a record has the jump here, and the record outlives the jump.
  if (!patch) return TRUE;
  BYTE* start = patch->start;
  WriteImportSlots(patch->slots);
  bool restored = WriteStartCode(start, patch->savedStart);
  patch->module = nullptr;
  if (!restored) {
    // Running the code would come back here for ever; the module fails to load instead.
    LogLine("IAT OpenRAGE: inicio do modulo nao restaurado (VirtualProtect falhou, erro %lu)",
            GetLastError());
    return FALSE;
  }
  return ((ModuleStartFn)(void*)start)(module, reason, reserved);
}
} // namespace

const char* DeferToModuleStart(void* module, BYTE* start, const ImportSlots& slots) {
  DeferredPatch* patch = ClaimDeferred(module);
  if (!patch) return "modulos demais esperando o ponto de entrada";
  // jmp [rip+0] followed by the 8-byte destination.
  BYTE jump[kStartJumpSize] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
  uintptr_t destination = (uintptr_t)ModuleStartWithPatch;
  memcpy(jump + 6, &destination, sizeof destination);
  patch->slots = slots;
  // Already leading here (the same module announced twice): the saved code stays the module's.
  if (patch->start == start && memcmp(start, jump, kStartJumpSize) == 0) return nullptr;
  patch->start = start;
  memcpy(patch->savedStart, start, kStartJumpSize);
  if (!WriteStartCode(start, jump)) {
    patch->module = nullptr;
    return "inicio do modulo nao pode ser alterado";
  }
  return nullptr;
}

void ForgetDeferredPatch(void* module) {
  DeferredPatch* patch = FindDeferred(module);
  if (patch) patch->module = nullptr;
}
