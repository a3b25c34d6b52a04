// Memory-report override: makes a later-loaded OpenRAGE.asi see 64 GiB of physical memory.
// Start-up registers OnDllNotification with ntdll's LdrRegisterDllNotification.
#pragma once
#include <windows.h>

#include "memoverride/loader_notification.h"

// [heap] Forca64GB, default on (a value not understood gets its line now).
bool ReadForca64GB();
// The loader's notification routine (LdrDllNotification form): on reason 1 (a module was loaded)
// for a module named OpenRAGE.asi, any letter case, points its memory-size imports at ours.
VOID CALLBACK OnDllNotification(ULONG reason, const LdrDllNotificationData* data, PVOID context);
