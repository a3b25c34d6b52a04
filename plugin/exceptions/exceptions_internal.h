// Declarations shared inside exception reporting only: the first-chance handler calls the saved
// copy, the C++ decoder and the register report; the report calls the value describer.
#pragma once
#include <limits.h>
#include <stdint.h>

#include "exceptions/exceptions.h"
#include "inspect/inspect.h"

#include "core/core.h" // ZK_NOINLINE

const int kValueTextSize = 400;  // DescribeValue's buffer: at most 399 characters
const int kTypeNameSize = 160;   // ReadObjectTypeName's buffer: at most 159 characters

// Adds one to a running count atomically and returns the new count; a count that reaches LONG_MAX
// stays there instead of wrapping to negative numbers.
LONG CountOneMore(volatile LONG* counter);
// The next value of a C++ throw-type count: past LONG_MAX it keeps cycling through its last 32
// values, so that 1 throw in 32 is still looked at.
LONG NextThrowTypeCount(LONG count);

// Copies record (nested pointer cleared), context and the faulting thread's id into
// SavedException, whole.
void SaveException(const EXCEPTION_POINTERS* pointers, DWORD threadId);

// Stack a report needs on its own thread: the deepest report (the register report's pointer
// trees with their text buffers) measured at about 25 KB, with room for the system's dispatch.
const uintptr_t kReportStackRoom = 40 * 1024;
// True when this thread's stack has less than kReportStackRoom left before the part the system
// keeps for an overflow; one comparison when the committed stack alone is room enough.
bool LittleStackLeft();
// After the guard caught an overflow of this thread: its guard page back (what _resetstkoflw
// does), so the next overflow raises its exception again. False when there is no room for one.
bool RestoreStackGuard();

// A report that may be written on another thread than the faulting one.
typedef void (*FreshStackReport)(EXCEPTION_POINTERS* pointers, LONG n, DWORD faultingThreadId);
// " (thread N)" naming the faulting thread for a headline written by another thread (the log
// line's own tag then names the writer), else an empty text.
const int kThreadTagSize = 24;
void ThreadTag(DWORD faultingThreadId, char* text /* kThreadTagSize bytes */);
bool IsStackOverflow(const EXCEPTION_POINTERS* pointers);
// Runs `write` on a new thread and waits for it (bounded): for threads whose stack overflowed.
void ReportOnFreshStack(FreshStackReport write, EXCEPTION_POINTERS* pointers, LONG n);

// Type names, message and throw site of an MSVC C++ exception; `n` is its running number.
void DecodeCppException(EXCEPTION_POINTERS* pointers, LONG n);

// Registers, hex views, code and caller views, pointer trees and the recognisable raw stack.
void LogRegisterReport(EXCEPTION_POINTERS* pointers);
// "  label module+off: hex" of [address - before, address + after), or "  label: ilegivel".
void LogBytesAround(const char* label, uintptr_t address, int before, int after);
// One node of the register pointer tree and, above depth 3, its children; counts the budget.
void LogPointerTree(const char* label, uintptr_t value, int depth, int size);
// Starts a new pointer-tree block: the node budget back to 0.
void ResetPointerTreeBudget();

// The loaded module whose image holds `value`, or null; takes no reference.
HMODULE ModuleOfValue(uintptr_t value);
// What a 64-bit value is: module address, static object, object, text or memory; empty otherwise.
// Probes through `memo` (inspect.h) when given.
void DescribeValue(uintptr_t value, char* text /* kValueTextSize bytes */,
                   ProbeMemo* memo = nullptr);
// Class name of the object at `address` from its MSVC run-time type records; false when unknown.
bool ReadObjectTypeName(uintptr_t address, char* name /* kTypeNameSize bytes */,
                        ProbeMemo* memo = nullptr);
