// After the dump: the stack of the thread the dump opens at, named with the system's symbol engine
// ("#00 zk_host.exe+0x44F0 Crash (scenarios_exceptions.cpp:221)"), from the symbols next to the
// game's modules (PDB by the module's CodeView record, or the DWARF our MinGW builds carry). Runs
// on a thread of its own that RunHelper waits for a few seconds at most: the game is blocked in
// its end meanwhile. Symbols only from local folders: the search path is given, never a server.
#include "helper.h"

#include <dbghelp.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <string.h>

static_assert(sizeof(SYMBOL_INFO) == 88 && offsetof(SYMBOL_INFO, Name) == 84, "SYMBOL_INFO layout");
static_assert(sizeof(IMAGEHLP_LINE64) == 40 && offsetof(IMAGEHLP_LINE64, FileName) == 24,
              "IMAGEHLP_LINE64 layout");
static_assert(sizeof(STACKFRAME64) == 264, "STACKFRAME64 layout");

namespace {
const UINT kDefaultWaitSeconds = 10; // the game is blocked in its end meanwhile
const UINT kLongestWaitSeconds = 30;
const int kMaxModules = 1024;
const int kSnapshotAttempts = 3;
const int kMaxFrames = 64;
const int kMaxNameLength = 512;
const size_t kSearchPathSize = 8192;

typedef DWORD(WINAPI* SymSetOptionsFn)(DWORD options);
typedef BOOL(WINAPI* SymInitializeWFn)(HANDLE process, PCWSTR searchPath, BOOL invade);
typedef DWORD64(WINAPI* SymLoadModuleExWFn)(HANDLE process, HANDLE file, PCWSTR image,
                                            PCWSTR module, DWORD64 base, DWORD size,
                                            PMODLOAD_DATA data, DWORD flags);
typedef BOOL(WINAPI* StackWalk64Fn)(DWORD machine, HANDLE process, HANDLE thread,
                                    LPSTACKFRAME64 frame, PVOID context,
                                    PREAD_PROCESS_MEMORY_ROUTINE64 read,
                                    PFUNCTION_TABLE_ACCESS_ROUTINE64 tables,
                                    PGET_MODULE_BASE_ROUTINE64 moduleBase,
                                    PTRANSLATE_ADDRESS_ROUTINE64 translate);
typedef BOOL(WINAPI* SymFromAddrFn)(HANDLE process, DWORD64 address, PDWORD64 displacement,
                                    PSYMBOL_INFO symbol);
typedef BOOL(WINAPI* SymGetLineFromAddr64Fn)(HANDLE process, DWORD64 address, PDWORD displacement,
                                             PIMAGEHLP_LINE64 line);
typedef BOOL(WINAPI* SymCleanupFn)(HANDLE process);

// The symbol engine's entry points, looked up in the dbghelp the dump was written with.
struct SymbolEngine {
  SymSetOptionsFn setOptions;
  SymInitializeWFn initialize;
  SymLoadModuleExWFn loadModule;
  StackWalk64Fn stackWalk;
  PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTable;
  PGET_MODULE_BASE_ROUTINE64 moduleBase;
  SymFromAddrFn fromAddress;
  SymGetLineFromAddr64Fn lineFromAddress;
  SymCleanupFn cleanup;
};

struct GameModule {
  uint64_t base;
  DWORD size;
  bool loaded; // into the symbol engine
  wchar_t path[MAX_PATH];
};

// The work handed to the thread, and what it found (written by it alone). The thread ends with 1
// once the block is written, 0 when a line said why not.
struct SymbolWork {
  const DumpJob* job;
  HMODULE dbghelp;
  SymbolEngine engine;
  GameModule modules[kMaxModules];
  int moduleCount;
};
SymbolWork work; // large, and owned by the one symbol thread once it starts

bool LookUp(HMODULE dbghelp, SymbolEngine* engine) {
  engine->setOptions = (SymSetOptionsFn)(void*)GetProcAddress(dbghelp, "SymSetOptions");
  engine->initialize = (SymInitializeWFn)(void*)GetProcAddress(dbghelp, "SymInitializeW");
  engine->loadModule = (SymLoadModuleExWFn)(void*)GetProcAddress(dbghelp, "SymLoadModuleExW");
  engine->stackWalk = (StackWalk64Fn)(void*)GetProcAddress(dbghelp, "StackWalk64");
  engine->functionTable =
      (PFUNCTION_TABLE_ACCESS_ROUTINE64)(void*)GetProcAddress(dbghelp, "SymFunctionTableAccess64");
  engine->moduleBase =
      (PGET_MODULE_BASE_ROUTINE64)(void*)GetProcAddress(dbghelp, "SymGetModuleBase64");
  engine->fromAddress = (SymFromAddrFn)(void*)GetProcAddress(dbghelp, "SymFromAddr");
  engine->lineFromAddress =
      (SymGetLineFromAddr64Fn)(void*)GetProcAddress(dbghelp, "SymGetLineFromAddr64");
  engine->cleanup = (SymCleanupFn)(void*)GetProcAddress(dbghelp, "SymCleanup");
  return engine->setOptions && engine->initialize && engine->loadModule && engine->stackWalk &&
         engine->functionTable && engine->moduleBase && engine->fromAddress &&
         engine->lineFromAddress && engine->cleanup;
}

GameModule* AddModule(uint64_t base, DWORD size) {
  GameModule& module = work.modules[work.moduleCount++];
  module.base = base;
  module.size = size;
  module.loaded = false;
  return &module;
}

// One snapshot of the game's module list. Asking per module (K32GetModuleInformation and
// K32GetModuleFileNameExW) walks the game's loader list from its start each time: under Wine, with
// a read of the game's memory per entry, that took seconds for a hundred modules.
bool ListModulesFromSnapshot(HANDLE game) {
  HANDLE snapshot = INVALID_HANDLE_VALUE;
  // The snapshot fails with ERROR_BAD_LENGTH while the game's list changes under it.
  for (int attempt = 0; attempt < kSnapshotAttempts && snapshot == INVALID_HANDLE_VALUE; ++attempt)
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetProcessId(game));
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  MODULEENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32FirstW(snapshot, &entry); more && work.moduleCount < kMaxModules;
       more = Module32NextW(snapshot, &entry))
    lstrcpynW(AddModule((uint64_t)(uintptr_t)entry.modBaseAddr, entry.modBaseSize)->path,
              entry.szExePath, MAX_PATH);
  CloseHandle(snapshot);
  return work.moduleCount > 0;
}

