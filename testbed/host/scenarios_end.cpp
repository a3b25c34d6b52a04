// Ways for the stand-in game to end or to announce its end: a crash nothing handles, a direct
// termination, two threads terminating at once, a child process terminated, fail-fast, and the
// two message boxes. Each prints what the caller got back, so tests can compare with a plain run.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scenario.h"

namespace {
typedef VOID(WINAPI* RaiseFailFastExceptionFn)(PEXCEPTION_RECORD, PCONTEXT, DWORD);

HANDLE terminateTogether = nullptr; // released once both terminating threads are waiting on it
DWORD terminateCode = 0;

int EndWithAccessViolation(int, char**) {
  volatile int* nowhere = (volatile int*)(uintptr_t)0x10;
  *nowhere = 1;
  return 0;
}

int EndWithTerminate(int argc, char** argv) {
  if (argc < 1) return -1;
  TerminateProcess(GetCurrentProcess(), (UINT)strtoul(argv[0], nullptr, 0));
  return 1;
}

DWORD WINAPI TerminateWhenReleased(LPVOID) {
  WaitForSingleObject(terminateTogether, INFINITE);
  TerminateProcess(GetCurrentProcess(), terminateCode);
  return 0;
}

int EndFromTwoThreads(int argc, char** argv) {
  if (argc < 1) return -1;
  terminateCode = (DWORD)strtoul(argv[0], nullptr, 0);
  terminateTogether = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE threads[2];
  for (HANDLE& thread : threads)
    thread = CreateThread(nullptr, 0, TerminateWhenReleased, nullptr, 0, nullptr);
  Sleep(100);
  SetEvent(terminateTogether);
  WaitForMultipleObjects(2, threads, TRUE, 600000);
  printf("host: both terminating threads came back\n");
  return 1;
}

// Starts a suspended copy of this program (it never runs, so it writes nothing) and ends it.
int TerminateChild(int argc, char** argv) {
  if (argc < 1) return -1;
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  char commandLine[MAX_PATH + 16];
  snprintf(commandLine, sizeof commandLine, "\"%s\" sleep 60000", path);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &child)) {
    printf("host: child not started (%lu)\n", GetLastError());
    return 1;
  }
  TerminateProcess(child.hProcess, (UINT)strtoul(argv[0], nullptr, 0));
  WaitForSingleObject(child.hProcess, 10000);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  printf("host: child ended with %lu\n", code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return 1;
}

int FailFast(int argc, char** argv) {
  if (argc < 1) return -1;
  HMODULE kernelbase = GetModuleHandleA("kernelbase.dll");
  if (!kernelbase) kernelbase = GetModuleHandleA("kernel32.dll");
  RaiseFailFastExceptionFn failFast =
      (RaiseFailFastExceptionFn)(void*)GetProcAddress(kernelbase, "RaiseFailFastException");
  if (!failFast) {
    printf("host: no RaiseFailFastException\n");
    return 1;
  }
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = (DWORD)strtoul(argv[0], nullptr, 0);
  failFast(&record, nullptr, 0);
  printf("host: RaiseFailFastException came back\n");
  return 1;
}

void Widen(const char* text, wchar_t* wide, int size) {
  wide[0] = L'\0';
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, size);
  wide[size - 1] = L'\0';
}

int MessageBoxWide(int argc, char** argv) {
  if (argc < 2) return -1;
  wchar_t caption[256], text[1024];
  Widen(argv[0], caption, 256);
  Widen(argv[1], text, 1024);
  printf("host: messagebox result %d\n", MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONERROR));
  return 2;
}

int MessageBoxAnsi(int argc, char** argv) {
  if (argc < 2) return -1;
  printf("host: messagebox result %d\n",
         MessageBoxA(nullptr, argv[1], argv[0], MB_OK | MB_ICONERROR));
  return 2;
}

// A MessageBoxW text of N copies of U+00E9, two bytes each in UTF-8.
int MessageBoxLong(int argc, char** argv) {
  if (argc < 1) return -1;
  static wchar_t text[8192];
  int count = atoi(argv[0]);
  if (count < 0 || count >= 8192) return -1;
  for (int i = 0; i < count; ++i) text[i] = 0x00E9;
  text[count] = L'\0';
  printf("host: messagebox result %d\n", MessageBoxW(nullptr, text, L"Longa", MB_OK));
  return 1;
}

int MessageBoxNull(int, char**) {
  printf("host: messagebox result %d\n", MessageBoxA(nullptr, nullptr, nullptr, MB_OK));
  return 0;
}
} // namespace

ZK_SCENARIO("end-av", EndWithAccessViolation);
ZK_SCENARIO("end-terminate", EndWithTerminate);
ZK_SCENARIO("end-two-threads", EndFromTwoThreads);
ZK_SCENARIO("end-child", TerminateChild);
ZK_SCENARIO("end-failfast", FailFast);
ZK_SCENARIO("msgbox-w", MessageBoxWide);
ZK_SCENARIO("msgbox-a", MessageBoxAnsi);
ZK_SCENARIO("msgbox-w-long", MessageBoxLong);
ZK_SCENARIO("msgbox-a-null", MessageBoxNull);
