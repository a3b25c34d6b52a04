// The x86-64 inline-hook engine: measures a function's prologue, copies it into a trampoline and
// patches a jump to the replacement over the function's first bytes. Called by the process-end
// hooks from the supervisor thread, once per hooked function; hooks are never removed.
#include "hooks/hook_engine.h"

#include <string.h>

#include "core/core.h"
#include "inspect/inspect.h"
#include "shared/address_space.h"

namespace {
const SIZE_T kLongTrampolineBlock = 64;
const unsigned kMaxLongMove = kLongTrampolineBlock - kAbsoluteJumpSize; // 50
const unsigned kMaxShortMove = 15;
const SIZE_T kRelaySize = 4096;
const SIZE_T kRelayFlushBytes = 64;
const unsigned kProbeWindow = 8; // longest known instruction is 8 bytes; the log shows 6

// Length of the known prologue instruction starting with these bytes, or 0. None of the known
// forms is relative to the instruction pointer or branches, so each runs anywhere unchanged.
unsigned InstructionLength(const uint8_t* b) {
  // ModRM with mod 01 and r/m 100, then a SIB of 24: [rsp + 8-bit displacement].
  bool stackSlot = (b[2] & 0xC7) == 0x44 && b[3] == 0x24;
  if (b[0] >= 0x50 && b[0] <= 0x57) return 1;                                   // push
  if ((b[0] == 0x40 || b[0] == 0x41) && b[1] >= 0x50 && b[1] <= 0x57) return 2; // push r
  if ((b[0] == 0x48 || b[0] == 0x4C) && b[1] == 0x89 && stackSlot) return 5;    // mov [rsp+d8]
  if (b[0] == 0x48 && b[1] == 0x83 && b[2] == 0xEC) return 4;                   // sub rsp, i8
  if (b[0] == 0x48 && b[1] == 0x81 && b[2] == 0xEC) return 7;                   // sub rsp, i32
  if ((b[0] == 0x48 || b[0] == 0x4C) && b[1] == 0x8B && b[2] >= 0xC0) return 3; // mov r64, r64
  if ((b[0] == 0x8B || b[0] == 0x33) && b[1] >= 0xC0) return 2;                 // mov/xor r32
  if (b[0] == 0x45 && b[1] == 0x33 && b[2] >= 0xC0) return 3;                   // xor r8d..
  // lea rsp, [rsp + displacement], the hot-patch filler some system functions open with:
  // ModRM 64 (8-bit displacement) or A4 (32-bit), then a SIB of 24.
  if (b[0] == 0x48 && b[1] == 0x8D && b[2] == 0x64 && b[3] == 0x24) return 5; // lea rsp d8
  if (b[0] == 0x48 && b[1] == 0x8D && b[2] == 0xA4 && b[3] == 0x24) return 8; // lea rsp d32
  return 0;
}

// Copies the bytes at `code` into `window`; a byte that cannot be read stays 0 (never known).
void ReadCodeWindow(const uint8_t* code, uint8_t* window) {
  memset(window, 0, kProbeWindow);
  if (IsReadable((uintptr_t)code, kProbeWindow)) {
    memcpy(window, code, kProbeWindow);
    return;
  }
  for (unsigned i = 0; i < kProbeWindow; ++i)
    if (IsReadable((uintptr_t)(code + i), 1)) window[i] = code[i];
}

void WriteAbsoluteJump(uint8_t* at, const void* destination) {
  static const uint8_t kJumpThroughNextQword[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
  uintptr_t address = (uintptr_t)destination;
  memcpy(at, kJumpThroughNextQword, sizeof kJumpThroughNextQword);
  memcpy(at + sizeof kJumpThroughNextQword, &address, sizeof address);
}

// Other threads keep running while the patch goes in. A thread that enters the target meanwhile
// spins on a two-byte jump to itself, put in first with one store, until the patch's own first
// two bytes replace it, so it never runs a half-written instruction. The trick needs both bytes
// inside one cache line; at the last byte of a line the patch is simply copied.
void WritePatch(uint8_t* target, const uint8_t* patch, unsigned size) {
  if (((uintptr_t)target & 63) == 63) {
    memcpy(target, patch, size);
    return;
  }
  volatile uint16_t* head = (volatile uint16_t*)target;
  *head = 0xFEEB; // EB FE: jmp $
  FlushInstructionCache(GetCurrentProcess(), target, 2);
  memcpy(target + 2, patch + 2, size - 2);
  FlushInstructionCache(GetCurrentProcess(), target, size);
  uint16_t first;
  memcpy(&first, patch, sizeof first);
  *head = first;
}

uintptr_t RoundUp(uintptr_t value, uintptr_t granularity) {
  return (value + granularity - 1) / granularity * granularity;
}

// The first free, granularity-aligned 4096 bytes at or above `low` and below `high`, committed
// as executable memory; null when the window holds none or the address space cannot be walked.
uint8_t* AllocateRelay(uintptr_t low, uintptr_t high, uintptr_t granularity) {
  uintptr_t address = low;
  while (address < high) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery((void*)address, &region, sizeof region) == 0) return nullptr;
    uintptr_t regionEnd = (uintptr_t)region.BaseAddress + region.RegionSize;
    if (region.State == MEM_FREE) {
      uintptr_t candidate = RoundUp((uintptr_t)region.BaseAddress, granularity);
      if (candidate < high && candidate < regionEnd && regionEnd - candidate >= kRelaySize) {
        void* relay = VirtualAlloc((void*)candidate, kRelaySize, MEM_COMMIT | MEM_RESERVE,
                                   PAGE_EXECUTE_READWRITE);
        if (relay) return (uint8_t*)relay;
      }
    }
    if (regionEnd <= address) return nullptr;
    address = regionEnd;
  }
  return nullptr;
}
} // namespace

