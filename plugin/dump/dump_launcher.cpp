// Starts ZK_CrashDump when the game ends with an error status: fills the DumpRequest the helper
// reads out of this process, hands the helper a handle to the game, waits for it and logs its
// exit code. Called once, by the process-end hook, on the terminating thread: stack and static
// buffers only, no heap of our own, and the wait is bounded (the helper's watchdog ends it sooner).
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "dump/dump.h"
#include "exceptions/exceptions.h"
#include "shared/dump_contract.h"
#include "shared/dump_file_name.h"
#include "shared/log_texts.h"

namespace {
const size_t kHelperPathSize = 292;
const size_t kCommandLineSize = 616;
const size_t kAttributeListSize = 1024;

// Read by ZK_CrashDump across processes; all zero until the first launch, which clears and
// refills it before the helper exists. Written only by LaunchDumpHelper.
DumpRequest dumpRequest;
// Process-thread attribute list for the inherited-handle start; used by LaunchDumpHelper only.
alignas(16) unsigned char attributeListBuffer[kAttributeListSize];
// 0 at load, 1 once the helper process exists; the other terminating threads read it.
volatile LONG helperStarted = 0;
} // namespace

bool DumpHelperStarted() { return InterlockedCompareExchange(&helperStarted, 0, 0) != 0; }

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
  // The saved exception belongs to this ending only when it is what the process ends with.
  bool saved = SavedException.saved != 0;
  dumpRequest.exceptionPresent = saved && SavedException.record.ExceptionCode == code ? 1 : 0;
  dumpRequest.exceptionThreadId = saved ? SavedException.threadId : 0;
  dumpRequest.exceptionRecordAddress = (uint64_t)(uintptr_t)&SavedException.record;
  dumpRequest.contextAddress = (uint64_t)(uintptr_t)&SavedException.context;
  dumpRequest.heapRangeCount = HeapRangeCount();
  dumpRequest.heapRangeListAddress = (uint64_t)(uintptr_t)&HeapRangeList[0];

  // The helper adds "_2".."_99" to the name when another game of the folder took this second.
  SYSTEMTIME now;
  GetLocalTime(&now);
  ComposeDumpPath(dumpFolder, now, dumpRequest.dumpPath, ZK_DUMP_PATH_SIZE);
}

// Start that passes exactly `game` to the child, and no other inheritable handle of the game.
static bool StartWithInheritedHandle(const WCHAR* helperPath, const WCHAR* folder, HANDLE game,
                                     PROCESS_INFORMATION* child) {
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
  _snwprintf(commandLine, kCommandLineSize, L"\"%ls\" %lu %llX %llX", helperPath,
             GetCurrentProcessId(), (unsigned long long)(uintptr_t)&dumpRequest,
             (unsigned long long)(uintptr_t)game);
  commandLine[kCommandLineSize - 1] = L'\0';

  STARTUPINFOEXW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = list;
  BOOL created = CreateProcessW(helperPath, commandLine, nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, folder,
                                &startup.StartupInfo, child);
  DeleteProcThreadAttributeList(list);
  return created != FALSE;
}

// Start without handles: the helper opens the game itself.
static bool StartPlain(const WCHAR* helperPath, const WCHAR* folder, PROCESS_INFORMATION* child) {
  WCHAR commandLine[kCommandLineSize];
  _snwprintf(commandLine, kCommandLineSize, L"\"%ls\" %lu %llX 0", helperPath,
             GetCurrentProcessId(), (unsigned long long)(uintptr_t)&dumpRequest);
  commandLine[kCommandLineSize - 1] = L'\0';
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  return CreateProcessW(helperPath, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, folder, &startup, child) != FALSE;
}

bool LaunchDumpHelper(DWORD code) {
  WCHAR folder[MAX_PATH], helperPath[kHelperPathSize], dumpFolder[MAX_PATH];
  // Without the plug-in's own folder there is no helper to look for, only a relative name.
  bool haveFolder = ComposeModulePath(PluginModule, L"", folder, MAX_PATH) &&
                    ComposeModulePath(PluginModule, L"ZK_CrashDump.exe", helperPath, kHelperPathSize);
  if (!haveFolder || GetFileAttributesW(helperPath) == INVALID_FILE_ATTRIBUTES) {
    LogLine(ZK_TEXT_HELPER_MISSING " do jogo");
    return false;
  }
  // The dump goes where the log goes: the plug-in's folder, or the fallback start-up chose.
  if (!ComposeOutputPath(L"", dumpFolder, MAX_PATH)) lstrcpyW(dumpFolder, folder);
  FillDumpRequest(code, dumpFolder);

  HANDLE game = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &game, 0,
                       TRUE, DUPLICATE_SAME_ACCESS))
    game = nullptr;

  PROCESS_INFORMATION child;
  ZeroMemory(&child, sizeof child);
  bool started = game && StartWithInheritedHandle(helperPath, folder, game, &child);
  if (!started && !StartPlain(helperPath, folder, &child)) {
    DWORD error = GetLastError();
    if (game) CloseHandle(game);
    LogLine(ZK_TEXT_HELPER_NOT_STARTED " (erro %lu)", error);
    return false;
  }
  if (game) CloseHandle(game); // the child holds its own inherited copy
  InterlockedExchange(&helperStarted, 1);
  LogLine(ZK_TEXT_HELPER_STARTED " (pid %lu); o resultado sai nas linhas "
          "[ZK_CrashDump] abaixo",
          child.dwProcessId);

  DWORD waited = WaitForSingleObject(child.hProcess, kHelperWaitMs);
  DWORD exitCode = 0xFFFFFFFF;
  GetExitCodeProcess(child.hProcess, &exitCode);
  bool result;
  if (waited != WAIT_OBJECT_0) {
    LogLine(ZK_TEXT_HELPER_TIMED_OUT " - encerro ele e sigo com o fim do jogo");
    TerminateProcess(child.hProcess, kHelperKilled);
    result = true;
  } else {
    LogLine(ZK_TEXT_HELPER_EXITED "%lu (%s)", exitCode,
            ExitCodeWord(exitCode));
    result = exitCode != kHelperNoGame;
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return result;
}
