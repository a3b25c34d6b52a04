// Entry point of ZK_CrashLog.asi: only process attach does anything; the plug-in never refuses
// to load and does nothing on detach (the system reclaims the log, the threads and the hooks).
#include "main/main.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    StartPlugin(instance);
  }
  return TRUE;
}
