// The heap range list: where each range starts, duplicates among recent entries, the full list,
// the vendor layout of the dump callback records, and the in-process callback handing over
// exactly the ranges that are still readable. Each case runs in its own process, so the list
// starts empty every time.
#include <gtest/gtest.h>

#include <windows.h>
#include <stddef.h>

#include <algorithm>
#include <vector>

#include "dump/dump.h"

namespace {
MINIDUMP_CALLBACK_INPUT MemoryInput() {
  MINIDUMP_CALLBACK_INPUT input;
  ZeroMemory(&input, sizeof input);
  input.CallbackType = MemoryCallback;
  return input;
}
} // namespace

TEST(HeapRanges, RangeStartsHalfAKilobyteBeforeTheAddressBlock) {
  struct Case {
    uintptr_t address;
    uint64_t start;
  } cases[] = {
      {0x1234567, 0x1234300}, // block 0x1234500 minus 512
      {0x2FF, 0x0},           // block 0x200 is 512 itself, so 512 comes off
      {0x1FF, 0x100},         // block 0x100 is below 512 and stays the start
      {0x7FF612340200, 0x7FF612340000},
      {0x7FF6123401FF, 0x7FF61233FF00},
  };
  for (const Case& c : cases) AddHeapRange(c.address);
  ASSERT_EQ(HeapRangeCount(), (LONG)(sizeof cases / sizeof cases[0]));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_EQ(HeapRangeList[i].start, cases[i].start) << std::hex << cases[i].address;
    EXPECT_EQ(HeapRangeList[i].length, 2560u);
    EXPECT_EQ(HeapRangeList[i].reserved, 0u);
  }
}

TEST(HeapRanges, AddressesInOneBlockAddOneEntry) {
  AddHeapRange(0x5000100);
  AddHeapRange(0x50001FF);
  AddHeapRange(0x5000180);
  EXPECT_EQ(HeapRangeCount(), 1);
  AddHeapRange(0x5000200); // the next block starts a new range
  EXPECT_EQ(HeapRangeCount(), 2);
}

TEST(HeapRanges, DuplicatesAreOnlySoughtAmongTheLast64Entries) {
  const uintptr_t repeated = 0x9000000;
  AddHeapRange(repeated);
  for (int i = 1; i <= 63; ++i) AddHeapRange(0x10000000 + (uintptr_t)i * 0x1000);
  AddHeapRange(repeated); // 64 entries exist: the first is still inside the window
  ASSERT_EQ(HeapRangeCount(), 64);
  AddHeapRange(0x20000000); // 65 entries: the window now starts at the second
  AddHeapRange(repeated);
  ASSERT_EQ(HeapRangeCount(), 66);
  EXPECT_EQ(HeapRangeList[65].start, HeapRangeList[0].start);
}

TEST(HeapRanges, FullListDropsNewRangesAndReadsAsFull) {
  for (int i = 0; i < ZK_HEAP_RANGE_CAPACITY; ++i) AddHeapRange(0x100000 + (uintptr_t)i * 0x100);
  ASSERT_EQ(HeapRangeCount(), ZK_HEAP_RANGE_CAPACITY);
  HeapRange last = HeapRangeList[ZK_HEAP_RANGE_CAPACITY - 1];
  for (int i = 0; i < 3; ++i) AddHeapRange(0x70000000 + (uintptr_t)i * 0x10000);
  EXPECT_EQ(HeapRangeCount(), ZK_HEAP_RANGE_CAPACITY);
  EXPECT_EQ(HeapRangeList[ZK_HEAP_RANGE_CAPACITY - 1].start, last.start);
}

namespace {
const int kWriters = 8;
const int kAddsPerWriter = 500;

DWORD WINAPI AddDistinctRanges(LPVOID parameter) {
  uintptr_t base = 0x100000000ull * (1 + (uintptr_t)parameter);
  for (int i = 0; i < kAddsPerWriter; ++i) AddHeapRange(base + (uintptr_t)i * 0x1000);
  return 0;
}
} // namespace

