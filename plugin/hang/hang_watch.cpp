// HangWatchThread: checks once a second that the game's main window answers and reports each hang
// once: the report lines, at the first hang of a game run a dump through ZK_CrashDump with the
// game left running, and one line when the window answers again.
//
// The rule. The game's window is the largest visible top-level window of this process that has
// no owner (dialogs and message boxes are owned): a game renders into one window, full screen or
// the biggest it has, while splash screens, launchers and tool windows of mods are smaller. The
// window the renderer presents to would name it exactly, but only a hook on the swap chain knows
// it. The one chosen is kept while it qualifies and answers; when it goes away, or does not
// answer, the choice is made again, so a second window that never pumps messages is never taken
// for the game's while the game's own is there. A probe thread sends it WM_NULL with
// SendMessageTimeout (1 s limit) about once a second. The game is hung when its window has not
// answered for [travamento] Segundos of the watch's own rounds: the watch counts each half-second
// round at most twice its length, so time in which the whole process stood still (suspended by
// a debugger, a machine asleep) is no silence, and a game that keeps pumping messages while it
// loads is not hung; no window, or a window just found, starts the count again. Only the probe
// thread calls user32: under Wine SendMessageTimeout waits on the process heap's lock, which a
// stuck game may hold, so a probe that hangs on it simply counts as no answer and the watch,
// which only counts rounds, still decides and reports. (On Windows, SMTO_ABORTIFHUNG makes the
// call return at once for a window the system already deems hung: no answer either way.) The
// probe writes the recovery line itself at the first answer after a hang, with the silence from
// the last answer before it, even while the watch still waits for the hang's dump. When the
// sampler script has run but has not got control back for as long either and runs on another
// thread, the report names that thread too. The dump request of a hang carries
// ZK_HANG_DUMP_CODE, so the helper never ends the game; its start never
// waits on a lock the stuck game may hold (the launcher's paths are ready, the start itself is
// bounded). The dump's exception is the hang marker, at the stuck thread as the report read it.
#include "core/core.h"
#include "dump/dump.h"
#include "gamecontext/gamecontext.h"
#include "guard/guard.h"
#include "hang/hang_internal.h"
#include "shared/dump_contract.h"
#include "shared/log_texts.h"

