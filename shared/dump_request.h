// The records the plug-in keeps in its own memory for ZK_CrashDump to read across processes.
// Both deliverables include this file; every offset is part of the contract between them.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define ZK_DUMP_REQUEST_MAGIC "ZKCD"
// 16: the dump path is UTF-16, so that the helper can open a game folder of any name.
#define ZK_DUMP_REQUEST_VERSION 16u
// The first eight bytes read as one little-endian value: magic low, version high.
#define ZK_DUMP_REQUEST_ID (0x44434B5Aull | ((uint64_t)ZK_DUMP_REQUEST_VERSION << 32))
#define ZK_HEAP_RANGE_CAPACITY 6000
#define ZK_HEAP_RANGE_LENGTH 2560u
#define ZK_DUMP_PATH_SIZE 260
// Termination code of the request for a dump of a hung game that goes on running: no exception
// is attached and the helper never ends the game, not even from its watchdog. The value is the
// one Windows Error Reporting gives hang reports; no game ends with it.
#define ZK_HANG_DUMP_CODE 0xCFFFFFFFu
// A dump of an end that no exception caused (an error exit, a fail-fast without a record, a hang)
// attaches a marker instead: an exception that was never raised, whose context is the game's own
// frame (the call that ended the game, or where the hung thread stood) and whose first parameter
// is the real termination code. Customer-range codes ("ZKE", "ZKH") that nothing else raises.
#define ZK_END_MARKER_CODE 0xE05A4B45u
#define ZK_HANG_MARKER_CODE 0xE05A4B48u
// What DumpRequest.exceptionPresent says the request's EXCEPTION_POINTERS hold.
#define ZK_DUMP_NO_EXCEPTION 0
#define ZK_DUMP_SAVED_EXCEPTION 1 // the exception the game ends with
#define ZK_DUMP_MARKER 2          // a marker: the game ended or hung here

struct HeapRange {
  uint64_t start;    // address in the game; below kLowestMappableAddress: "not yet stored"
  uint32_t length;   // 2560 when written by AddHeapRange; 0 means "not yet stored"
  uint32_t reserved; // never written
};

struct DumpRequest {
  char magic[4];                   // "ZKCD"
  uint32_t version;                // ZK_DUMP_REQUEST_VERSION
  uint32_t processId;              // the game process
  uint32_t exceptionThreadId;      // thread of the attached exception, 0 when none
  uint32_t terminationCode;        // status the game is ending with
  int32_t dumpType;                // 1 small, 2 medium
  int32_t exceptionPresent;        // ZK_DUMP_NO_EXCEPTION, _SAVED_EXCEPTION or _MARKER
  int32_t heapRangeCount;          // 0..6000
  uint64_t heapRangeListAddress;   // first HeapRange in the game
  uint64_t exceptionRecordAddress; // with the next field, an EXCEPTION_POINTERS in the game
  uint64_t contextAddress;
  wchar_t dumpPath[ZK_DUMP_PATH_SIZE]; // UTF-16; character 259 always 0
};

static_assert(sizeof(HeapRange) == 16, "HeapRange is read across processes in 16-byte units");
static_assert(offsetof(DumpRequest, processId) == 8, "DumpRequest layout");
static_assert(offsetof(DumpRequest, heapRangeCount) == 28, "DumpRequest layout");
static_assert(offsetof(DumpRequest, heapRangeListAddress) == 32, "DumpRequest layout");
static_assert(offsetof(DumpRequest, exceptionRecordAddress) == 40, "DumpRequest layout");
static_assert(offsetof(DumpRequest, contextAddress) == 48, "DumpRequest layout");
static_assert(offsetof(DumpRequest, dumpPath) == 56, "DumpRequest layout");
static_assert(sizeof(DumpRequest) == 576, "DumpRequest is 576 bytes");