// The snapshot opens the game anew by its id; where that is refused, the inherited handle still
// lists the modules, one by one.
void ListModulesOneByOne(HANDLE game) {
  HMODULE handles[kMaxModules];
  DWORD bytes = 0;
  if (!K32EnumProcessModulesEx(game, handles, sizeof handles, &bytes, LIST_MODULES_ALL)) return;
  int count = (int)(bytes / sizeof(HMODULE));
  for (int i = 0; i < count && i < kMaxModules; ++i) {
    MODULEINFO info = {};
    wchar_t path[MAX_PATH];
    if (K32GetModuleInformation(game, handles[i], &info, sizeof info) &&
        K32GetModuleFileNameExW(game, handles[i], path, MAX_PATH))
      lstrcpyW(AddModule((uint64_t)(uintptr_t)info.lpBaseOfDll, info.SizeOfImage)->path, path);
  }
}

void ListGameModules(HANDLE game) {
  work.moduleCount = 0;
  if (!ListModulesFromSnapshot(game)) ListModulesOneByOne(game);
}

GameModule* ModuleAt(uint64_t address) {
  for (int i = 0; i < work.moduleCount; ++i)
    if (address >= work.modules[i].base && address - work.modules[i].base < work.modules[i].size)
      return &work.modules[i];
  return nullptr;
}

// Loads the module holding `address` into the symbol engine, once. Only the modules the walk
// meets are loaded: under Wine loading one takes tens of milliseconds (more on a busy machine),
// so loading every module up front took seconds for a game with a hundred more modules.
const GameModule* LoadModuleAt(uint64_t address) {
  GameModule* module = ModuleAt(address);
  if (module && !module->loaded) {
    module->loaded = true;
    work.engine.loadModule(work.job->game, nullptr, module->path, nullptr, module->base,
                           module->size, nullptr, 0);
  }
  return module;
}