unsigned MeasurePrologue(const void* code, const char* name, unsigned wanted, bool quiet) {
  const uint8_t* start = (const uint8_t*)code;
  unsigned offset = 0;
  do {
    uint8_t window[kProbeWindow];
    ReadCodeWindow(start + offset, window);
    unsigned length = InstructionLength(window);
    if (length == 0) {
      if (!quiet)
        LogLine("gancho %s: prologo nao reconhecido no byte %u (%02X %02X %02X %02X %02X %02X)",
                name, offset, window[0], window[1], window[2], window[3], window[4], window[5]);
      return 0;
    }
    offset += length;
  } while (offset < wanted);
  return offset;
}

uintptr_t RelaySearchStart(uintptr_t target, uintptr_t granularity) {
  return RoundUp(target > kRelayReach ? target - kRelayReach : kLowestMappableAddress, granularity);
}

void* HookLong(void* target, void* replacement, unsigned n, void** slot) {
  // Beyond 50 bytes the copy and its jump back would not fit the 64-byte trampoline block.
  if (!target || n < kAbsoluteJumpSize || n > kMaxLongMove || !IsReadable((uintptr_t)target, n))
    return nullptr;
  uint8_t* code = (uint8_t*)target;
  uint8_t* trampoline = (uint8_t*)VirtualAlloc(nullptr, kLongTrampolineBlock,
                                               MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  if (!trampoline) return nullptr;
  memcpy(trampoline, code, n);
  WriteAbsoluteJump(trampoline + n, code + n);

  DWORD oldProtection = 0;
  if (!VirtualProtect(code, kAbsoluteJumpSize, PAGE_EXECUTE_READWRITE, &oldProtection)) {
    VirtualFree(trampoline, 0, MEM_RELEASE);
    return nullptr;
  }
  FlushInstructionCache(GetCurrentProcess(), trampoline, kLongTrampolineBlock);
  // The slot is filled before the jump exists, so a replacement never finds it empty.
  InterlockedExchangePointer(slot, trampoline);

  uint8_t patch[kAbsoluteJumpSize];
  WriteAbsoluteJump(patch, replacement);
  WritePatch(code, patch, kAbsoluteJumpSize);
  VirtualProtect(code, kAbsoluteJumpSize, oldProtection, &oldProtection);
  FlushInstructionCache(GetCurrentProcess(), code, kAbsoluteJumpSize);
  return trampoline;
}

void HookShort(void* target, void* replacement, unsigned n, void** slot) {
  if (!target || n < kRelativeJumpSize || n > kMaxShortMove || !IsReadable((uintptr_t)target, n))
    return;
  uint8_t* code = (uint8_t*)target;
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  uintptr_t granularity = system.dwAllocationGranularity ? system.dwAllocationGranularity : 65536;
  uint8_t* relay = AllocateRelay(RelaySearchStart((uintptr_t)code, granularity),
                                 (uintptr_t)code + kRelayReach, granularity);
  if (!relay) return;

  intptr_t displacement = (intptr_t)relay - (intptr_t)(code + kRelativeJumpSize);
  if (displacement < -0x7FFFFFFF || displacement > 0x7FFFFFFF) {
    VirtualFree(relay, 0, MEM_RELEASE);
    return;
  }
  uint8_t* trampoline = relay + kRelayTrampolineOffset;
  WriteAbsoluteJump(relay, replacement);
  memcpy(trampoline, code, n);
  WriteAbsoluteJump(trampoline + n, code + n);

  uint8_t patch[kMaxShortMove];
  int32_t displacement32 = (int32_t)displacement;
  patch[0] = 0xE9;
  memcpy(patch + 1, &displacement32, sizeof displacement32);
  memset(patch + kRelativeJumpSize, 0x90, n - kRelativeJumpSize);

  DWORD oldProtection = 0;
  if (!VirtualProtect(code, n, PAGE_EXECUTE_READWRITE, &oldProtection)) {
    VirtualFree(relay, 0, MEM_RELEASE);
    return;
  }
  FlushInstructionCache(GetCurrentProcess(), relay, kRelayFlushBytes);
  InterlockedExchangePointer(slot, trampoline);
  WritePatch(code, patch, n);
  VirtualProtect(code, n, oldProtection, &oldProtection);
  FlushInstructionCache(GetCurrentProcess(), code, n);
  FlushInstructionCache(GetCurrentProcess(), relay, kRelayFlushBytes);
}
