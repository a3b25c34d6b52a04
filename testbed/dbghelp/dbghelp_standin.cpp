// Stand-in MiniDumpWriteDump. Reads its script from dbghelp_standin.txt next to the DLL: line n
// says what the n-th call does (the last line repeats). Appends one record per call, and what the
// callback answered, to dbghelp_standin.log next to the DLL. Verbs:
//   write N        write N bytes and succeed          empty       succeed and write nothing
//   fail N ERR     write N bytes, fail with ERR        hang        never return (600 s)
//   cancel N       write N bytes, then ask CancelCallback every 50 ms until it cancels
//   memory N       pull MemoryCallback until FALSE, probe ReadMemoryFailureCallback, write N
//   crash          fault inside the writer
//   slowread N     read the exception record, set the event "zk_standin_between_reads", wait
//                  1.5 s, read the context (as a real writer reads them at different moments),
//                  record both, write N bytes
// The callback records are built and read at the vendor's offsets, not through the SDK header.
#include <windows.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
// Vendor layout of MINIDUMP_CALLBACK_INPUT and MINIDUMP_CALLBACK_OUTPUT (52 bytes, one union).
const size_t kInputTypeOffset = 12;
const size_t kOutputSize = 52;
const int kMemoryCallback = 5;
const int kCancelCallback = 6;
const int kReadMemoryFailureCallback = 14;
const unsigned char kGuard = 0xAB;

typedef BOOL(CALLBACK* RawCallback)(PVOID param, void* input, void* output);
struct CallbackInformation {
  RawCallback routine;
  PVOID param;
};
#pragma pack(push, 4)
struct ExceptionInformation {
  DWORD threadId;
  void* pointers;
  BOOL clientPointers;
};
#pragma pack(pop)

HMODULE self = nullptr; // this DLL, for the paths of the script and the record
LONG calls = 0;         // MiniDumpWriteDump calls so far

void PathNextToSelf(const char* name, char* out, size_t size) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  path[length] = '\0';
  snprintf(out, size, "%s%s", path, name);
}

void Record(const char* format, ...) {
  char path[MAX_PATH + 32];
  PathNextToSelf("dbghelp_standin.log", path, sizeof path);
  char line[512];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line - 2, format, args);
  va_end(args);
  if (length < 0 || length > (int)sizeof line - 3) length = sizeof line - 3;
  line[length++] = '\n';
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, (DWORD)length, &written, nullptr);
  CloseHandle(file);
}

// The script line for call `index` (0-based); the last line stands for every later call.
void ScriptLine(int index, char* out, size_t size) {
  char path[MAX_PATH + 32];
  PathNextToSelf("dbghelp_standin.txt", path, sizeof path);
  out[0] = '\0';
  FILE* file = fopen(path, "r");
  if (!file) return;
  char line[256];
  for (int i = 0; fgets(line, sizeof line, file); ++i) {
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') continue;
    snprintf(out, size, "%s", line);
    if (i >= index) break;
  }
  fclose(file);
}

void WriteBytes(HANDLE file, unsigned long long count) {
  static char block[65536];
  memset(block, 'M', sizeof block);
  while (count > 0) {
    DWORD chunk = count > sizeof block ? (DWORD)sizeof block : (DWORD)count;
    DWORD written = 0;
    if (!WriteFile(file, block, chunk, &written, nullptr) || written == 0) return;
    count -= written;
  }
}

struct Call {
  const CallbackInformation* callback;
  alignas(8) unsigned char input[512];
  alignas(8) unsigned char output[96];
};

BOOL Ask(Call& call, int type) {
  memset(call.input, 0, sizeof call.input);
  memcpy(call.input + kInputTypeOffset, &type, sizeof type);
  return call.callback->routine(call.callback->param, call.input, call.output);
}

bool GuardIntact(const Call& call) {
  for (size_t i = kOutputSize; i < sizeof call.output; ++i)
    if (call.output[i] != kGuard) return false;
  return true;
}

void PullMemoryRanges(Call& call) {
  for (int i = 0; i < 10000; ++i) {
    memset(call.output, 0, kOutputSize);
    memset(call.output + kOutputSize, kGuard, sizeof call.output - kOutputSize);
    if (!Ask(call, kMemoryCallback)) break;
    uint64_t base;
    uint32_t size;
    memcpy(&base, call.output + 0, sizeof base);
    memcpy(&size, call.output + 8, sizeof size);
    Record("range 0x%llX %lu", (unsigned long long)base, (unsigned long)size);
  }
  Record("ranges end");
}

