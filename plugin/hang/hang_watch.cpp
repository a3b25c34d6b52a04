// HangWatchThread: checks once a second that the game's main window answers and reports each hang
// once: the report lines, at the first hang of a game run a dump through ZK_CrashDump with the
// game left running, and one line when the window answers again.
//
// The rule. The main window is the visible top-level window of this process that has no owner
// (dialogs and message boxes are owned); the one found is kept while it stays a visible window,
// else it is looked for again. A probe thread sends it WM_NULL with SendMessageTimeout (1 s
// limit) about once a second. The game is hung when its main window has not answered for
// [travamento] Segundos seconds in a row: a game that keeps pumping messages while it loads is
// not hung, and no window, or a window just found, starts the count again. Only the probe thread
// calls user32: under Wine SendMessageTimeout waits on the process heap's lock, which a stuck game
// may hold, so a probe that hangs on it simply counts as no answer and the watch, which only
// compares ticks, still decides and reports. (On Windows, SMTO_ABORTIFHUNG makes the call return
// at once for a window the system already deems hung: no answer either way.) When the sampler
// script has run but has not got control back for as long either and runs on another thread, the
// report names that thread too. The dump request of a hang carries ZK_HANG_DUMP_CODE, so the
// helper attaches no exception and never ends the game.
#include "core/core.h"
#include "dump/dump.h"
#include "exceptions/exceptions.h"
#include "gamecontext/gamecontext.h"
#include "hang/hang_internal.h"
#include "hooks/hooks.h"
#include "shared/dump_contract.h"
#include "shared/log_texts.h"

namespace {
const DWORD kProbeTimeoutMs = 1000;
const DWORD kProbeIntervalMs = 1000;
const DWORD kWatchIntervalMs = 500;
const DWORD kEndWaitMs = 5000;

typedef BOOL(WINAPI* EnumWindowsFn)(WNDENUMPROC callback, LPARAM parameter);
typedef DWORD(WINAPI* GetWindowThreadProcessIdFn)(HWND window, LPDWORD processId);
typedef BOOL(WINAPI* IsWindowVisibleFn)(HWND window);
typedef HWND(WINAPI* GetWindowFn)(HWND window, UINT command);
typedef LRESULT(WINAPI* SendMessageTimeoutWFn)(HWND window, UINT message, WPARAM wParam,
                                               LPARAM lParam, UINT flags, UINT timeoutMs,
                                               PDWORD_PTR result);

// user32's entry points, looked up by the watch before the probe thread starts.
struct User32Calls {
  EnumWindowsFn enumWindows;
  GetWindowThreadProcessIdFn windowThreadProcessId;
  IsWindowVisibleFn isWindowVisible;
  GetWindowFn getWindow;
  SendMessageTimeoutWFn sendMessageTimeout;
} user32;

// Published by the probe thread, read by the watch without a lock.
volatile LONG windowThreadId = 0; // thread of the main window; 0 while there is none
volatile LONG quietSinceTick = 0; // the last answer, or when the current window was found
volatile LONG answerCount = 0;    // answers so far, so the watch sees one that came in between
// 0 idle, 1 while the watch writes a hang report or its dump; the end-of-process hook waits for 0.
volatile LONG hangReportBusy = 0;
// 1 while the hang's ZK_CrashDump runs, which the end-of-process hook waits for longer.
volatile LONG hangHelperRunning = 0;

bool LoadUser32Calls() {
  HMODULE module = LoadLibraryA("user32.dll");
  if (!module) return false;
  user32.enumWindows = (EnumWindowsFn)(void*)GetProcAddress(module, "EnumWindows");
  user32.windowThreadProcessId =
      (GetWindowThreadProcessIdFn)(void*)GetProcAddress(module, "GetWindowThreadProcessId");
  user32.isWindowVisible = (IsWindowVisibleFn)(void*)GetProcAddress(module, "IsWindowVisible");
  user32.getWindow = (GetWindowFn)(void*)GetProcAddress(module, "GetWindow");
  user32.sendMessageTimeout =
      (SendMessageTimeoutWFn)(void*)GetProcAddress(module, "SendMessageTimeoutW");
  return user32.enumWindows && user32.windowThreadProcessId && user32.isWindowVisible &&
         user32.getWindow && user32.sendMessageTimeout;
}

bool IsMainWindowCandidate(HWND window) {
  DWORD owner = 0;
  user32.windowThreadProcessId(window, &owner);
  return owner == GetCurrentProcessId() && user32.isWindowVisible(window) &&
         !user32.getWindow(window, GW_OWNER);
}

BOOL CALLBACK ConsiderWindow(HWND window, LPARAM found) {
  if (!IsMainWindowCandidate(window)) return TRUE;
  *(HWND*)found = window;
  return FALSE;
}

// The window kept so far while it still qualifies (a destroyed window owns no process), else the
// first qualifying one in Z order.
HWND FindMainWindow(HWND current) {
  if (current && IsMainWindowCandidate(current)) return current;
  HWND found = nullptr;
  user32.enumWindows(ConsiderWindow, (LPARAM)&found);
  return found;
}

void Publish(volatile LONG* value, DWORD newValue) { InterlockedExchange(value, (LONG)newValue); }

DWORD Read(volatile LONG* value) { return (DWORD)InterlockedCompareExchange(value, 0, 0); }

DWORD WINAPI HangProbeThread(LPVOID) {
  HWND window = nullptr;
  while (!EndReportStarted()) {
    HWND found = FindMainWindow(window);
    if (found != window || !found) {
      Publish(&quietSinceTick, GetTickCount());
      Publish(&windowThreadId, found ? user32.windowThreadProcessId(found, nullptr) : 0);
      window = found;
    }
    DWORD_PTR result = 0;
    if (window && user32.sendMessageTimeout(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG,
                                            kProbeTimeoutMs, &result)) {
      Publish(&quietSinceTick, GetTickCount());
      InterlockedIncrement(&answerCount);
    }
    Sleep(kProbeIntervalMs);
  }
  return 0;
}

// The sampler's thread when the script host runs it, it is not the stuck thread, and it has not
// had control back for the whole limit either; else 0.
DWORD StalledScriptThread(DWORD stuckThread, DWORD limitMs, DWORD now, DWORD* silentSeconds) {
  if (!ScriptRan()) return 0;
  DWORD thread = SamplerThreadId();
  DWORD silentMs = now - SamplerLastRunTick();
  if (thread == 0 || thread == stuckThread || silentMs < limitMs) return 0;
  *silentSeconds = silentMs / 1000;
  return thread;
}

void WriteHangDump() {
  if (DumpType == kDumpNone) {
    LogLine(ZK_TEXT_DUMP_OFF " ([dump] Tipo=nenhum)");
    return;
  }
  InterlockedExchange(&hangHelperRunning, 1);
  LaunchDumpHelper(ZK_HANG_DUMP_CODE); // its own lines say how it went; the game runs on
  InterlockedExchange(&hangHelperRunning, 0);
}

void WriteHangReportLines(void* hang) { WriteHangReport(*(const HangFacts*)hang); }

// Claims the report against the end-of-process hook: each side announces itself with a full
// barrier and then looks at the other, so at most one of them goes ahead.
void ReportHang(HangFacts* hang, bool withDump) {
  InterlockedExchange(&hangReportBusy, 1);
  if (!EndReportStarted()) {
    RunReportGuarded(WriteHangReportLines, hang);
    if (withDump && !EndReportStarted()) WriteHangDump();
  }
  InterlockedExchange(&hangReportBusy, 0);
}
} // namespace

