// Exception reporting: the first-chance log, C++ decoding, the register report, the unhandled
// report, and the saved copy of the last serious exception that the dump paths attach.
#pragma once
#include <windows.h>

// Start-up, right after the log's lock: the lock of the C++ throw-type and origin tables.
void InitOriginTableLock();
// Registered first by start-up; always EXCEPTION_CONTINUE_SEARCH.
LONG CALLBACK FirstChanceHandler(EXCEPTION_POINTERS* pointers);
// Installed by start-up as the unhandled-exception filter; always EXCEPTION_CONTINUE_SEARCH.
LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers);

// Runs report(argument) on this thread under a recovery point (no heap, no lock): a fault inside
// it ends the report with "  (relatorio interrompido: ...)" and never reaches the game. Nests.
// False when the report was interrupted. Every report the plug-in writes goes through here.
typedef void (*GuardedReport)(void* argument);
bool RunReportGuarded(GuardedReport report, void* argument);
// Called first by FirstChanceHandler: a fault inside a guarded report resumes that thread at the
// guard's exit (EXCEPTION_CONTINUE_EXECUTION); anything else gets EXCEPTION_CONTINUE_SEARCH.
LONG CALLBACK ReportGuardHandler(EXCEPTION_POINTERS* pointers);

// The last serious first-chance exception, at fixed addresses for the life of the process.
// Written only by the first-chance handler; the dump paths read it while `saved` is 1.
struct SavedExceptionCopy {
  volatile LONG saved;     // 0 until the first serious exception, then 1 for ever
  DWORD threadId;          // thread that raised it
  EXCEPTION_RECORD record; // nested-record pointer cleared
  CONTEXT context;
};
extern SavedExceptionCopy SavedException;
