// A dbghelp.dll whose initialisation fails: LoadLibrary of it fails as for a damaged or missing
// system library.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) { return reason != DLL_PROCESS_ATTACH; }
