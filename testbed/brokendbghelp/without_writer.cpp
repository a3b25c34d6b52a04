// A dbghelp.dll that loads but exports no MiniDumpWriteDump, as an old or stripped copy would.
#include <windows.h>

extern "C" __declspec(dllexport) DWORD WINAPI ImagehlpApiVersion() { return 0; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
