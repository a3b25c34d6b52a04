// Declarations shared inside exception reporting only: the first-chance handler calls the C++
// decoder and the register report; the report calls the value describer.
#pragma once
#include <limits.h>
#include <stdint.h>

#include "dump/dump.h"
#include "exceptions/exceptions.h"
#include "guard/guard.h"
#include "inspect/inspect.h"

#include "core/core.h" // ZK_NOINLINE

const int kValueTextSize = 400; // DescribeValue's buffer: at most 399 characters
const int kTypeNameSize = 160;  // ReadObjectTypeName's buffer: at most 159 characters

// Adds one to a running count atomically and returns the new count; a count that reaches LONG_MAX
// stays there instead of wrapping to negative numbers.
LONG CountOneMore(volatile LONG* counter);
// The next value of a C++ throw-type count: past LONG_MAX it keeps cycling through its last 32
// values, so that 1 throw in 32 is still looked at.
LONG NextThrowTypeCount(LONG count);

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

// The one-line verdict: "RESUMO: <kind> em <module version +offset (export)>".
const size_t kVerdictTextSize = 1024;
// Of an exception: access kind and address (null page marked), stack overflow, C++ type, fail-fast
// code or the code itself; then where it was raised or, when that is system code and `context`
// (may be null) is the fault's, the first frame outside the Windows folder.
void ComposeExceptionVerdict(const EXCEPTION_RECORD* record, const CONTEXT* context,
                             char* text /* kVerdictTextSize */);
// Of an end: `saved`'s verdict when the error status is its code, else fail-fast, error or exit
// code, and `caller` (0: no place).
void ComposeEndVerdict(LONG status, bool failFast, uintptr_t caller,
                       const SavedExceptionCopy* saved, char* text /* kVerdictTextSize */);
// The unhandled report's first line.
void LogExceptionVerdict(const EXCEPTION_POINTERS* pointers);
