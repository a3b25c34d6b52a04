// Starts ZK_CrashDump when the game ends with an error status: fills the DumpRequest the helper
// reads out of this process, hands the helper a handle to the game, waits for it and logs its
// exit code. Called once, by the process-end hook, on the terminating thread: stack and static
// buffers only, no heap of our own, and the wait is bounded (the helper's watchdog ends it sooner).
//
// Another thread may hold the loader lock or the process heap's lock for good while the game ends
// (a crash inside the allocator, a module load waiting on a crashed thread). So everything that
// waits on either is done at start-up, by the supervisor: the helper's path (GetModuleFileNameW
// takes the loader lock), the check that it is there (path conversion allocates) and the fixed
// head of its command line. What is left at crash time is DuplicateHandle, the attribute list in
// static memory and CreateProcessW, which itself allocates: the end hook runs it under a watchdog
// that ends the game with one line when it cannot go on (end_watchdog.cpp), and the hang watch
// runs it on the reporting thread with a time limit. Chosen over a helper started with the game
// and waiting for a signal: that one would not need the heap at crash time, but it is a second
// process for the whole session of every game (seen by anti-cheat and task lists, one per game of
// a folder, to be ended with the game by a job object), and it must be started off the loader lock
// and off the game's start-up; a launch at crash time costs nothing until a crash, keeps the
// helper's command line as it is, and the launching thread is the crashing one, whose own locks
// (a fault inside an allocation) never stop it.
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "dump/dump.h"
#include "guard/guard.h"
#include "shared/dump_contract.h"
#include "shared/dump_file_name.h"
#include "shared/log_texts.h"

namespace {
const size_t kHelperPathSize = 292;
const size_t kCommandLineSize = 616;
const size_t kAttributeListSize = 1024;

// Composed once by PrepareDumpLauncher (supervisor), read at crash time. Empty: no helper.
WCHAR helperFolder[MAX_PATH];
WCHAR helperPath[kHelperPathSize];
WCHAR dumpFolder[MAX_PATH];
// "\"<helper path>\" <pid> <request address> ", to which the launch adds the handle or 0.
WCHAR commandLineHead[kCommandLineSize];
size_t commandLineHeadLength = 0;

// Read by ZK_CrashDump across processes; all zero until the first launch, which clears and
// refills it before the helper exists. Written only by LaunchDumpHelper.
DumpRequest dumpRequest;
// Process-thread attribute list for the inherited-handle start; used by LaunchDumpHelper only.
alignas(16) unsigned char attributeListBuffer[kAttributeListSize];
// 0 at load, 1 once the helper process exists; the other terminating threads read it.
volatile LONG helperStarted = 0;
// Helper processes created so far (the hang's and the end's); the end watchdog reads it.
volatile LONG helperStarts = 0;
} // namespace

bool DumpHelperStarted() { return InterlockedCompareExchange(&helperStarted, 0, 0) != 0; }

LONG DumpHelperStarts() { return InterlockedCompareExchange(&helperStarts, 0, 0); }

static const char* ExitCodeWord(DWORD code) {
  switch (code) {
  case kHelperDumpWritten: return "dump gravado";
  case kHelperSmallerDumpWritten: return "dump gravado em tipo menor que o pedido";
  case kHelperNothingWritten: return "nenhum dump gravado";
  case kHelperNoGame: return "nao conseguiu abrir o jogo";
  default: return "falha do auxiliar";
  }
}

static void FillDumpRequest(DWORD code, const WCHAR* dumpFolder) {
  ZeroMemory(&dumpRequest, sizeof dumpRequest);
  memcpy(dumpRequest.magic, ZK_DUMP_REQUEST_MAGIC, sizeof dumpRequest.magic);
  dumpRequest.version = ZK_DUMP_REQUEST_VERSION;
  dumpRequest.processId = GetCurrentProcessId();
  dumpRequest.terminationCode = code;
  dumpRequest.dumpType = DumpType;
  // The helper checks that the exception's thread still runs before it names it.
  DumpException exception = ChooseDumpException(code);
  dumpRequest.exceptionPresent = exception.kind;
  dumpRequest.exceptionThreadId = exception.threadId;
  dumpRequest.exceptionRecordAddress = (uint64_t)(uintptr_t)exception.record;
  dumpRequest.contextAddress = (uint64_t)(uintptr_t)exception.context;
  dumpRequest.heapRangeCount = HeapRangeCount();
  dumpRequest.heapRangeListAddress = (uint64_t)(uintptr_t)&HeapRangeList[0];

  // The helper adds "_2".."_99" to the name when another game of the folder took this second.
  SYSTEMTIME now;
  GetLocalTime(&now);
  ComposeDumpPath(dumpFolder, now, dumpRequest.dumpPath, ZK_DUMP_PATH_SIZE);
}

// The head composed at start-up plus the handle's value in upper-case hexadecimal (0 for none),
// by hand: no formatting of the C runtime at crash time.
static void ComposeCommandLine(HANDLE handle, WCHAR* commandLine) {
  memcpy(commandLine, commandLineHead, commandLineHeadLength * sizeof(WCHAR));
  WCHAR digits[17];
  int count = 0;
  unsigned long long value = (unsigned long long)(uintptr_t)handle;
  do {
    digits[count++] = L"0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value);
  size_t at = commandLineHeadLength;
  while (count > 0) commandLine[at++] = digits[--count];
  commandLine[at] = L'\0';
}

// Start that passes exactly `game` to the child, and no other inheritable handle of the game.
static bool StartWithInheritedHandle(HANDLE game, PROCESS_INFORMATION* child) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0 || size > kAttributeListSize) return false;
  LPPROC_THREAD_ATTRIBUTE_LIST list = (LPPROC_THREAD_ATTRIBUTE_LIST)attributeListBuffer;
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  HANDLE inherited = game; // the list points at this until it is deleted below
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    return false;
  }
  WCHAR commandLine[kCommandLineSize];
  ComposeCommandLine(game, commandLine);

  STARTUPINFOEXW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = list;
  BOOL created = CreateProcessW(helperPath, commandLine, nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                helperFolder, &startup.StartupInfo, child);
  DeleteProcThreadAttributeList(list);
  return created != FALSE;
}

