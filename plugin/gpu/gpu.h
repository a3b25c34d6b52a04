// GPU diagnostics: names of result codes, DRED switch-on, and the device-removal watch.
#pragma once
#include <windows.h>

// Fixed name of an HRESULT (never null).
const char* ResultName(HRESULT result);
// Switches Device Removed Extended Data on before the game creates its device; logs its lines.
void EnableDred(bool pageFaults);
// Thread routine of the device-removal watch.
DWORD WINAPI RemovalWatchThread(LPVOID);
