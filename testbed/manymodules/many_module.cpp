// One of the hundred modules of a busy game process (mods, their libraries, the system's): built
// once with DWARF, copied under a hundred names. It exports one function and does nothing.
#include <windows.h>

extern "C" __declspec(dllexport) int ManyModuleValue(int input) { return input * 3 + 1; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