// Start without handles: the helper opens the game itself.
static bool StartPlain(PROCESS_INFORMATION* child) {
  WCHAR commandLine[kCommandLineSize];
  ComposeCommandLine(nullptr, commandLine);
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  return CreateProcessW(helperPath, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        helperFolder, &startup, child) != FALSE;
}

void PrepareDumpLauncher() {
  commandLineHeadLength = 0;
  // Without the plug-in's own folder there is no helper to look for, only a relative name.
  bool haveFolder =
      ComposeModulePath(PluginModule, L"", helperFolder, MAX_PATH) &&
      ComposeModulePath(PluginModule, L"ZK_CrashDump.exe", helperPath, kHelperPathSize) &&
      GetFileAttributesW(helperPath) != INVALID_FILE_ATTRIBUTES;
  // The dump goes where the log goes: the plug-in's folder, or the fallback start-up chose.
  if (haveFolder && !ComposeOutputPath(L"", dumpFolder, MAX_PATH))
    lstrcpyW(dumpFolder, helperFolder);
  // Room is left for the handle's 16 digits and the terminator.
  int length = haveFolder
                   ? _snwprintf(commandLineHead, kCommandLineSize, L"\"%ls\" %lu %llX ", helperPath,
                                GetCurrentProcessId(), (unsigned long long)(uintptr_t)&dumpRequest)
                   : -1;
  if (length <= 0 || (size_t)length + 17 > kCommandLineSize) {
    helperPath[0] = L'\0';
    return;
  }
  commandLineHeadLength = (size_t)length;
}

// Creates the helper's process; false, with the line that says why, when it cannot.
static bool StartHelper(DWORD code, PROCESS_INFORMATION* child) {
  if (!commandLineHeadLength) {
    LogLine(ZK_TEXT_HELPER_MISSING " do jogo");
    return false;
  }
  FillDumpRequest(code, dumpFolder);

  HANDLE game = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &game, 0,
                       TRUE, DUPLICATE_SAME_ACCESS))
    game = nullptr;

  ZeroMemory(child, sizeof *child);
  bool started = game && StartWithInheritedHandle(game, child);
  if (!started && !StartPlain(child)) {
    DWORD error = GetLastError();
    if (game) CloseHandle(game);
    // Deleted since the start of the game.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      LogLine(ZK_TEXT_HELPER_MISSING " do jogo");
    else LogLine(ZK_TEXT_HELPER_NOT_STARTED " (erro %lu)", error);
    return false;
  }
  if (game) CloseHandle(game); // the child holds its own inherited copy
  InterlockedExchange(&helperStarted, 1);
  InterlockedIncrement(&helperStarts);
  LogLine(ZK_TEXT_HELPER_STARTED
          " (pid %lu); o resultado sai nas linhas "
          "[ZK_CrashDump] abaixo",
          child->dwProcessId);
  return true;
}

// Waits for the started helper and logs how it ended; false when it could not open the game.
static bool WaitForHelper(PROCESS_INFORMATION& child) {
  DWORD waited = WaitForSingleObject(child.hProcess, kHelperWaitMs);
  DWORD exitCode = 0xFFFFFFFF;
  GetExitCodeProcess(child.hProcess, &exitCode);
  bool result;
  if (waited != WAIT_OBJECT_0) {
    LogLine(ZK_TEXT_HELPER_TIMED_OUT " - encerro ele e sigo com o fim do jogo");
    TerminateProcess(child.hProcess, kHelperKilled);
    result = true;
  } else {
    LogLine(ZK_TEXT_HELPER_EXITED "%lu (%s)", exitCode, ExitCodeWord(exitCode));
    result = exitCode != kHelperNoGame;
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return result;
}

bool LaunchDumpHelper(DWORD code) {
  PROCESS_INFORMATION child;
  return StartHelper(code, &child) && WaitForHelper(child);
}

namespace {
// The one bounded start in progress: written by the caller before the hand-over, read and
// filled by the reporting thread. A start given up on keeps it until that thread is done.
struct BoundedStart {
  DWORD code;
  PROCESS_INFORMATION child;
  volatile LONG started;
} boundedStart;

void StartHelperJob(void*) {
  boundedStart.started = StartHelper(boundedStart.code, &boundedStart.child) ? 1 : 0;
}
} // namespace

LaunchOutcome LaunchDumpHelperBounded(DWORD code, DWORD startLimitMs) {
  boundedStart.code = code;
  boundedStart.started = 0;
  ReporterOutcome outcome = RunOnReporterThread(StartHelperJob, nullptr, startLimitMs);
  if (outcome == kJobDone) {
    if (!boundedStart.started) return kLaunchFailed;
    return WaitForHelper(boundedStart.child) ? kLaunchDone : kLaunchFailed;
  }
  if (outcome == kJobTimedOut)
    LogLine(
        "minidump: o ZK_CrashDump.exe nao iniciou em %lu s (outra thread do jogo segura o "
        "heap ou o loader); sigo sem dump",
        startLimitMs / 1000);
  else LogLine("minidump: sem dump agora (a thread de relatorio esta ocupada ou nao existe)");
  return kLaunchGivenUp;
}
