// How much stack the current thread has left, and its guard page put back after an overflow.
// The first-chance handler asks before anything else, so that a fault near the end of a stack is
// reported from the reporting thread instead of overflowing in the report; the report guard puts
// the guard page back after it caught an overflow, as the C runtime's _resetstkoflw does, so that
// the next overflow of that thread raises its exception again instead of ending the thread.
// Reads the thread's own environment block; no heap, no lock.
#include <intrin.h>

#include "guard/guard.h"

namespace {
const unsigned long kTebStackLimit = 0x10;          // lowest committed address of the stack
const unsigned long kTebDeallocationStack = 0x1478; // lowest address of the reservation
const unsigned long kTebGuaranteedStackBytes = 0x1748;
const uintptr_t kPageSize = 0x1000;
// The system keeps the last pages of a reservation for the overflow's own dispatch (a guard page
// and the guarantee): they are no room for a report.
const uintptr_t kKeptForOverflow = 3 * kPageSize;

// MinGW's gs-segment read trips a false -Warray-bounds once inlined; MSVC needs no guard.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
uintptr_t TebWord(unsigned long offset) { return (uintptr_t)__readgsqword(offset); }
ULONG TebLong(unsigned long offset) { return __readgsdword(offset); }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Near enough to the stack pointer of the caller's frame.
#if defined(_MSC_VER)
uintptr_t StackPointer() { return (uintptr_t)_AddressOfReturnAddress(); }
#else
uintptr_t StackPointer() { return (uintptr_t)__builtin_frame_address(0); }
#endif
} // namespace

bool LittleStackLeft() {
  uintptr_t here = StackPointer();
  // Committed stack alone is room enough most of the time: one comparison.
  if (here - TebWord(kTebStackLimit) >= kReportStackRoom) return false;
  uintptr_t bottom = TebWord(kTebDeallocationStack);
  if (!bottom || here < bottom + kKeptForOverflow) return true;
  return here - bottom - kKeptForOverflow < kReportStackRoom;
}

bool RestoreStackGuard() {
  uintptr_t bottom = TebWord(kTebDeallocationStack);
  if (!bottom) return false;
  uintptr_t guarantee = (TebLong(kTebGuaranteedStackBytes) + kPageSize - 1) & ~(kPageSize - 1);
  if (guarantee < 2 * kPageSize) guarantee = 2 * kPageSize;
  // The guard goes where the stack's growth stopped (the lowest committed page), but never into
  // the reservation's last page and the guarantee below it, which the overflow's dispatch uses.
  uintptr_t lowest = bottom;
  MEMORY_BASIC_INFORMATION region;
  for (int i = 0; i < 4 && VirtualQuery((void*)lowest, &region, sizeof region); ++i) {
    if (region.State == MEM_COMMIT) break;
    lowest = (uintptr_t)region.BaseAddress + region.RegionSize;
  }
  if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD)) return true; // still there
  uintptr_t guard = bottom + kPageSize + guarantee;
  if (lowest > guard) guard = lowest;
  if (guard + kPageSize >= (StackPointer() & ~(kPageSize - 1))) return false;
  DWORD old = 0;
  if (!VirtualAlloc((void*)guard, kPageSize, MEM_COMMIT, PAGE_READWRITE)) return false;
  return VirtualProtect((void*)guard, kPageSize, PAGE_READWRITE | PAGE_GUARD, &old) != FALSE;
}
