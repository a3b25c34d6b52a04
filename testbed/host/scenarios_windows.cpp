// More hang scenarios (null display driver, as the others of scenarios_hang.cpp):
//   window-other       another thread creates a second visible top-level window of this process,
//                      smaller than the game's, and never pumps its messages
//   suspend-me MS      the whole process is suspended from outside for MS ms (a second copy of
//                      this program, started without loading any plug-in, suspends it), as a
//                      debugger's break or a machine's sleep stops it; prints
//                      "host: suspended for MS ms" once it runs again
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scenario.h"

namespace {
typedef LONG(NTAPI* ProcessCallFn)(HANDLE process);

DWORD WINAPI OtherWindowThread(LPVOID ready) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"zk_host_other";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, L"zk_host_other", L"outra", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                700, 0, 200, 150, nullptr, nullptr, windowClass.hInstance, nullptr);
  printf("host: other window %s (thread %lu)\n", window ? "ok" : "failed", GetCurrentThreadId());
  SetEvent((HANDLE)ready);
  Sleep(INFINITE); // never pumps
  return 0;
}

int OtherWindow(int, char**) {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, OtherWindowThread, ready, 0, nullptr);
  if (thread) CloseHandle(thread);
  WaitForSingleObject(ready, 10000);
  return 0;
}

int SuspendMe(int argc, char** argv) {
  if (argc < 1) return -1;
  char arguments[64];
  snprintf(arguments, sizeof arguments, "--suspend-process %lu %s", GetCurrentProcessId(), argv[0]);
  // The game's window keeps answering while the game waits, up to the moment it is suspended.
  DWORD code = RunHostCopy(arguments, 120000);
  if (code == kHostCopyNotStarted) printf("host: suspender not started (%lu)\n", GetLastError());
  else printf(code == 0 ? "host: suspended for %s ms\n" : "host: not suspended (%s)\n", argv[0]);
  return 1;
}
} // namespace

void PumpFor(unsigned long milliseconds) {
  DWORD start = GetTickCount();
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(10);
  } while (GetTickCount() - start < milliseconds);
}

unsigned long RunHostCopy(const char* arguments, unsigned long limitMilliseconds) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  char commandLine[MAX_PATH + 128];
  snprintf(commandLine, sizeof commandLine, "\"%s\" %s", path, arguments);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &child))
    return kHostCopyNotStarted;
  DWORD start = GetTickCount();
  while (MsgWaitForMultipleObjects(1, &child.hProcess, FALSE, 50, QS_ALLINPUT) != WAIT_OBJECT_0 &&
         GetTickCount() - start < limitMilliseconds)
    PumpFor(0);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return code;
}

// The suspending copy: no plug-in, no verbs; suspends process PID for MS ms. Status 0 when it did.
int SuspendProcessFor(unsigned long processId, unsigned long milliseconds) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  ProcessCallFn suspend = (ProcessCallFn)(void*)GetProcAddress(ntdll, "NtSuspendProcess");
  ProcessCallFn resume = (ProcessCallFn)(void*)GetProcAddress(ntdll, "NtResumeProcess");
  HANDLE process = OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, processId);
  if (!suspend || !resume || !process) return 2;
  // The suspending parent waits for this copy, so it is suspended while it already waits.
  Sleep(200);
  if (suspend(process) < 0) return 3;
  Sleep(milliseconds);
  resume(process);
  return 0;
}

ZK_SCENARIO("window-other", OtherWindow);
ZK_SCENARIO("suspend-me", SuspendMe);
