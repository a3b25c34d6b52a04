// Stands for OpenRAGE.asi, the game plug-in that sizes its heap from the machine's memory. It asks
// the two memory-size queries the way the real one does, through its KERNEL32.dll imports, unless
// built to import GlobalMemoryStatusEx by ordinal (OPENRAGE_STATUS_BY_ORDINAL: the import library
// decides that) or to look both up at run time (OPENRAGE_NO_IMPORTS).
#include "openrage_sight.h"

namespace {
typedef BOOL(WINAPI* StatusFn)(LPMEMORYSTATUSEX);
typedef BOOL(WINAPI* InstalledFn)(PULONGLONG);

// The first answers, asked on process attach as a plug-in sizing its heap at start would.
ULONGLONG totalAtAttach;
ULONGLONG kilobytesAtAttach;

void FindFunctions(StatusFn* status, InstalledFn* installed) {
#ifdef OPENRAGE_NO_IMPORTS
  HMODULE kernel32 = GetModuleHandleA("KERNEL32.dll");
  *status = (StatusFn)(void*)GetProcAddress(kernel32, "GlobalMemoryStatusEx");
  *installed = (InstalledFn)(void*)GetProcAddress(kernel32, "GetPhysicallyInstalledSystemMemory");
#else
  // The address of an imported function is read from its import slot at each use.
  *status = GlobalMemoryStatusEx;
  *installed = GetPhysicallyInstalledSystemMemory;
#endif
}
} // namespace

extern "C" __declspec(dllexport) void __cdecl AskMemory(OpenRageSight* sight) {
  StatusFn status = nullptr;
  InstalledFn installed = nullptr;
  FindFunctions(&status, &installed);
  sight->statusFunction = (void*)status;
  sight->installedFunction = (void*)installed;
  sight->status.dwLength = sizeof sight->status;
  sight->statusResult = status ? status(&sight->status) : FALSE;
  sight->installedKilobytes = 0;
  sight->installedResult = installed ? installed(&sight->installedKilobytes) : FALSE;
  sight->totalAtAttach = totalAtAttach;
  sight->kilobytesAtAttach = kilobytesAtAttach;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    OpenRageSight sight = {};
    AskMemory(&sight);
    totalAtAttach = sight.statusResult ? sight.status.ullTotalPhys : 0;
    kilobytesAtAttach = sight.installedResult ? sight.installedKilobytes : 0;
  }
  return TRUE;
}
