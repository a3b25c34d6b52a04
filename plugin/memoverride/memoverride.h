// Memory-report override: makes a later-loaded OpenRAGE.asi see 64 GiB of physical memory.
// Start-up registers OnDllNotification with ntdll's LdrRegisterDllNotification.
#pragma once
#include <windows.h>

// The loader's notification routine (LdrDllNotification form); reason 1 is a load.
VOID CALLBACK OnDllNotification(ULONG reason, const void* data, PVOID context);