TEST(HeapRanges, ConcurrentWritersNeverShareASlot) {
  HANDLE threads[kWriters];
  for (int t = 0; t < kWriters; ++t)
    threads[t] = CreateThread(nullptr, 0, AddDistinctRanges, (LPVOID)(uintptr_t)t, 0, nullptr);
  ASSERT_EQ(WaitForMultipleObjects(kWriters, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (HANDLE thread : threads) CloseHandle(thread);
  ASSERT_EQ(HeapRangeCount(), kWriters * kAddsPerWriter);
  std::vector<uint64_t> starts;
  for (int i = 0; i < HeapRangeCount(); ++i) {
    EXPECT_EQ(HeapRangeList[i].length, 2560u);
    starts.push_back(HeapRangeList[i].start);
  }
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(std::unique(starts.begin(), starts.end()), starts.end());
}

TEST(HeapRanges, CallbackRecordsFollowTheVendorLayout) {
  EXPECT_EQ(sizeof(MinidumpCallbackOutput), 52u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, MemoryBase), 0u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, MemorySize), 8u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, Status), 0u);
  EXPECT_EQ(offsetof(MINIDUMP_CALLBACK_INPUT, CallbackType), 12u);
  EXPECT_EQ(offsetof(HeapRange, length), 8u);
}

TEST(HeapRanges, CallbackHandsOverExactlyTheReadableRangesInOrder) {
  const int kRegions = 10;
  const SIZE_T kRegionSize = 0x10000;
  char* regions[kRegions];
  for (int i = 0; i < kRegions; ++i) {
    regions[i] =
        (char*)VirtualAlloc(nullptr, kRegionSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(regions[i], nullptr);
    AddHeapRange((uintptr_t)regions[i] + 0x1000);
  }
  ASSERT_EQ(HeapRangeCount(), kRegions);
  // Three ranges go away before the dump: one freed, one made inaccessible, one a guard page.
  DWORD old = 0;
  ASSERT_TRUE(VirtualFree(regions[2], 0, MEM_RELEASE));
  ASSERT_TRUE(VirtualProtect(regions[5], kRegionSize, PAGE_NOACCESS, &old));
  ASSERT_TRUE(VirtualProtect(regions[9], 0x1000, PAGE_READWRITE | PAGE_GUARD, &old));

  ResetHeapRangeCursor();
  MINIDUMP_CALLBACK_INPUT input = MemoryInput();
  std::vector<uint64_t> handed;
  for (int call = 0; call < 20; ++call) {
    MinidumpCallbackOutput output;
    ZeroMemory(&output, sizeof output);
    if (!InProcessMemoryCallback(nullptr, &input, &output)) break;
    EXPECT_EQ(output.MemorySize, 2560u);
    handed.push_back(output.MemoryBase);
  }
  std::vector<uint64_t> expected;
  for (int i : {0, 1, 3, 4, 6, 7, 8}) expected.push_back((uintptr_t)regions[i] + 0xE00);
  EXPECT_EQ(handed, expected);

  // A second dump offers every range again.
  ResetHeapRangeCursor();
  MinidumpCallbackOutput output;
  ZeroMemory(&output, sizeof output);
  ASSERT_TRUE(InProcessMemoryCallback(nullptr, &input, &output));
  EXPECT_EQ(output.MemoryBase, expected[0]);
}

TEST(HeapRanges, CallbackLeavesOtherCallbacksAlone) {
  char* region = (char*)VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  AddHeapRange((uintptr_t)region + 0x1000);
  ResetHeapRangeCursor();
  MINIDUMP_CALLBACK_INPUT input = MemoryInput();
  input.CallbackType = ThreadCallback;
  MinidumpCallbackOutput output;
  memset(&output, 0xAB, sizeof output);
  EXPECT_TRUE(InProcessMemoryCallback(nullptr, &input, &output));
  EXPECT_EQ(output.MemorySize, 0xABABABABu);
  EXPECT_TRUE(InProcessMemoryCallback(nullptr, nullptr, &output));
  input.CallbackType = MemoryCallback;
  EXPECT_TRUE(InProcessMemoryCallback(nullptr, &input, nullptr));
  // None of these moved the cursor: the memory callback still gets the one range.
  ASSERT_TRUE(InProcessMemoryCallback(nullptr, &input, &output));
  EXPECT_EQ(output.MemoryBase, (uintptr_t)region + 0xE00);
  EXPECT_FALSE(InProcessMemoryCallback(nullptr, &input, &output));
}
