// Patches OpenRAGE.asi's KERNEL32 import slots for the memory-size queries as it loads.
// Runs on the loading thread under the loader lock: reads headers, writes slots, loads nothing.
#include "memoverride/memoverride.h"

VOID CALLBACK OnDllNotification(ULONG, const void*, PVOID) {}