namespace {
const DWORD kProbeTimeoutMs = 1000;
const DWORD kProbeIntervalMs = 1000;
const DWORD kWatchIntervalMs = 500;
const DWORD kEndWaitMs = 5000;
// A process start under heavy load can take tens of seconds under Wine.
const DWORD kHangDumpStartLimitMs = 30000;

typedef BOOL(WINAPI* EnumWindowsFn)(WNDENUMPROC callback, LPARAM parameter);
typedef DWORD(WINAPI* GetWindowThreadProcessIdFn)(HWND window, LPDWORD processId);
typedef BOOL(WINAPI* IsWindowVisibleFn)(HWND window);
typedef HWND(WINAPI* GetWindowFn)(HWND window, UINT command);
typedef BOOL(WINAPI* GetWindowRectFn)(HWND window, LPRECT rect);
typedef LRESULT(WINAPI* SendMessageTimeoutWFn)(HWND window, UINT message, WPARAM wParam,
                                               LPARAM lParam, UINT flags, UINT timeoutMs,
                                               PDWORD_PTR result);

// user32's entry points, looked up by the watch before the probe thread starts.
struct User32Calls {
  EnumWindowsFn enumWindows;
  GetWindowThreadProcessIdFn windowThreadProcessId;
  IsWindowVisibleFn isWindowVisible;
  GetWindowFn getWindow;
  GetWindowRectFn getWindowRect;
  SendMessageTimeoutWFn sendMessageTimeout;
} user32;

// Published by the probe thread, read by the watch without a lock.
volatile LONG windowThreadId = 0; // thread of the game's window; 0 while there is none
volatile LONG windowChoices = 0;  // times a window was chosen, so the watch starts counting again
volatile LONG answerCount = 0;    // answers so far, so the watch sees one that came in between
volatile LONG lastAnswerTick = 0; // the last answer, or when the current window was chosen
// Where the open hang's recovery line stands; the watch and the probe move it by compare-exchange,
// so the line is written once, after the hang's own lines.
enum HangState {
  kNoHangOpen = 0,
  kHangReporting = 1,          // found; the watch writes its report lines; no answer yet
  kAnsweredWhileReporting = 2, // the probe saw the first answer (firstAnswerTick) meanwhile
  kAwaitingAnswer = 3,         // lines written; the probe writes the line at the first answer
};
volatile LONG hangState = kNoHangOpen;
volatile LONG silentSinceTick = 0; // the last answer before the open hang
volatile LONG firstAnswerTick = 0; // the first answer after it, seen while its lines were written
// 0 idle, 1 while the watch writes a hang report or its dump; the end-of-process hook waits for 0.
volatile LONG hangReportBusy = 0;
// 1 while the hang's ZK_CrashDump runs, which the end-of-process hook waits for longer.
volatile LONG hangHelperRunning = 0;

void Publish(volatile LONG* value, DWORD newValue) { InterlockedExchange(value, (LONG)newValue); }

DWORD Read(volatile LONG* value) { return (DWORD)InterlockedCompareExchange(value, 0, 0); }

bool LoadUser32Calls() {
  HMODULE module = LoadLibraryA("user32.dll");
  if (!module) return false;
  user32.enumWindows = (EnumWindowsFn)(void*)GetProcAddress(module, "EnumWindows");
  user32.windowThreadProcessId =
      (GetWindowThreadProcessIdFn)(void*)GetProcAddress(module, "GetWindowThreadProcessId");
  user32.isWindowVisible = (IsWindowVisibleFn)(void*)GetProcAddress(module, "IsWindowVisible");
  user32.getWindow = (GetWindowFn)(void*)GetProcAddress(module, "GetWindow");
  user32.getWindowRect = (GetWindowRectFn)(void*)GetProcAddress(module, "GetWindowRect");
  user32.sendMessageTimeout =
      (SendMessageTimeoutWFn)(void*)GetProcAddress(module, "SendMessageTimeoutW");
  return user32.enumWindows && user32.windowThreadProcessId && user32.isWindowVisible &&
         user32.getWindow && user32.getWindowRect && user32.sendMessageTimeout;
}

bool IsMainWindowCandidate(HWND window) {
  DWORD owner = 0;
  user32.windowThreadProcessId(window, &owner);
  return owner == GetCurrentProcessId() && user32.isWindowVisible(window) &&
         !user32.getWindow(window, GW_OWNER);
}

LONGLONG WindowArea(HWND window) {
  RECT rect = {};
  if (!user32.getWindowRect(window, &rect)) return 0;
  return (LONGLONG)(rect.right - rect.left) * (rect.bottom - rect.top);
}

struct LargestWindow {
  HWND window;
  LONGLONG area;
};

BOOL CALLBACK ConsiderWindow(HWND window, LPARAM parameter) {
  LargestWindow* largest = (LargestWindow*)parameter;
  if (!IsMainWindowCandidate(window)) return TRUE;
  LONGLONG area = WindowArea(window);
  if (!largest->window || area > largest->area) *largest = {window, area};
  return TRUE;
}

// The window kept so far while it still qualifies and answered last time (a destroyed window
// owns no process), else the largest qualifying one, the kept one winning a tie.
HWND FindMainWindow(HWND current, bool answered) {
  bool qualifies = current && IsMainWindowCandidate(current);
  if (qualifies && answered) return current;
  LargestWindow largest = {qualifies ? current : nullptr, qualifies ? WindowArea(current) : 0};
  user32.enumWindows(ConsiderWindow, (LPARAM)&largest);
  return largest.window;
}

void LogRecovery(DWORD answerTick) {
  LogLine(ZK_TEXT_HANG_RECOVERED " apos %lu s", (answerTick - Read(&silentSinceTick)) / 1000);
}

// The first answer after an open hang gives its line, with the silence from the last answer
// before the hang to this one, at once (the watch may be busy with the hang's dump meanwhile).
void NoteAnswer(DWORD now) {
  Publish(&lastAnswerTick, now);
  InterlockedIncrement(&answerCount);
  if (Read(&hangState) == kHangReporting) {
    Publish(&firstAnswerTick, now);
    if (InterlockedCompareExchange(&hangState, kAnsweredWhileReporting, kHangReporting) ==
        kHangReporting)
      return;
  }
  if (InterlockedCompareExchange(&hangState, kNoHangOpen, kAwaitingAnswer) == kAwaitingAnswer)
    LogRecovery(now);
}

// After the hang's lines: the recovery line now if the game answered meanwhile, else the probe's.
void AwaitRecovery() {
  if (InterlockedCompareExchange(&hangState, kAwaitingAnswer, kHangReporting) ==
      kAnsweredWhileReporting) {
    LogRecovery(Read(&firstAnswerTick));
    InterlockedExchange(&hangState, kNoHangOpen);
  }
}

DWORD WINAPI HangProbeThread(LPVOID) {
  HWND window = nullptr;
  bool answered = false;
  while (!EndReportStarted()) {
    HWND found = FindMainWindow(window, answered);
    if (found != window || !found) {
      Publish(&lastAnswerTick, GetTickCount());
      Publish(&windowThreadId, found ? user32.windowThreadProcessId(found, nullptr) : 0);
      InterlockedIncrement(&windowChoices);
      window = found;
    }
    DWORD_PTR result = 0;
    answered = window && user32.sendMessageTimeout(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG,
                                                   kProbeTimeoutMs, &result);
    if (answered) NoteAnswer(GetTickCount());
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

void WriteHangDump(const HangFacts& hang) {
  if (DumpType == kDumpNone) {
    LogLine(ZK_TEXT_DUMP_OFF " ([dump] Tipo=nenhum)");
    return;
  }
  // The dump opens where the report saw the stuck thread, not where it stands minutes later.
  if (hang.stuckContextRead) PrepareHangMarker(hang.stuckThread, &hang.stuckContext);
  InterlockedExchange(&hangHelperRunning, 1);
  // Its own lines say how it went; the game runs on. The start is given up on, with a line, when
  // the stuck game holds a lock it needs (the process start allocates).
  LaunchDumpHelperBounded(ZK_HANG_DUMP_CODE, kHangDumpStartLimitMs);
  InterlockedExchange(&hangHelperRunning, 0);
}

void WriteHangReportLines(void* hang) { WriteHangReport(*(HangFacts*)hang); }

// Claims the report against the end-of-process hook: each side announces itself with a full
// barrier and then looks at the other, so at most one of them goes ahead.
void ReportHang(HangFacts* hang, bool withDump) {
  InterlockedExchange(&hangReportBusy, 1);
  if (!EndReportStarted()) {
    RunReportGuarded(WriteHangReportLines, hang);
    AwaitRecovery();
    if (withDump && !EndReportStarted()) WriteHangDump(*hang);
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
  Publish(&lastAnswerTick, GetTickCount());
  DWORD probeId = 0;
  HANDLE probe = CreateThread(nullptr, 0, HangProbeThread, nullptr, 0, &probeId);
  if (!probe) {
    LogLine("travamento: vigia desligada (thread nao criada, erro %lu)", GetLastError());
    return 0;
  }
  CloseHandle(probe);

  bool hung = false;
  bool dumpWritten = false; // only the first hang of a game run gets a dump
  LONG answersSeen = 0, choicesSeen = 0;
  DWORD silentMs = 0;
  DWORD roundStart = GetTickCount();
  while (!EndReportStarted()) {
    Sleep(kWatchIntervalMs);
    DWORD now = GetTickCount();
    // A round that took far longer than its sleep is time the process did not run.
    DWORD ranMs = now - roundStart;
    if (ranMs > 2 * kWatchIntervalMs) ranMs = 2 * kWatchIntervalMs;
    roundStart = now;
    DWORD thread = Read(&windowThreadId);
    LONG answers = (LONG)Read(&answerCount);
    LONG choices = (LONG)Read(&windowChoices);
    if (answers != answersSeen || choices != choicesSeen || thread == 0) {
      answersSeen = answers;
      choicesSeen = choices;
      silentMs = 0;
      // Answered again (the probe wrote the line), or the window is gone: nothing to wait for.
      if (hung && thread == 0) InterlockedExchange(&hangState, kNoHangOpen);
      hung = false;
      continue;
    }
    silentMs += ranMs;
    if (hung || silentMs < limitMs) continue;
    hung = true;
    Publish(&silentSinceTick, Read(&lastAnswerTick));
    InterlockedExchange(&hangState, kHangReporting);
    // An answer that came in between found no hang open: the next round sees it and ends this
    // one without a recovery line (it was no hang of its length).
    HangFacts hang = {thread, silentMs / 1000, 0, 0, {GetCurrentThreadId(), probeId}, false, {}};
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
