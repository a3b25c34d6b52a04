/* A module as an MSVC release build leaves it: CodeView in a PDB beside it, no DWARF in the image.
   The host's "call zk_pdbcrash.dll PdbModuleCrash" runs into a write to address 0 in a function
   that only the PDB names (it is not exported), called from the exported one. */
#include <windows.h>

static __declspec(noinline) void WriteThroughNull(volatile int* target) { *target = 1; }

__declspec(dllexport) __declspec(noinline) void PdbModuleCrash(void) {
  WriteThroughNull((volatile int*)0);
}

/* No C runtime: its objects would bring GNU DWARF into the image. */
BOOL WINAPI PdbModuleEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
