// What the stand-in OpenRAGE.asi saw when it asked Windows for the machine's memory, and the
// export that asks; shared by the stand-in and the host verbs that print it.
#pragma once
#include <windows.h>

struct OpenRageSight {
  BOOL statusResult;
  MEMORYSTATUSEX status; // dwLength set before the call
  BOOL installedResult;
  ULONGLONG installedKilobytes;
  void* statusFunction;    // where the module's call of GlobalMemoryStatusEx went
  void* installedFunction; // where its call of GetPhysicallyInstalledSystemMemory went
  // What the same two queries said in the module's own process attach (0 when a query failed).
  ULONGLONG totalAtAttach;
  ULONGLONG kilobytesAtAttach;
};

// Exported by the stand-in as "AskMemory".
typedef void(__cdecl* AskMemoryFn)(OpenRageSight* sight);
