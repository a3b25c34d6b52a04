// ZK_CrashDump's internal interfaces: the helper's log line, and the chain of dump attempts that
// start-up hands the validated request to. Nothing here is shared with the plug-in.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "shared/dump_request.h"
#include "shared/minidump_callback.h"
#include "shared/minidump_writer.h"

#if defined(__GNUC__)
#define ZK_HELPER_PRINTF(fmt, args) __attribute__((format(ms_printf, fmt, args)))
#else
#define ZK_HELPER_PRINTF(fmt, args)
#endif

// Opens (once) the shared log for appending; false leaves the helper silent.
bool OpenHelperLog(const wchar_t* path);
// Opens the log next to the program, else in %LOCALAPPDATA%\ZK_CrashLog\, as the plug-in does.
void OpenHelperLogWhereWritable();
// One "hh:mm:ss.mmm [ZK_CrashDump] " line of at most kHelperLineSize - 1 bytes; any thread, no
// lock.
void HelperLogLine(const char* format, ...) ZK_HELPER_PRINTF(1, 2);

// Reads [log] Privado of the game's ZK_CrashLog.ini and, on (the default), the names to hide.
void StartHelperPrivateText(HANDLE game);
// A path as the helper's lines show it: ToLogText, then the names hidden as the plug-in does.
int ToHelperLogText(const WCHAR* text, char* out, int size);

// What the chain of attempts works from; filled by start-up once the request is valid.
struct DumpJob {
  HANDLE game;                // query, read, dup-handle and terminate rights at least
  uint64_t requestAddress;    // the DumpRequest in the game; +40 is its EXCEPTION_POINTERS
  const DumpRequest* request; // the helper's copy, path terminated
  const HeapRange* ranges;    // the helper's copy of the list, or null
  LONG rangeCount;            // usable entries in `ranges`, 0..6000
  MiniDumpWriteDumpFn writeDump;
  int exceptionKind; // what the dumps attach: the request's, or ZK_DUMP_NO_EXCEPTION
                     // when the exception's thread has ended
};

// The words for what a dump attaches ("com a excecao", "com o marcador do fim", ...).
const char* AttachedExceptionWords(int exceptionKind, uint32_t terminationCode);

// Runs the attempts for the request's dump type; returns kHelperDumpWritten,
// kHelperSmallerDumpWritten or kHelperNothingWritten.
int RunDumpChain(const DumpJob* job);

// Once the dump is written: "pilha com simbolos (thread N):" and the frames of the dump's thread
// named from the modules' symbols, within a few seconds; off with [dump] PilhaComSimbolos=0.
void LogSymbolStack(const DumpJob* job, HMODULE dbghelp);

// "scriptWait+0x71" (or "#12+0x71" for an ordinal-only export) for `address` in the game's module
// at `base`: its nearest export at or below, within the same code section; false when none.
bool GameExportNameAt(HANDLE game, uint64_t base, uint64_t address, char* text, size_t size);
