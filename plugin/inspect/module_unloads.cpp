// Counts the modules the loader unmaps, for reports that remember what they once probed inside a
// module image: such a memory is only sound while no image has gone (another may now lie at the
// same address). Start-up registers the count with ntdll; the C++ throw reports read it.
#include "inspect/inspect.h"

namespace {
const ULONG kReasonUnloaded = 2; // LDR_DLL_NOTIFICATION_REASON_UNLOADED

typedef LONG(NTAPI* LdrRegisterDllNotificationFn)(ULONG flags, PVOID notification, PVOID context,
                                                  PVOID* cookie);

// Written by the loader's notification (under the loader lock) and by start-up; read lock-free.
volatile LONG unloadsSeen = 0;
volatile LONG watching = 0;

VOID CALLBACK CountUnload(ULONG reason, const void*, PVOID) {
  if (reason == kReasonUnloaded) InterlockedIncrement(&unloadsSeen);
}
} // namespace

bool RegisterLoaderNotification(PVOID routine) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (!ntdll) return false;
  LdrRegisterDllNotificationFn registerNotification =
      (LdrRegisterDllNotificationFn)(void*)GetProcAddress(ntdll, "LdrRegisterDllNotification");
  PVOID cookie = nullptr; // the registration is never undone
  return registerNotification && registerNotification(0, routine, nullptr, &cookie) == 0;
}

bool WatchModuleUnloads() {
  if (watching) return true;
  if (!RegisterLoaderNotification((PVOID)CountUnload)) return false;
  InterlockedExchange(&watching, 1);
  return true;
}

LONG ModuleUnloadGeneration() { return watching ? unloadsSeen : -1; }
