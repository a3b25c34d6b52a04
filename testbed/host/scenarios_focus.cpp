// Focus scenarios (null display driver, after "window"): the game's window comes to the front, is
// minimised and restored, or another program's window takes the front.
//   foreground MS         brings the game window to the front, then pumps its messages MS ms
//   minimize MS           minimises the game window, then pumps MS ms
//   restore MS            restores it, then pumps MS ms
//   window-elsewhere MS   a second copy of this program, without any plug-in, shows a window of
//                         its own in front for MS ms and ends; the game pumps meanwhile
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "scenario.h"

namespace {
const DWORD kElsewhereLimitMs = 60000;

HWND GameWindow() { return FindWindowW(L"zk_host_game", nullptr); }

int Foreground(int argc, char** argv) {
  if (argc < 1) return -1;
  printf("host: foreground %s\n", SetForegroundWindow(GameWindow()) ? "ok" : "failed");
  PumpFor((DWORD)strtoul(argv[0], nullptr, 10));
  return 1;
}

int Minimize(int argc, char** argv) {
  if (argc < 1) return -1;
  ShowWindow(GameWindow(), SW_MINIMIZE);
  PumpFor((DWORD)strtoul(argv[0], nullptr, 10));
  printf("host: minimized %s\n", IsIconic(GameWindow()) ? "yes" : "no");
  return 1;
}

int Restore(int argc, char** argv) {
  if (argc < 1) return -1;
  ShowWindow(GameWindow(), SW_RESTORE);
  PumpFor((DWORD)strtoul(argv[0], nullptr, 10));
  printf("host: restored %s\n", IsIconic(GameWindow()) ? "no" : "yes");
  return 1;
}

int WindowElsewhere(int argc, char** argv) {
  if (argc < 1) return -1;
  char arguments[64];
  snprintf(arguments, sizeof arguments, "--window-elsewhere %s", argv[0]);
  DWORD code = RunHostCopy(arguments, kElsewhereLimitMs);
  if (code == kHostCopyNotStarted)
    printf("host: window elsewhere not started (%lu)\n", GetLastError());
  else
    printf(code == 0 ? "host: window elsewhere was in front\n" : "host: window elsewhere failed\n");
  return 1;
}
} // namespace

int ShowWindowElsewhere(unsigned long milliseconds) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"zk_host_elsewhere";
  RegisterClassW(&windowClass);
  HWND window =
      CreateWindowExW(0, L"zk_host_elsewhere", L"outro programa", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                      100, 100, 300, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (!window) return 2;
  SetForegroundWindow(window);
  PumpFor(milliseconds);
  return GetForegroundWindow() == window ? 0 : 3;
}

ZK_SCENARIO("foreground", Foreground);
ZK_SCENARIO("minimize", Minimize);
ZK_SCENARIO("restore", Restore);
ZK_SCENARIO("window-elsewhere", WindowElsewhere);
