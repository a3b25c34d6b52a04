// Records shared with dbghelp and with ZK_CrashDump, pinned at the vendor's sizes and offsets.
// MinGW-w64's own MINIDUMP_CALLBACK_OUTPUT is 68 bytes with Status at 64; a callback writing
// through it would write past the real 52-byte record on Windows, so ours must not follow it.
#include <stddef.h>

#include <gtest/gtest.h>

#include "shared/dump_request.h"
#include "shared/minidump_callback.h"

TEST(DumpLayout, CallbackOutputIsTheVendorUnion) {
  EXPECT_EQ(sizeof(MinidumpCallbackOutput), 52u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, MemoryBase), 0u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, MemorySize), 8u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, CheckCancel), 0u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, Cancel), 4u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, Status), 0u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, VmRegion), 0u);
  EXPECT_EQ(offsetof(MinidumpCallbackOutput, Continue), 48u);
}

TEST(DumpLayout, CallbackInputAndExceptionInformationMatchTheVendor) {
  EXPECT_EQ(offsetof(MINIDUMP_CALLBACK_INPUT, ProcessHandle), 4u);
  EXPECT_EQ(offsetof(MINIDUMP_CALLBACK_INPUT, CallbackType), 12u);
  EXPECT_EQ(offsetof(MINIDUMP_CALLBACK_INPUT, Thread), 16u);
  EXPECT_EQ(sizeof(MINIDUMP_EXCEPTION_INFORMATION), 16u);
  EXPECT_EQ(offsetof(MINIDUMP_EXCEPTION_INFORMATION, ExceptionPointers), 4u);
  EXPECT_EQ(offsetof(MINIDUMP_EXCEPTION_INFORMATION, ClientPointers), 12u);
  EXPECT_EQ(sizeof(MINIDUMP_CALLBACK_INFORMATION), 16u);
  EXPECT_EQ(MemoryCallback, 5);
  EXPECT_EQ(CancelCallback, 6);
  EXPECT_EQ(ReadMemoryFailureCallback, 14);
}

TEST(DumpLayout, DumpRequestIsFixedByteForByte) {
  EXPECT_EQ(sizeof(DumpRequest), 576u);
  EXPECT_EQ(offsetof(DumpRequest, magic), 0u);
  EXPECT_EQ(offsetof(DumpRequest, version), 4u);
  EXPECT_EQ(offsetof(DumpRequest, processId), 8u);
  EXPECT_EQ(offsetof(DumpRequest, exceptionThreadId), 12u);
  EXPECT_EQ(offsetof(DumpRequest, terminationCode), 16u);
  EXPECT_EQ(offsetof(DumpRequest, dumpType), 20u);
  EXPECT_EQ(offsetof(DumpRequest, exceptionPresent), 24u);
  EXPECT_EQ(offsetof(DumpRequest, heapRangeCount), 28u);
  EXPECT_EQ(offsetof(DumpRequest, heapRangeListAddress), 32u);
  EXPECT_EQ(offsetof(DumpRequest, exceptionRecordAddress), 40u);
  EXPECT_EQ(offsetof(DumpRequest, contextAddress), 48u);
  EXPECT_EQ(offsetof(DumpRequest, dumpPath), 56u);
  // 260 UTF-16 characters: a game folder of any name reaches the helper whole.
  EXPECT_EQ(sizeof(((DumpRequest*)nullptr)->dumpPath), 520u);
  EXPECT_EQ(sizeof(((DumpRequest*)nullptr)->dumpPath[0]), 2u);
  // Bytes 40..55 are an EXCEPTION_POINTERS in the game: record, then context.
  EXPECT_EQ(
      offsetof(EXCEPTION_POINTERS, ContextRecord) - offsetof(EXCEPTION_POINTERS, ExceptionRecord),
      offsetof(DumpRequest, contextAddress) - offsetof(DumpRequest, exceptionRecordAddress));
  // The identity compared as one value: "ZKCD" low, version 16 high (15 carried an ANSI path).
  const unsigned char identity[8] = {'Z', 'K', 'C', 'D', 0x10, 0, 0, 0};
  uint64_t value;
  memcpy(&value, identity, sizeof value);
  EXPECT_EQ(value, ZK_DUMP_REQUEST_ID);
}

TEST(DumpLayout, HeapRangeIsSixteenBytes) {
  EXPECT_EQ(sizeof(HeapRange), 16u);
  EXPECT_EQ(offsetof(HeapRange, start), 0u);
  EXPECT_EQ(offsetof(HeapRange, length), 8u);
  EXPECT_EQ(offsetof(HeapRange, reserved), 12u);
}
