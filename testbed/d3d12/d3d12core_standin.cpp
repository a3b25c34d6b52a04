// Stand-in for the Direct3D 12 runtime core: the plug-in only asks whether it is loaded and where.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
