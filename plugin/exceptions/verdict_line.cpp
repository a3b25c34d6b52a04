// The one line a player can paste: "RESUMO: acesso ESCRITA em 0x0 (ponteiro nulo) em zk_host.exe
// 1.2.3.4 +0x44F0 (funcao)". Written first by the unhandled report and the end report, from the
// exception record or the end's status and its caller. Runs in the filter and the end hook:
// stack buffers only, every foreign byte probed.
#include <stdio.h>
#include <string.h>

#include "exceptions/exceptions_internal.h"

namespace {
const DWORD kAccessViolation = 0xC0000005;
const DWORD kStackOverflow = 0xC00000FD;
const DWORD kCppException = 0xE06D7363;
const DWORD kStackBufferOverrun = 0xC0000409; // what __fastfail raises
const uintptr_t kNullPageEnd = 0x10000; // nothing is ever mapped below: a null pointer's reach
const int kMaxCallerFrames = 48;
const int kMaxPlaceFrames = 16; // system frames above the game's call: dispatch, raise, copy
const size_t kKindTextSize = 256;

struct CodeName {
  DWORD code;
  const char* words;
};
// Codes a player meets most, in words; any other is given by its number alone.
const CodeName kCodeNames[] = {
    {0x80000003, "breakpoint"},
    {0xC000001D, "instrucao ilegal"},
    {0xC0000094, "divisao inteira por zero"},
    {0xC0000096, "instrucao privilegiada"},
    {0xC0000374, "heap corrompido"},
    {0xC0000602, "fail fast"},
};

const char* AccessKind(ULONG_PTR access) {
  if (access == 0) return "LEITURA";
  if (access == 1) return "ESCRITA";
  return "EXECUCAO";
}

// The first thrown type's decorated name (".?AVruntime_error@std@@") from an MSVC throw record.
bool FirstThrownType(const EXCEPTION_RECORD* record, char* name, int capacity) {
  name[0] = '\0';
  if (record->NumberParameters < 4) return false;
  uintptr_t throwInfo = record->ExceptionInformation[2], base = record->ExceptionInformation[3];
  if (!IsReadable(throwInfo, 16)) return false;
  DWORD arrayOffset = *(const DWORD*)(throwInfo + 12);
  if (arrayOffset == 0 || !IsReadable(base + arrayOffset, 8)) return false;
  uintptr_t catchable = base + *(const DWORD*)(base + arrayOffset + 4);
  if (!IsReadable(catchable, 8)) return false;
  ReadPrintableString(base + *(const DWORD*)(catchable + 4) + 16, name, capacity);
  return name[0] == '.';
}

void ComposeKind(const EXCEPTION_RECORD* record, char* kind) {
  DWORD code = record->ExceptionCode;
  int written = -1;
  if (code == kAccessViolation && record->NumberParameters >= 2) {
    uintptr_t address = record->ExceptionInformation[1];
    written = _snprintf(kind, kKindTextSize, "acesso %s em 0x%llX%s",
                        AccessKind(record->ExceptionInformation[0]), (unsigned long long)address,
                        address < kNullPageEnd ? " (ponteiro nulo)" : "");
  } else if (code == kStackOverflow) {
    written = _snprintf(kind, kKindTextSize, "estouro de pilha");
  } else if (code == kCppException) {
    char type[kTypeNameSize];
    bool known = FirstThrownType(record, type, sizeof type);
    written =
        _snprintf(kind, kKindTextSize, "excecao C++ %s", known ? type : "de tipo desconhecido");
  } else if (code == kStackBufferOverrun) {
    written =
        record->NumberParameters >= 1
            ? _snprintf(kind, kKindTextSize, "fail fast 0x%08lX (codigo %llu)", (unsigned long)code,
                        (unsigned long long)record->ExceptionInformation[0])
            : _snprintf(kind, kKindTextSize, "fail fast 0x%08lX", (unsigned long)code);
  } else {
    const char* words = nullptr;
    for (const CodeName& known : kCodeNames)
      if (known.code == code) words = known.words;
    written =
        words ? _snprintf(kind, kKindTextSize, "excecao 0x%08lX (%s)", (unsigned long)code, words)
              : _snprintf(kind, kKindTextSize, "excecao 0x%08lX", (unsigned long)code);
  }
  if (written < 0 || (size_t)written >= kKindTextSize) kind[kKindTextSize - 1] = '\0';
}

void Join(char* text, const char* kind, uintptr_t place) {
  char where[kPlaceTextSize];
  if (place) DescribeCodePlace(place, where);
  int written = place ? _snprintf(text, kVerdictTextSize, "RESUMO: %s em %s", kind, where)
                      : _snprintf(text, kVerdictTextSize, "RESUMO: %s", kind);
  if (written < 0 || (size_t)written >= kVerdictTextSize) text[kVerdictTextSize - 1] = '\0';
}

bool IsOwnModule(HMODULE module) { return module == ModuleContaining((uintptr_t)&IsOwnModule); }

bool IsSystemModule(HMODULE module) {
  wchar_t path[MAX_PATH];
  DWORD length = ModulePathW(module, path, MAX_PATH);
  return length > 0 && length < MAX_PATH && IsSystemModulePath(path);
}

bool InSystemModule(uintptr_t address) {
  HMODULE module = ModuleContaining(address);
  return module && IsSystemModule(module);
}

// The first frame of the faulting thread outside the Windows folder: a C++ throw or a custom code
// is raised inside the system's RaiseException, a fault may lie in a system copy routine, and the
// place that tells the player something is the game's or the mod's call. 0 when none is found.
uintptr_t FirstFrameOutsideSystem(const CONTEXT* context) {
  CONTEXT frame = *context;
  for (int i = 0; i < kMaxPlaceFrames && frame.Rip != 0; ++i) {
    if (!InSystemModule((uintptr_t)frame.Rip)) return (uintptr_t)frame.Rip;
    UnwindStep step = UnwindOneFrame(&frame);
    if (step == kUnwindBlocked) return 0;
    if (step == kLeafFrame) {
      if (!IsReadable((uintptr_t)frame.Rsp, 8)) return 0;
      frame.Rip = *(const DWORD64*)frame.Rsp;
      frame.Rsp += 8;
    }
  }
  return 0;
}

// The caller of the end: the first frame outside this plug-in and outside the Windows folder (the
// game's or a mod's call), else the first one outside the plug-in; 0 when none.
uintptr_t EndingCaller() {
  PVOID frames[kMaxCallerFrames];
  USHORT count = RtlCaptureStackBackTrace(0, kMaxCallerFrames, frames, nullptr);
  uintptr_t firstOutside = 0;
  for (USHORT i = 0; i < count; ++i) {
    uintptr_t address = (uintptr_t)frames[i];
    HMODULE module = ModuleContaining(address);
    if (!module || IsOwnModule(module)) continue;
    if (!firstOutside) firstOutside = address;
    if (!IsSystemModule(module)) return address;
  }
  return firstOutside;
}
} // namespace

