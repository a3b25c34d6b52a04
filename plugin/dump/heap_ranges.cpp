// The list of heap ranges the exception reports met, kept for the minidump writers: appended to
// from exception handlers on any thread (no lock, no allocation, bounded), read by the in-process
// dump through InProcessMemoryCallback and by ZK_CrashDump across processes at fixed addresses.
#include "dump/dump.h"
#include "inspect/inspect.h"
#include "shared/address_space.h"

namespace {
const LONG kDuplicateWindow = 64;            // how many recent entries a new range is compared with
const uint64_t kBlockMask = ~(uint64_t)0xFF; // ranges are anchored on 256-byte blocks
const uint64_t kBytesBefore = 512;           // a range opens this far ahead of its block

// Used entries; raised only by AddHeapRange's fetch-and-add (and pinned back to the capacity
// when full), so it may stand above the capacity for a moment.
volatile LONG heapRangeCount = 0;
// Next entry InProcessMemoryCallback examines; reset by the in-process dump before each write.
volatile LONG HeapRangeCursor = 0;
// Ranges InProcessMemoryCallback handed to the dump writer since that reset: what the writer
// took, which is not the list's count (Wine's writer never asks).
volatile LONG heapRangesTaken = 0;

LONG ClampToCapacity(LONG count) {
  if (count < 0) return 0;
  return count > ZK_HEAP_RANGE_CAPACITY ? ZK_HEAP_RANGE_CAPACITY : count;
}
} // namespace

HeapRange HeapRangeList[ZK_HEAP_RANGE_CAPACITY];

LONG HeapRangeCount() { return ClampToCapacity(heapRangeCount); }

void AddHeapRange(uintptr_t address) {
  LONG used = HeapRangeCount();
  uint64_t start = (uint64_t)address & kBlockMask;
  if (start >= kBytesBefore) start -= kBytesBefore;

  LONG first = used > kDuplicateWindow ? used - kDuplicateWindow : 0;
  for (LONG index = first; index < used; ++index)
    if (HeapRangeList[index].start == start) return;

  LONG slot = InterlockedExchangeAdd(&heapRangeCount, 1);
  if (slot >= ZK_HEAP_RANGE_CAPACITY) {
    InterlockedExchange(&heapRangeCount, ZK_HEAP_RANGE_CAPACITY);
    return;
  }
  HeapRangeList[slot].start = start;
  HeapRangeList[slot].length = ZK_HEAP_RANGE_LENGTH;
}

void ResetHeapRangeCursor() {
  InterlockedExchange(&HeapRangeCursor, 0);
  InterlockedExchange(&heapRangesTaken, 0);
}

LONG HeapRangesTaken() { return InterlockedCompareExchange(&heapRangesTaken, 0, 0); }

BOOL CALLBACK InProcessMemoryCallback(PVOID param, const MINIDUMP_CALLBACK_INPUT* input,
                                      MinidumpCallbackOutput* output) {
  (void)param;
  if (!input || !output || input->CallbackType != MemoryCallback) return TRUE;
  // Each pass moves the cursor forward, so the walk ends within the list's capacity.
  while (HeapRangeCursor < HeapRangeCount()) {
    HeapRange range = HeapRangeList[HeapRangeCursor];
    InterlockedIncrement(&HeapRangeCursor);
    // Below the lowest mappable address: a slot counted but not yet stored.
    if (range.start < kLowestMappableAddress || range.length == 0) continue;
    if (IsReadable((uintptr_t)range.start, range.length)) {
      output->MemoryBase = range.start;
      output->MemorySize = range.length;
      InterlockedIncrement(&heapRangesTaken);
      return TRUE;
    }
  }
  return FALSE;
}
