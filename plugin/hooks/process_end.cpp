// Hooks on the calls that end the process: NtTerminateProcess (the end report and the minidump)
// and RaiseFailFastException, and the dump of an unhandled exception that the filter asks for
// before the end. Installed once by the supervisor, with the message boxes' hooks. The
// replacements run on any game thread while the process ends: stack buffers only, no lock but
// the log's, every wait bounded, and each call passed on unchanged.
#include <windows.h>

#include "core/core.h"
#include "dump/dump.h"
#include "exceptions/exceptions.h"
#include "gamecontext/gamecontext.h"
#include "guard/guard.h"
#include "hang/hang.h"
#include "hooks/end_watchdog.h"
#include "hooks/hook_engine.h"
#include "hooks/hooks.h"
#include "hooks/hooks_internal.h"
#include "inspect/inspect.h"
#include "shared/dump_contract.h"
#include "shared/log_texts.h"

namespace {
typedef LONG(NTAPI* NtTerminateProcessFn)(HANDLE process, LONG status);
typedef VOID(WINAPI* RaiseFailFastExceptionFn)(PEXCEPTION_RECORD record, PCONTEXT context,
                                               DWORD flags);

// The system-call stub of NtTerminateProcess: mov r10, rcx; mov eax, <number>; test byte [...];
// jne +3; syscall. Its conditional jump lands inside the stub, so the whole 24 bytes move.
struct StubByte {
  unsigned offset;
  BYTE value;
};
const StubByte kTerminateStubSignature[] = {{0, 0x4C},  {1, 0x8B},  {2, 0xD1},
                                            {3, 0xB8},  {8, 0xF6},  {16, 0x75},
                                            {17, 0x03}, {18, 0x0F}, {19, 0x05}};
const unsigned kTerminateStubLength = 24;
const LONG kFailFastStatus = (LONG)0xC0000602; // STATUS_FAIL_FAST_EXCEPTION, a fail-fast unrecorded
const char kFailFastVia[] = "RaiseFailFastException";
// An unhandled exception ends the process through NtTerminateProcess with its code: on Windows
// from the thread's start routine once the filters are done, or from outside by the error
// reporting service, in which case the terminate hook never runs here.
const char kUnhandledVia[] = "NtTerminateProcess";

const DWORD kLaterThreadWaitMs = 5000;

// Trampolines of the hooked functions; null until InstallProcessEndHooks (supervisor thread)
// hooked them, then fixed for the life of the process.
void* ntTerminateProcessTrampoline = nullptr;
void* raiseFailFastTrampoline = nullptr;

// The claim itself (guard.h) is one compare-exchange that also says whether the report is busy:
// an error claim is busy until endReportDone is set, a manual-reset event, set when the first
// terminating thread finished its report and dump. Made by InstallProcessEndHooks before the
// hooks that use it (not in process attach, where it would be the loader's time); null if it
// could not be made, and then nobody waits.
HANDLE endReportDone = nullptr;

bool EndsThisProcess(HANDLE process) {
  return process == nullptr || process == GetCurrentProcess() ||
         GetProcessId(process) == GetCurrentProcessId();
}

struct EndReport {
  const char* via; // the hooked function the process ends through
  LONG status;
  bool withModules;
  bool failFast;
};

void WriteEndReportLines(void* argument) {
  const EndReport* report = (const EndReport*)argument;
  LogEndVerdict(report->status, report->failFast);
  LogLine(ZK_TEXT_END "%s codigo 0x%08lX (%ld)", report->via, (unsigned long)report->status,
          (long)report->status);
  CaptureCallerStack("quem encerrou");
  LogMemoryStatus();
  LogGameContext("no fim");
  if (report->withModules) LogModuleList("no fim");
}

void WriteEndReport(const char* via, LONG status, bool withModules) {
  EndReport report = {via, status, withModules, via == kFailFastVia};
  RunReportGuarded(WriteEndReportLines, &report);
}

void WriteStoredDump(void*) { InProcessDumpThread(nullptr); }

// The watchdog, ending a game whose own way to the end stood still before any end report: the
// report it would have had, without the dump (the watchdog's line says why).
void WriteUnclaimedEndReport(LONG status) {
  if (TakeEndReportClaim(kClaimedByError)) WriteEndReport("NtTerminateProcess", status, true);
}

// The writer runs on the reporting thread made at start-up, so that a hanging one can be given
// up and nothing here creates a thread (which needs the heap and the loader lock). Only when that
// thread is missing or still busy does the dump run here, without a time limit.
void WriteDumpFromInside(LONG status) {
  StandDownEndWatchdog(); // the writer has limits of its own
  LogLine(
      "minidump: caminho antigo (de dentro do processo). Se nao aparecer uma linha "
      "\"minidump gravado/FALHOU\" abaixo, ele travou.");
  SetInProcessDumpCode((DWORD)status);
  // The writer needs the loader lock (module names, the dump file's folder). A thread ending the
  // process through ExitProcess holds it, so any other thread would wait for it until the give-up:
  // the dump is written here instead, where the lock is already ours.
  if (LoaderLockOwner() == GetCurrentThreadId()) {
    WriteDumpInProcess((DWORD)status);
    return;
  }
  ReporterOutcome outcome = RunOnReporterThread(WriteStoredDump, nullptr, kInProcessDumpWaitMs);
  if (outcome == kJobTimedOut)
    LogLine(ZK_TEXT_DUMP_GAVE_UP " - desisti (o log acima continua valendo)");
  else if (outcome != kJobDone) WriteDumpInProcess((DWORD)status);
}

void WriteErrorEndReport(const char* via, LONG status) {
  ArmEndWatchdog(status);
  WriteEndReport(via, status, true);
  // An end that no exception of the game caused still opens where the game asked for it.
  PrepareEndMarker((DWORD)status);
  if (DumpType == kDumpNone) {
    LogLine(ZK_TEXT_DUMP_OFF " ([dump] Tipo=nenhum)");
  } else if (!LaunchDumpHelper((DWORD)status)) {
    if (!MiniDumpWriteDumpEntry()) LogLine(ZK_TEXT_NO_DBGHELP);
    else WriteDumpFromInside(status);
  }
  StandDownEndWatchdog();
  if (endReportDone) SetEvent(endReportDone);
}

// True for the first terminating call of the process, which then writes the report once a hang
// report under way has stopped.
bool ClaimEndReport(EndReportState claim) {
  if (!TakeEndReportClaim(claim)) return false;
  FreezeSavedException();
  WaitForHangReport();
  return true;
}

// A later terminating thread: held back while an error termination's report and dump are under
// way (until endReportDone is set), at most 5 s, or 5 s plus 205 s once the helper is running.
void WaitForEndReport() {
  if (EndReportClaim() != kClaimedByError || !endReportDone) return;
  if (WaitForSingleObject(endReportDone, kLaterThreadWaitMs) == WAIT_TIMEOUT && DumpHelperStarted())
    WaitForSingleObject(endReportDone, kHelperWaitElsewhereMs);
}

LONG NTAPI HookedNtTerminateProcess(HANDLE process, LONG status) {
  if (EndsThisProcess(process)) {
    if (ClaimEndReport(status < 0 ? kClaimedByError : kClaimedByExit)) {
      if (status >= 0) WriteEndReport("NtTerminateProcess", status, false);
      else WriteErrorEndReport("NtTerminateProcess", status);
    } else {
      WaitForEndReport();
    }
  }
  return ((NtTerminateProcessFn)ntTerminateProcessTrampoline)(process, status);
}

void WriteFailFastReport(void* exceptionRecord) {
  const EXCEPTION_RECORD* record = (const EXCEPTION_RECORD*)exceptionRecord;
  DWORD code = 0;
  if (record && IsReadable((uintptr_t)record, sizeof(DWORD))) code = record->ExceptionCode;
  LogLine(ZK_TEXT_FAIL_FAST "%08lX", code);
  CaptureCallerStack("fail fast");
  LogMemoryStatus();
}

// The record handed to fail-fast is the exception the game ends with: kept for the dump with the
// context handed along, or else the one of the game's call, and the call's address when the
// record names none. Without a record the end gets the marker, as any end without an exception.
void SaveFailFastException(const EXCEPTION_RECORD* given, const CONTEXT* givenContext) {
  if (!given || !IsReadable((uintptr_t)given, sizeof *given)) return;
  alignas(16) CONTEXT context;
  if (givenContext && IsReadable((uintptr_t)givenContext, sizeof *givenContext))
    context = *givenContext;
  else CaptureGameFrame(&context);
  EXCEPTION_RECORD record = *given;
  if (!record.ExceptionAddress) record.ExceptionAddress = (PVOID)(uintptr_t)context.Rip;
  SaveEndingException(&record, &context, GetCurrentThreadId());
}

// Windows hands a fail-fast exception to its error reporting service, which ends the process
// from outside with the record's code: the terminate hook never runs there, so the end report and
// the dump are written here. (Wine ends it through TerminateProcess, whose hook then finds the
// report claimed and done.)
VOID WINAPI HookedRaiseFailFastException(PEXCEPTION_RECORD record, PCONTEXT context, DWORD flags) {
  SaveFailFastException(record, context);
  RunReportGuarded(WriteFailFastReport, record);
  LONG status = kFailFastStatus;
  if (record && IsReadable((uintptr_t)record, sizeof(DWORD))) status = (LONG)record->ExceptionCode;
  if (ClaimEndReport(kClaimedByError)) WriteErrorEndReport(kFailFastVia, status);
  else WaitForEndReport();
  ((RaiseFailFastExceptionFn)raiseFailFastTrampoline)(record, context, flags);
}

void HookNtTerminateProcess() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const BYTE* stub =
      ntdll ? (const BYTE*)(void*)GetProcAddress(ntdll, "NtTerminateProcess") : nullptr;
  if (!stub || !IsReadable((uintptr_t)stub, kTerminateStubLength)) return;
  for (const StubByte& expected : kTerminateStubSignature) {
    if (stub[expected.offset] != expected.value) {
      LogLine(
          "gancho %s: prologo nao reconhecido (%02X %02X %02X %02X %02X %02X %02X %02X %02X "
          "%02X %02X %02X %02X %02X %02X %02X)",
          "NtTerminateProcess", stub[0], stub[1], stub[2], stub[3], stub[4], stub[5], stub[6],
          stub[7], stub[8], stub[9], stub[10], stub[11], stub[12], stub[13], stub[14], stub[15]);
      return;
    }
  }
  void* trampoline = HookLong((void*)stub, (void*)HookedNtTerminateProcess, kTerminateStubLength,
                              &ntTerminateProcessTrampoline);
  LogLine("gancho NtTerminateProcess %s", trampoline ? "OK" : "FALHOU");
}

// How the fail-fast hook was placed (hook_engine.h); written once by the supervisor.
unsigned raiseFailFastPlaced = 0;
} // namespace

void EndAfterUnhandledException(LONG status) {
  if (ClaimEndReport(kClaimedByError)) WriteErrorEndReport(kUnhandledVia, status);
  else WaitForEndReport();
}

void WatchUnhandledEnd(LONG status) { ArmEndWatchdog(status, EndReportStarted()); }

void InstallProcessEndHooks() {
  endReportDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HookNtTerminateProcess();
  // Unhooked: the watchdog's own end must not run the end report again.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  void* terminate = ntTerminateProcessTrampoline;
  if (!terminate && ntdll) terminate = (void*)GetProcAddress(ntdll, "NtTerminateProcess");
  StartEndWatchdog((TerminateProcessCall)terminate, WriteUnclaimedEndReport);
  // Only a kernelbase the game already has; it is not loaded for this.
  HMODULE kernelbase = GetModuleHandleA("kernelbase.dll");
  if (kernelbase)
    HookExport(kernelbase, "kernelbase", "RaiseFailFastException",
               (void*)HookedRaiseFailFastException, &raiseFailFastTrampoline, &raiseFailFastPlaced);
  InstallMessageBoxHooks();
}