PVOID CALLBACK FunctionTableLoading(HANDLE game, DWORD64 address) {
  LoadModuleAt(address);
  return work.engine.functionTable(game, address);
}

DWORD64 CALLBACK ModuleBaseLoading(HANDLE game, DWORD64 address) {
  LoadModuleAt(address);
  return work.engine.moduleBase(game, address);
}

const wchar_t* FileNameOf(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* c = path; *c; ++c)
    if (*c == L'\\' || *c == L'/') name = c + 1;
  return name;
}

// Appends `folder` (the path up to its last separator) to the search path unless it is there.
void AddFolder(wchar_t* searchPath, const wchar_t* path) {
  wchar_t folder[MAX_PATH];
  lstrcpynW(folder, path, MAX_PATH);
  wchar_t* name = (wchar_t*)FileNameOf(folder);
  if (name == folder) return;
  name[-1] = L'\0';
  size_t length = (size_t)lstrlenW(searchPath), added = (size_t)lstrlenW(folder);
  for (const wchar_t* at = searchPath; (at = wcsstr(at, folder)) != nullptr; at += added)
    if ((at == searchPath || at[-1] == L';') && (at[added] == L';' || at[added] == L'\0')) return;
  if (length + added + 2 >= kSearchPathSize) return;
  if (length) searchPath[length++] = L';';
  lstrcpyW(searchPath + length, folder);
}

// "Crash (scenarios_exceptions.cpp:221)" with a line, "(Export+0x71)" with a name alone, the
// offset counted from the frame's own address as the plug-in's log counts it. A module the engine
// has no symbol for is named by its exports (Wine's engine knows an export at its first byte only).
void NameFrame(const SymbolEngine& engine, HANDLE game, const GameModule* module, uint64_t pc,
               uint64_t lookup, char* text, size_t size) {
  text[0] = '\0';
  union {
    SYMBOL_INFO info;
    char bytes[sizeof(SYMBOL_INFO) + kMaxNameLength];
  } symbol;
  memset(&symbol, 0, sizeof symbol);
  symbol.info.SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol.info.MaxNameLen = kMaxNameLength;
  DWORD64 displacement = 0;
  IMAGEHLP_LINE64 line = {};
  line.SizeOfStruct = sizeof line;
  DWORD lineDisplacement = 0;
  int written = 0;
  if (!engine.fromAddress(game, lookup, &displacement, &symbol.info)) {
    char name[kMaxNameLength];
    if (module && GameExportNameAt(game, module->base, pc, name, sizeof name))
      written = _snprintf(text, size, " (%s)", name);
  } else if (engine.lineFromAddress(game, lookup, &lineDisplacement, &line) && line.FileName) {
    const char* file = line.FileName;
    for (const char* c = line.FileName; *c; ++c)
      if (*c == '\\' || *c == '/') file = c + 1;
    written = _snprintf(text, size, " %s (%s:%lu)", symbol.info.Name, file,
                        (unsigned long)line.LineNumber);
  } else {
    written = _snprintf(text, size, " (%s+0x%llX)", symbol.info.Name,
                        (unsigned long long)(displacement + (pc - lookup)));
  }
  if (written < 0 || (size_t)written >= size) text[size - 1] = '\0';
}

void WriteFrame(const SymbolEngine& engine, HANDLE game, int index, uint64_t pc) {
  char name[kMaxNameLength + MAX_PATH];
  const GameModule* module = LoadModuleAt(pc);
  // A return address points after its call, which may end the function: look up the call itself.
  NameFrame(engine, game, module, pc, index == 0 ? pc : pc - 1, name, sizeof name);
  char file[2 * MAX_PATH];
  if (module && WideCharToMultiByte(CP_ACP, 0, FileNameOf(module->path), -1, file, sizeof file,
                                    nullptr, nullptr))
    HelperLogLine("    #%02d %s+0x%llX%s", index, file, (unsigned long long)(pc - module->base),
                  name);
  else HelperLogLine("    #%02d 0x%llX%s", index, (unsigned long long)pc, name);
}