DWORD WINAPI HangWatchThread(LPVOID) {
  if (!LoadUser32Calls() || !PrepareHangReport()) {
    LogLine("travamento: vigia desligada (user32 ou ntdll sem as funcoes necessarias)");
    return 0;
  }
  const DWORD limitMs = (DWORD)HangWatchSeconds() * 1000;
  Publish(&quietSinceTick, GetTickCount());
  DWORD probeId = 0;
  HANDLE probe = CreateThread(nullptr, 0, HangProbeThread, nullptr, 0, &probeId);
  if (!probe) {
    LogLine("travamento: vigia desligada (thread nao criada, erro %lu)", GetLastError());
    return 0;
  }
  CloseHandle(probe);

  bool hung = false;
  bool dumpWritten = false; // only the first hang of a game run gets a dump
  LONG answersAtHang = 0;
  DWORD quietAtHang = 0;
  while (!EndReportStarted()) {
    Sleep(kWatchIntervalMs);
    DWORD thread = Read(&windowThreadId);
    DWORD quietSince = Read(&quietSinceTick);
    LONG answers = (LONG)Read(&answerCount);
    DWORD now = GetTickCount();
    if (hung) {
      if (answers != answersAtHang) {
        LogLine(ZK_TEXT_HANG_RECOVERED " apos %lu s", (quietSince - quietAtHang) / 1000);
        hung = false;
      } else if (thread == 0) {
        hung = false; // the window is gone: nothing left that could answer
      }
      continue;
    }
    if (thread == 0 || now - quietSince < limitMs) continue;
    hung = true;
    answersAtHang = answers;
    quietAtHang = quietSince;
    HangFacts hang = {thread, (now - quietSince) / 1000, 0, 0, {GetCurrentThreadId(), probeId}};
    hang.scriptThread = StalledScriptThread(thread, limitMs, now, &hang.scriptSilentSeconds);
    ReportHang(&hang, !dumpWritten);
    dumpWritten = true;
  }
  return 0;
}

void WaitForHangReport() {
  DWORD start = GetTickCount();
  while (Read(&hangReportBusy) != 0) {
    // The long wait only once the helper exists: before that the launch may itself wait for the
    // loader lock, which a thread ending the process through ExitProcess holds.
    bool helperRuns = Read(&hangHelperRunning) && DumpHelperStarted();
    DWORD limit = helperRuns ? kHelperWaitElsewhereMs : kEndWaitMs;
    if (GetTickCount() - start >= limit) return;
    Sleep(10);
  }
}
