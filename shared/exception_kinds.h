// The kinds the first-chance log sorts exceptions into, in one order: the plug-in counts each
// kind with its own running number ("n="), and zklog reads those numbers back per kind.
// Plain C++ without the system's headers, so that zklog compiles it in natively.
#pragma once
#include <stdint.h>

enum ExceptionKind {
  kAccessViolation = 0,
  kIllegalInstruction = 1,
  kStackOverflow = 2,
  kBreakpoint = 3,
  kStackBufferOverrun = 4,
  kCppException = 5, // counted here, reported by the C++ decoder
  kHeapCorruption = 6,
  kOtherException = 7, // every code not named below
  kKindCount = 8,
};

// The code of each kind but the last.
const uint32_t kKindCodes[kOtherException] = {
    0xC0000005, // STATUS_ACCESS_VIOLATION
    0xC000001D, // STATUS_ILLEGAL_INSTRUCTION
    0xC00000FD, // STATUS_STACK_OVERFLOW
    0x80000003, // STATUS_BREAKPOINT
    0xC0000409, // STATUS_STACK_BUFFER_OVERRUN
    0xE06D7363, // MSVC C++ throw
    0xC0000374, // STATUS_HEAP_CORRUPTION
};

inline ExceptionKind KindOfCode(uint32_t code) {
  for (int kind = 0; kind < kOtherException; ++kind)
    if (kKindCodes[kind] == code) return (ExceptionKind)kind;
  return kOtherException;
}