void ProbeReadFailure(Call& call) {
  memset(call.output, kGuard, sizeof call.output);
  BOOL result = Ask(call, kReadMemoryFailureCallback);
  int32_t status;
  memcpy(&status, call.output, sizeof status);
  Record("readfailure result %d status 0x%08lX guard %s", result, (unsigned long)status,
         GuardIntact(call) ? "intact" : "overwritten");
}

// Asks CancelCallback until it cancels; bounded at 300 s so that the stand-in always returns.
bool AskUntilCancelled(Call& call) {
  ULONGLONG started = GetTickCount64();
  while (GetTickCount64() - started < 300000) {
    memset(call.output, 0, kOutputSize);
    memset(call.output + kOutputSize, kGuard, sizeof call.output - kOutputSize);
    Ask(call, kCancelCallback);
    BOOL checkCancel, cancel;
    memcpy(&checkCancel, call.output + 0, sizeof checkCancel);
    memcpy(&cancel, call.output + 4, sizeof cancel);
    if (!GuardIntact(call)) Record("cancel guard overwritten");
    if (cancel) {
      Record("cancelled after %llu ms", GetTickCount64() - started);
      return true;
    }
    if (!checkCancel) {
      Record("cancel checks stopped");
      return false;
    }
    Sleep(50);
  }
  return false;
}
} // namespace

extern "C" __declspec(dllexport) BOOL WINAPI
    MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, DWORD type,
                      const ExceptionInformation* exception, void* userStreams,
                      const CallbackInformation* callback) {
  int index = (int)InterlockedIncrement(&calls) - 1;
  char line[256];
  ScriptLine(index, line, sizeof line);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) size.QuadPart = -1;
  Record(
      "call %d type 0x%lX size %lld pid %lu process %s exception %s thread %lu pointers 0x%llX "
      "client %d streams %s callback %s",
      index + 1, (unsigned long)type, (long long)size.QuadPart, (unsigned long)processId,
      GetProcessId(process) == processId ? "matches" : "differs", exception ? "yes" : "no",
      exception ? exception->threadId : 0ul,
      exception ? (unsigned long long)(uintptr_t)exception->pointers : 0ull,
      exception ? exception->clientPointers : 0, userStreams ? "yes" : "no",
      callback && callback->routine ? "yes" : "no");

  char verb[32] = "";
  unsigned long long bytes = 0;
  unsigned long error = 0;
  sscanf(line, "%31s %llu %lu", verb, &bytes, &error);
  Call call;
  call.callback = callback;
  bool canCall = callback && callback->routine;

  if (strcmp(verb, "write") == 0) {
    WriteBytes(file, bytes);
    return TRUE;
  }
  if (strcmp(verb, "empty") == 0) return TRUE;
  if (strcmp(verb, "fail") == 0) {
    WriteBytes(file, bytes);
    SetLastError(error);
    return FALSE;
  }
  if (strcmp(verb, "cancel") == 0 && canCall) {
    WriteBytes(file, bytes);
    if (AskUntilCancelled(call)) {
      SetLastError(HRESULT_FROM_WIN32(ERROR_CANCELLED));
      return FALSE;
    }
    return TRUE;
  }
  if (strcmp(verb, "memory") == 0 && canCall) {
    PullMemoryRanges(call);
    ProbeReadFailure(call);
    WriteBytes(file, bytes);
    return TRUE;
  }
  if (strcmp(verb, "slowread") == 0 && exception && exception->pointers) {
    const EXCEPTION_POINTERS* pointers = (const EXCEPTION_POINTERS*)exception->pointers;
    unsigned long long recordTag = pointers->ExceptionRecord->ExceptionInformation[1];
    HANDLE between = CreateEventA(nullptr, TRUE, FALSE, "zk_standin_between_reads");
    if (between) SetEvent(between);
    Sleep(1500);
    unsigned long long contextTag = pointers->ContextRecord->R12;
    Record("exception read: thread %lu record 0x%llX context 0x%llX", exception->threadId,
           recordTag, contextTag);
    WriteBytes(file, bytes);
    return TRUE;
  }
  if (strcmp(verb, "hang") == 0) {
    Sleep(600000);
    return FALSE;
  }
  if (strcmp(verb, "crash") == 0) {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    return FALSE;
  }
  Record("no script for call %d: '%s'", index + 1, line);
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) self = instance;
  return TRUE;
}
