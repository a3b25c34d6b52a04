// FocusWatch: a thread started by the supervisor that logs whenever the foreground window moves
// between the game and anything else. Polls user32 every 250 ms; shares no state. It is the
// plug-in's thread that wakes most often, so it also keeps the log clock's offset fresh.
#include "core/core.h"
#include "inspect/inspect.h"

namespace {
typedef HWND(WINAPI* GetForegroundWindowFn)();
typedef DWORD(WINAPI* GetWindowThreadProcessIdFn)(HWND, LPDWORD);
typedef BOOL(WINAPI* IsIconicFn)(HWND);

const DWORD kPollMs = 250;

enum FocusState { kNotReported = -1, kOtherWindow = 0, kGameWindow = 1, kGameMinimised = 2 };

const char* const kFocusTexts[] = {
    "OUTRA janela esta em primeiro plano (o jogo esta sem foco)",
    "a janela do JOGO esta em primeiro plano",
    "a janela do jogo esta em primeiro plano, minimizada",
};
} // namespace

DWORD WINAPI FocusWatch(LPVOID) {
  HMODULE user32 = LoadLibraryA("user32.dll");
  if (!user32) return 0;
  GetForegroundWindowFn foregroundWindow =
      (GetForegroundWindowFn)(void*)GetProcAddress(user32, "GetForegroundWindow");
  GetWindowThreadProcessIdFn windowProcess =
      (GetWindowThreadProcessIdFn)(void*)GetProcAddress(user32, "GetWindowThreadProcessId");
  IsIconicFn isIconic = (IsIconicFn)(void*)GetProcAddress(user32, "IsIconic");
  if (!foregroundWindow || !windowProcess) return 0;

  DWORD gameProcess = GetCurrentProcessId();
  int reported = kNotReported;
  // A window's owner never changes (a handle names one window; a later window in its slot gets
  // other generation bits), so it is asked only when another window comes to the front: under
  // Wine each ask about another process's window is a round trip to its server.
  HWND lastWindow = nullptr;
  DWORD lastOwner = 0;
  for (;;) {
    HWND window = foregroundWindow();
    if (window != lastWindow) {
      lastOwner = 0;
      if (window) windowProcess(window, &lastOwner);
      lastWindow = window;
    }
    int state = kGameWindow;
    if (!window || lastOwner != gameProcess) state = kOtherWindow;
    else if (isIconic && isIconic(window)) state = kGameMinimised;
    if (state != reported) {
      BeginRoutineLines();
      LogLine("foco: %s", kFocusTexts[state]);
      EndRoutineLines();
      reported = state;
    }
    Sleep(KeepLogClockFresh(kPollMs));
  }
}
