// Game-side scenarios for ZK_CrashDump: the host keeps a DumpRequest and a heap range list in its
// own memory, as the plug-in does, and tells the test where they are through request.txt in its
// folder; the test then starts the helper against it. The host itself never starts the helper.
//   request [key=value ...] end
// keys: type, code, exception (0/1: a saved exception of a thread that stays blocked), count
// (the count field as written), list (0: null list address), ranges (comma list of good, big,
// zero, low, partial, guard), magic, version, pid, path (long: 260 characters, no terminator;
// missing: in a folder that does not exist).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../shared/dump_request.h"
#include "scenario.h"

namespace {
DumpRequest request;                           // read by the helper across processes
HeapRange ranges[ZK_HEAP_RANGE_CAPACITY + 16]; // the list the request points at
EXCEPTION_RECORD savedRecord;                  // the "saved exception", as the plug-in keeps it
CONTEXT savedContext;
HANDLE savedReady = nullptr;

// Stands for a game thread that faulted: its context is saved, then it stays blocked, as the
// faulting thread of a dying game does.
DWORD WINAPI FaultingThread(LPVOID) {
  RtlCaptureContext(&savedContext);
  savedRecord.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  savedRecord.ExceptionAddress = (PVOID)savedContext.Rip;
  savedRecord.NumberParameters = 2;
  savedRecord.ExceptionInformation[0] = 0;
  savedRecord.ExceptionInformation[1] = 0x10;
  SetEvent(savedReady);
  Sleep(INFINITE);
  return 0;
}

uint64_t Range(const char* kind, uint32_t* length) {
  *length = ZK_HEAP_RANGE_LENGTH;
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  DWORD page = system.dwPageSize;
  if (strcmp(kind, "good") == 0) {
    char* block = (char*)VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    memset(block, 0x5A, 65536);
    return (uint64_t)(uintptr_t)(block + 4096);
  }
  if (strcmp(kind, "big") == 0) {
    *length = 2 * 1048576;
    return (uint64_t)(uintptr_t)VirtualAlloc(nullptr, *length, MEM_COMMIT | MEM_RESERVE,
                                             PAGE_READWRITE);
  }
  if (strcmp(kind, "zero") == 0) {
    *length = 0;
    return (uint64_t)(uintptr_t)VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE,
                                             PAGE_READWRITE);
  }
  if (strcmp(kind, "low") == 0) return 0x1000;
  if (strcmp(kind, "partial") == 0 || strcmp(kind, "guard") == 0) {
    // First page committed; the second, which the range runs into, is not (or is a guard page).
    char* block = (char*)VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS);
    VirtualAlloc(block, page, MEM_COMMIT, PAGE_READWRITE);
    if (strcmp(kind, "guard") == 0)
      VirtualAlloc(block + page, page, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);
    return (uint64_t)(uintptr_t)(block + page - 1024);
  }
  return 0;
}

void FillRanges(const char* list) {
  char copy[512];
  snprintf(copy, sizeof copy, "%s", list);
  int count = 0;
  for (char* kind = strtok(copy, ","); kind && count < ZK_HEAP_RANGE_CAPACITY;
       kind = strtok(nullptr, ",")) {
    uint32_t length = 0;
    ranges[count].start = Range(kind, &length);
    ranges[count].length = length;
    ++count;
    printf("host: range %s 0x%llX %u\n", kind, (unsigned long long)ranges[count - 1].start, length);
  }
  request.heapRangeCount = count;
}

void WriteRequestFile() {
  char path[MAX_PATH + 16];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  snprintf(path + length, sizeof path - length, "request.txt");
  // pid, request address, then the saved exception's thread and address (0 without one)
  char text[160];
  int size =
      snprintf(text, sizeof text, "%lu %llX %lu %llX\n", GetCurrentProcessId(),
               (unsigned long long)(uintptr_t)&request, (unsigned long)request.exceptionThreadId,
               (unsigned long long)(uintptr_t)savedRecord.ExceptionAddress);
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, text, (DWORD)size, &written, nullptr);
  CloseHandle(file);
}

enum PathKind { kUsualPath, kLongPath, kMissingFolder };

void DefaultPath(wchar_t* out, size_t count, PathKind kind) {
  wchar_t folder[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, folder, MAX_PATH);
  while (length > 0 && folder[length - 1] != L'\\') --length;
  folder[length] = L'\0';
  if (kind == kUsualPath) {
    _snwprintf(out, count, L"%lsZK_CrashLog_20260102_030405.dmp", folder);
    return;
  }
  if (kind == kMissingFolder) {
    _snwprintf(out, count, L"%lsnao_existe\\ZK_CrashLog_20260102_030405.dmp", folder);
    return;
  }
  // 260 characters and no terminator: the helper must cut at 259.
  for (size_t i = 0; i < ZK_DUMP_PATH_SIZE; ++i) out[i] = L'x';
  memcpy(out, folder, length * sizeof(wchar_t));
  memcpy(out + length, L"long_", 5 * sizeof(wchar_t));
}

int Request(int argc, char** argv) {
  memcpy(request.magic, ZK_DUMP_REQUEST_MAGIC, 4);
  request.version = ZK_DUMP_REQUEST_VERSION;
  request.processId = GetCurrentProcessId();
  request.terminationCode = EXCEPTION_ACCESS_VIOLATION;
  request.dumpType = 2;
  request.heapRangeListAddress = (uint64_t)(uintptr_t)ranges;
  request.exceptionRecordAddress = (uint64_t)(uintptr_t)&savedRecord;
  request.contextAddress = (uint64_t)(uintptr_t)&savedContext;
  DefaultPath(request.dumpPath, ZK_DUMP_PATH_SIZE, kUsualPath);
  int used = 0;
  for (; used < argc && strcmp(argv[used], "end") != 0; ++used) {
    char key[32] = "";
    const char* value = strchr(argv[used], '=');
    if (!value) return -1;
    snprintf(key, sizeof key, "%.*s", (int)(value - argv[used]), argv[used]);
    ++value;
    if (strcmp(key, "type") == 0) request.dumpType = atoi(value);
    else if (strcmp(key, "code") == 0) request.terminationCode = strtoul(value, nullptr, 0);
    else if (strcmp(key, "ranges") == 0) FillRanges(value);
    else if (strcmp(key, "count") == 0) request.heapRangeCount = atoi(value);
    else if (strcmp(key, "list") == 0) request.heapRangeListAddress = strtoull(value, nullptr, 0);
    else if (strcmp(key, "magic") == 0) memcpy(request.magic, value, 4);
    else if (strcmp(key, "version") == 0) request.version = strtoul(value, nullptr, 0);
    else if (strcmp(key, "pid") == 0) request.processId = strtoul(value, nullptr, 0);
    else if (strcmp(key, "path") == 0)
      DefaultPath(request.dumpPath, ZK_DUMP_PATH_SIZE,
                  strcmp(value, "long") == 0 ? kLongPath : kMissingFolder);
    else if (strcmp(key, "exception") == 0 && atoi(value) == 1) {
      savedReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      DWORD threadId = 0;
      CreateThread(nullptr, 0, FaultingThread, nullptr, 0, &threadId);
      WaitForSingleObject(savedReady, 10000);
      request.exceptionThreadId = threadId;
      request.exceptionPresent = 1;
      printf("host: faulting thread %lu\n", threadId);
    } else return -1;
  }
  if (used == argc) return -1;
  WriteRequestFile();
  return used + 1;
}
} // namespace

ZK_SCENARIO("request", Request);