void ComposeExceptionVerdict(const EXCEPTION_RECORD* record, const CONTEXT* context, char* text) {
  char kind[kKindTextSize];
  ComposeKind(record, kind);
  uintptr_t place = (uintptr_t)record->ExceptionAddress;
  if (context && InSystemModule(place)) {
    uintptr_t caller = FirstFrameOutsideSystem(context);
    if (caller) place = caller;
  }
  Join(text, kind, place);
}

void ComposeEndVerdict(LONG status, bool failFast, uintptr_t caller,
                       const SavedExceptionCopy* saved, char* text) {
  char kind[kKindTextSize];
  uintptr_t place = caller;
  // An end with the code of the exception that explains it (SavedExceptionEndsGame) is that
  // exception's end: it says more. Its context's stack has moved on since, so the place is the
  // exception's own address, or the ending call when that lies in the system.
  if (!failFast && status < 0 && saved && saved->saved &&
      saved->record.ExceptionCode == (DWORD)status) {
    ComposeKind(&saved->record, kind);
    uintptr_t address = (uintptr_t)saved->record.ExceptionAddress;
    if (!InSystemModule(address) || !caller) place = address;
  } else if (failFast) {
    _snprintf(kind, kKindTextSize, "fail fast 0x%08lX", (unsigned long)status);
  } else if (status < 0) {
    _snprintf(kind, kKindTextSize, "fim com erro 0x%08lX", (unsigned long)status);
  } else {
    _snprintf(kind, kKindTextSize, "fim com codigo %ld", (long)status);
  }
  kind[kKindTextSize - 1] = '\0';
  Join(text, kind, place);
}

void LogExceptionVerdict(const EXCEPTION_POINTERS* pointers) {
  char text[kVerdictTextSize];
  ComposeExceptionVerdict(pointers->ExceptionRecord, pointers->ContextRecord, text);
  LogLine("%s", text);
}

void LogEndVerdict(LONG status, bool failFast) {
  char text[kVerdictTextSize];
  const SavedExceptionCopy* saved =
      SavedExceptionEndsGame((DWORD)status) ? &SavedException : nullptr;
  ComposeEndVerdict(status, failFast, EndingCaller(), saved, text);
  LogLine("%s", text);
}
