// Functions a module exports for the export-naming tests: each is longer than 16 bytes, so an
// address a few bytes in still lies inside it. The .def files choose how they are exported.
#include <windows.h>

extern "C" {
__declspec(noinline) int ExportedFirst(int value) { return value * 3 + GetCurrentThreadId() % 7; }
__declspec(noinline) int ExportedSecond(int value) {
  return value * 5 + GetCurrentProcessId() % 11;
}
__declspec(noinline) int ExportedThird(int value) { return value * 7 + (int)GetTickCount() % 13; }
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
