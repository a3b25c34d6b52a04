// Hang scenarios: the host's main thread owns a game window and answers it or not.
//   window MS        creates the visible game window on this thread and pumps its messages MS ms
//   window-close     destroys the game window (a later "window" makes a new one)
//   pump MS          pumps the window's messages for MS ms
//   pump-until TEXT MS  pumps them until the plug-in's log has a line holding TEXT, at most MS ms
//   stall MS         stops answering for MS ms inside StopAnswering (prints that function's range
//                    as "host: stall in zk_host.exe+0xBEGIN..0xEND" first)
//   loading MS       busy for MS ms as a loading screen is, pumping messages every 20 ms
//   threads N        starts N threads that wait for ever, as a game's worker threads idle
//   msgbox-open      another thread shows a message box owned by the game window, left open
//   heap-hold        another thread takes the process heap's lock and gives it back once the
//                    log holds the hang report's game context (or after 30 s); it prints
//                    "host: heap lock released at log byte N" or "host: heap lock held too long"
// Without a display Wine cannot create windows: run these with the null display driver.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scenario.h"

namespace {
const DWORD kHeapHoldLimitMs = 30000;
const DWORD kAfterReportMs = 1000;
const char kReportEnd[] = "contexto do jogo (travamento";

HWND gameWindow = nullptr;
HANDLE logFile = INVALID_HANDLE_VALUE; // opened before the heap lock is taken
char logBytes[4 * 1024 * 1024];        // static: nothing on the heap while its lock is held

void Print(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)strlen(text), &written, nullptr);
}

int Window(int argc, char** argv) {
  if (argc < 1) return -1;
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"zk_host_game";
  RegisterClassW(&windowClass);
  gameWindow = CreateWindowExW(0, L"zk_host_game", L"jogo", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                               640, 480, nullptr, nullptr, windowClass.hInstance, nullptr);
  printf("host: window %s (thread %lu, erro %lu)\n", gameWindow ? "ok" : "failed",
         GetCurrentThreadId(), gameWindow ? 0 : GetLastError());
  PumpFor((DWORD)strtoul(argv[0], nullptr, 10));
  return 1;
}

int WindowClose(int, char**) {
  printf("host: window closed %s\n", DestroyWindow(gameWindow) ? "ok" : "failed");
  gameWindow = nullptr;
  return 0;
}

int Pump(int argc, char** argv) {
  if (argc < 1) return -1;
  PumpFor((DWORD)strtoul(argv[0], nullptr, 10));
  return 1;
}

// A game that keeps answering until the plug-in says what the test waits for: under load a hang's
// dump can take many seconds, and only the answers after it end the hang.
int PumpUntil(int argc, char** argv) {
  if (argc < 2) return -1;
  DWORD limit = (DWORD)strtoul(argv[1], nullptr, 10);
  DWORD start = GetTickCount();
  while (!PluginLogContains(argv[0]) && GetTickCount() - start < limit) PumpFor(200);
  printf("host: pump-until %s \"%s\"\n", PluginLogContains(argv[0]) ? "found" : "gave up on",
         argv[0]);
  return 2;
}

__attribute__((noinline)) void StopAnswering(DWORD milliseconds) {
  Sleep(milliseconds);
  __asm__ volatile(""); // keeps the call to Sleep from becoming a tail jump
}

int Stall(int argc, char** argv) {
  if (argc < 1) return -1;
  DWORD64 base = 0;
  PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry((DWORD64)(void*)StopAnswering, &base, nullptr);
  // Written without the C runtime's stdio: another thread may hold the heap's lock meanwhile.
  char line[96];
  snprintf(line, sizeof line, "host: stall in zk_host.exe+0x%lX..0x%lX\n",
           entry ? entry->BeginAddress : 0, entry ? entry->EndAddress : 0);
  Print(line);
  StopAnswering((DWORD)strtoul(argv[0], nullptr, 10));
  Print("host: answering again\n");
  return 1;
}

__attribute__((noinline)) void LoadWhilePumping(DWORD milliseconds) {
  DWORD start = GetTickCount();
  volatile unsigned work = 0;
  while (GetTickCount() - start < milliseconds) {
    for (int i = 0; i < 200000; ++i) work = work * 31 + i;
    PumpFor(0);
  }
}

int Loading(int argc, char** argv) {
  if (argc < 1) return -1;
  LoadWhilePumping((DWORD)strtoul(argv[0], nullptr, 10));
  printf("host: loading done\n");
  return 1;
}

DWORD WINAPI Idle(LPVOID) {
  Sleep(INFINITE);
  return 0;
}

int Threads(int argc, char** argv) {
  if (argc < 1) return -1;
  int count = atoi(argv[0]);
  for (int i = 0; i < count; ++i) {
    HANDLE thread =
        CreateThread(nullptr, 64 * 1024, Idle, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread) CloseHandle(thread);
  }
  printf("host: %d idle threads\n", count);
  return 1;
}

DWORD WINAPI ShowBox(LPVOID) {
  MessageBoxW(gameWindow, L"Falha ao carregar o mundo", L"Erro", MB_OK);
  return 0;
}

int MessageBoxOpen(int, char**) {
  HANDLE thread = CreateThread(nullptr, 0, ShowBox, nullptr, 0, nullptr);
  if (thread) CloseHandle(thread);
  return 0;
}

bool LogHoldsReportEnd(LONGLONG* size) {
  LARGE_INTEGER at = {};
  SetFilePointerEx(logFile, at, nullptr, FILE_BEGIN);
  DWORD got = 0;
  if (!ReadFile(logFile, logBytes, sizeof logBytes - 1, &got, nullptr)) return false;
  logBytes[got] = '\0';
  *size = got;
  return strstr(logBytes, kReportEnd) != nullptr;
}

DWORD WINAPI HoldHeapLock(LPVOID ready) {
  HeapLock(GetProcessHeap());
  SetEvent((HANDLE)ready);
  DWORD start = GetTickCount();
  LONGLONG size = 0;
  bool found = false;
  while (!(found = LogHoldsReportEnd(&size)) && GetTickCount() - start < kHeapHoldLimitMs)
    Sleep(50);
  if (found) {
    Sleep(kAfterReportMs); // the lines after the game context are part of the report too
    LogHoldsReportEnd(&size);
  }
  HeapUnlock(GetProcessHeap());
  char line[96];
  if (found) snprintf(line, sizeof line, "host: heap lock released at log byte %lld\n", size);
  else snprintf(line, sizeof line, "host: heap lock held too long\n");
  Print(line);
  return 0;
}

int HeapHold(int, char**) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  snprintf(path + length, MAX_PATH - length, "ZK_CrashLog.log");
  logFile = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, HoldHeapLock, ready, 0, nullptr);
  if (thread) CloseHandle(thread);
  WaitForSingleObject(ready, 10000);
  return 0;
}
} // namespace

ZK_SCENARIO("window", Window);
ZK_SCENARIO("window-close", WindowClose);
ZK_SCENARIO("pump", Pump);
ZK_SCENARIO("pump-until", PumpUntil);
ZK_SCENARIO("stall", Stall);
ZK_SCENARIO("loading", Loading);
ZK_SCENARIO("threads", Threads);
ZK_SCENARIO("msgbox-open", MessageBoxOpen);
ZK_SCENARIO("heap-hold", HeapHold);
