// ZK_CrashDump's entry: command line, access to the game, reading and checking the DumpRequest,
// copying the heap ranges, then the chain of attempts. Also the two ways the helper ends early:
// the 170-second watchdog and the helper's own crash filter, both of which end the game too.
#include "helper.h"
#include "request_check.h"
#include "shared/dump_contract.h"
#include "shared/log_texts.h"

#include <stdio.h>
#include <string.h>

namespace {
const DWORD kGameAccess =
    PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | PROCESS_TERMINATE;

const int kExceptionTextSize = 96;

HANDLE gameProcess = nullptr; // set once start-up has access; read by the watchdog and crash filter
DumpRequest request = {};     // the copy read from the game; zero until read, then not changed
} // namespace

// A game that is ending waits for the helper, which ends it when it gives up; a hung game that is
// only being dumped (the hang code) goes on running whatever happens here.
static bool GameOnlyHung() { return request.terminationCode == ZK_HANG_DUMP_CODE; }

static void EndGame() {
  if (gameProcess) TerminateProcess(gameProcess, request.terminationCode);
}

// Unhandled exception inside the helper: the game is still blocked in its termination, so end it
// with the status it was ending with rather than leave it waiting for us.
static LONG WINAPI HelperCrashFilter(EXCEPTION_POINTERS* pointers) {
  if (GameOnlyHung()) {
    HelperLogLine(ZK_TEXT_HELPER_CRASHED
                  " (excecao 0x%08lX em %p): o jogo travado segue "
                  "rodando; saio",
                  pointers->ExceptionRecord->ExceptionCode,
                  pointers->ExceptionRecord->ExceptionAddress);
  } else {
    HelperLogLine(ZK_TEXT_HELPER_CRASHED " (excecao 0x%08lX em %p): encerro o jogo e saio",
                  pointers->ExceptionRecord->ExceptionCode,
                  pointers->ExceptionRecord->ExceptionAddress);
    EndGame();
  }
  ExitProcess(kHelperUsageOrCrash);
}

// Bounds the whole helper: whatever the dump writer does, an ending game ends within 170 s.
static DWORD WINAPI HelperWatchdog(LPVOID) {
  Sleep(kHelperWatchdogMs);
  if (GameOnlyHung()) {
    HelperLogLine(ZK_TEXT_HELPER_WATCHDOG ": o jogo travado segue rodando; saio");
  } else {
    HelperLogLine(ZK_TEXT_HELPER_WATCHDOG ": encerro o jogo (codigo 0x%08lX) e saio",
                  (unsigned long)request.terminationCode);
    EndGame();
  }
  ExitProcess(kHelperWatchdog);
}

// Reads the request's heap range list; on any failure the dump goes on without ranges.
static LONG CopyHeapRanges(HeapRange** ranges) {
  LONG count = HeapRangesToCopy(&request);
  *ranges = nullptr;
  if (count == 0) return 0;
  SIZE_T bytes = (SIZE_T)count * sizeof(HeapRange);
  HeapRange* copy = (HeapRange*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
  SIZE_T read = 0;
  if (!copy ||
      !ReadProcessMemory(gameProcess, (LPCVOID)(uintptr_t)request.heapRangeListAddress, copy, bytes,
                         &read) ||
      read != bytes) {
    HelperLogLine("nao consegui ler as %ld faixas de heap (erro %lu): o dump sai sem elas", count,
                  GetLastError());
    return 0;
  }
  *ranges = copy;
  return count;
}

static int RunHelper() {
  OpenHelperLogWhereWritable();
  SetUnhandledExceptionFilter(HelperCrashFilter);

  HelperArguments arguments;
  if (!ParseHelperCommandLine(GetCommandLineW(), &arguments)) {
    HelperLogLine(
        "uso: ZK_CrashDump.exe <pid> <endereco do pedido> [handle]. Este programa e' "
        "chamado pelo ZK_CrashLog.asi; nao faz nada sozinho.");
    return kHelperUsageOrCrash;
  }
  DWORD processId = arguments.processId;
  uint64_t requestAddress = arguments.requestAddress;

  HANDLE inherited = (HANDLE)(uintptr_t)arguments.handleValue;
  bool usesInherited = IsHandleToGame(inherited, processId);
  if (usesInherited) {
    gameProcess = inherited;
  } else {
    HANDLE opened = OpenProcess(kGameAccess, FALSE, processId);
    if (!opened) {
      HelperLogLine(ZK_TEXT_GAME_NOT_OPENED " %lu (erro %lu)", processId, GetLastError());
      return kHelperNoGame;
    }
    gameProcess = opened;
  }

  // Nothing of the request is used before its magic, version and process id have been checked.
  DumpRequest copy = {};
  SIZE_T read = 0;
  if (!ReadProcessMemory(gameProcess, (LPCVOID)(uintptr_t)requestAddress, &copy, sizeof copy,
                         &read) ||
      read != sizeof copy) {
    HelperLogLine(ZK_TEXT_REQUEST_NOT_READ " em 0x%llX (erro %lu)", requestAddress, GetLastError());
    return kHelperNoGame;
  }
  if (!AcceptRequest(&copy, processId)) {
    uint32_t magic;
    memcpy(&magic, copy.magic, sizeof magic);
    HelperLogLine(ZK_TEXT_REQUEST_INVALID " (magic 0x%08lX, versao %lu, pid %lu)",
                  (unsigned long)magic, (unsigned long)copy.version, (unsigned long)copy.processId);
    return kHelperNoGame;
  }
  request = copy;
  StartHelperPrivateText(gameProcess);

  // From here on the helper ends within 170 s; without the thread it still writes the dump.
  CreateThread(nullptr, 0, HelperWatchdog, nullptr, 0, nullptr);

  HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
  FARPROC writeDump = dbghelp ? GetProcAddress(dbghelp, "MiniDumpWriteDump") : nullptr;
  if (!writeDump) {
    HelperLogLine(ZK_TEXT_HELPER_NO_DBGHELP " (erro %lu)", GetLastError());
    return kHelperNothingWritten;
  }

  HeapRange* ranges = nullptr;
  LONG rangeCount = CopyHeapRanges(&ranges);

  // A dump whose exception names a thread that is gone misleads every reader: none is attached.
  int exceptionKind = AttachableException(&request);
  char exceptionText[kExceptionTextSize];
  if (exceptionKind == ZK_DUMP_NO_EXCEPTION && request.exceptionPresent != ZK_DUMP_NO_EXCEPTION) {
    _snprintf(exceptionText, kExceptionTextSize, "sem excecao associada: a thread %lu ja terminou",
              (unsigned long)request.exceptionThreadId);
    exceptionText[kExceptionTextSize - 1] = '\0';
  } else {
    lstrcpynA(exceptionText, AttachedExceptionWords(exceptionKind, request.terminationCode),
              kExceptionTextSize);
  }
  HelperLogLine(ZK_TEXT_REQUEST_READ
                "%lu, codigo 0x%08lX, tipo %s, %s, %ld faixas de heap; "
                "acesso ao jogo por %s",
                (unsigned long)request.processId, (unsigned long)request.terminationCode,
                request.dumpType < kDumpMedium ? "pequeno" : "medio", exceptionText, rangeCount,
                usesInherited ? "handle herdado" : "OpenProcess");

  DumpJob job = {gameProcess,  requestAddress, &request,
                 ranges,       rangeCount,     (MiniDumpWriteDumpFn)(void*)writeDump,
                 exceptionKind};
  int result = RunDumpChain(&job);
  if (result != kHelperNothingWritten) LogSymbolStack(&job, dbghelp);
  return result;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return RunHelper(); }