DWORD WINAPI WriteSymbolStack(LPVOID) {
  const DumpJob* job = work.job;
  SymbolEngine& engine = work.engine;
  if (!LookUp(work.dbghelp, &engine)) {
    HelperLogLine("pilha com simbolos: o dbghelp.dll nao tem o leitor de simbolos");
    return 0;
  }
  CONTEXT context;
  SIZE_T read = 0;
  if (!ReadProcessMemory(job->game, (LPCVOID)(uintptr_t)job->request->contextAddress, &context,
                         sizeof context, &read) ||
      read != sizeof context) {
    HelperLogLine("pilha com simbolos: nao consegui ler o contexto da thread (erro %lu)",
                  GetLastError());
    return 0;
  }
  ListGameModules(job->game);
  static wchar_t searchPath[kSearchPathSize];
  searchPath[0] = L'\0';
  for (int i = 0; i < work.moduleCount; ++i) AddFolder(searchPath, work.modules[i].path);
  engine.setOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS |
                    SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
  if (!engine.initialize(job->game, searchPath, FALSE)) {
    HelperLogLine("pilha com simbolos: SymInitialize falhou (erro %lu)", GetLastError());
    return 0;
  }

  HelperLogLine("pilha com simbolos (thread %lu):", (unsigned long)job->request->exceptionThreadId);
  STACKFRAME64 frame = {};
  frame.AddrPC.Offset = context.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Rbp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  for (int index = 0; index < kMaxFrames; ++index) {
    if (!engine.stackWalk(IMAGE_FILE_MACHINE_AMD64, job->game, nullptr, &frame, &context, nullptr,
                          FunctionTableLoading, ModuleBaseLoading, nullptr) ||
        frame.AddrPC.Offset == 0)
      break;
    WriteFrame(engine, job->game, index, frame.AddrPC.Offset);
  }
  engine.cleanup(job->game);
  return 1;
}

// [dump] PilhaComSimbolos in the settings file next to the game's executable: the seconds the
// block may take, 0 to leave it out; 10 when the file or the key is missing.
UINT SymbolStackSeconds(HANDLE game) {
  wchar_t path[MAX_PATH + 32];
  DWORD length = MAX_PATH;
  if (!QueryFullProcessImageNameW(game, 0, path, &length)) return kDefaultWaitSeconds;
  wchar_t* name = (wchar_t*)FileNameOf(path);
  lstrcpyW(name, L"ZK_CrashLog.ini");
  int seconds = (int)GetPrivateProfileIntW(L"dump", L"PilhaComSimbolos", kDefaultWaitSeconds, path);
  if (seconds < 0) return 0;
  return (UINT)seconds > kLongestWaitSeconds ? kLongestWaitSeconds : (UINT)seconds;
}
} // namespace

void LogSymbolStack(const DumpJob* job, HMODULE dbghelp) {
  // Only a game that is ending has a thread held still at its failure; a hung one runs on.
  if (!job->request->exceptionPresent || job->request->terminationCode == ZK_HANG_DUMP_CODE) return;
  UINT seconds = SymbolStackSeconds(job->game);
  if (seconds == 0) {
    HelperLogLine("pilha com simbolos: desligada ([dump] PilhaComSimbolos=0)");
    return;
  }
  work.job = job;
  work.dbghelp = dbghelp;
  ULONGLONG started = GetTickCount64();
  HANDLE thread = CreateThread(nullptr, 0, WriteSymbolStack, nullptr, 0, nullptr);
  if (!thread) return;
  DWORD written = 0;
  if (WaitForSingleObject(thread, seconds * 1000) == WAIT_TIMEOUT)
    HelperLogLine("pilha com simbolos: desisti depois de %u s (o dump e o log acima valem)",
                  seconds);
  else if (GetExitCodeThread(thread, &written) && written)
    HelperLogLine("pilha com simbolos: pronta em %llu ms", GetTickCount64() - started);
  CloseHandle(thread);
}
