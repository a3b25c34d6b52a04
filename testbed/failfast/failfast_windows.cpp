// Windows hands a fail-fast exception to its error reporting service, which ends the process with
// the record's code; the process's own NtTerminateProcess never runs. Wine's RaiseFailFastException
// calls TerminateProcess instead. On load, before the plug-ins, this module keeps the function's
// first instruction (the hot-patch filler a hook moves away) and puts after it a jump to an ending
// of its own, through a private copy of the system-call stub that no hook will ever reach.
#include <windows.h>
#include <string.h>

namespace {
typedef LONG(NTAPI* TerminateFn)(HANDLE process, LONG status);

const unsigned char kFiller[8] = {0x48, 0x8D, 0xA4, 0x24, 0x00, 0x00, 0x00, 0x00};
const unsigned kStubLength = 24; // the whole system-call stub, as the terminate hook moves it
const unsigned kJumpLength = 14;
const LONG kFailFastStatus = (LONG)0xC0000602; // STATUS_FAIL_FAST_EXCEPTION, without a record

TerminateFn privateTerminate;

void WriteJump(unsigned char* at, const void* destination) {
  static const unsigned char kJumpThroughNextQword[6] = {0xFF, 0x25, 0, 0, 0, 0};
  memcpy(at, kJumpThroughNextQword, sizeof kJumpThroughNextQword);
  memcpy(at + 6, &destination, sizeof destination);
}

VOID WINAPI EndFromOutside(PEXCEPTION_RECORD record, PCONTEXT, DWORD) {
  privateTerminate(GetCurrentProcess(), record ? (LONG)record->ExceptionCode : kFailFastStatus);
}

// The stub's 24 bytes and a jump back to the rest of it, in memory of our own.
bool CopyTerminateStub() {
  unsigned char* stub =
      (unsigned char*)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtTerminateProcess");
  unsigned char* copy =
      (unsigned char*)VirtualAlloc(nullptr, 64, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  if (!stub || !copy) return false;
  memcpy(copy, stub, kStubLength);
  WriteJump(copy + kStubLength, stub + kStubLength);
  privateTerminate = (TerminateFn)(void*)copy;
  return true;
}

void EndFailFastFromOutside() {
  unsigned char* failFast = (unsigned char*)(void*)GetProcAddress(
      GetModuleHandleA("kernelbase.dll"), "RaiseFailFastException");
  if (!failFast || memcmp(failFast, kFiller, sizeof kFiller) != 0 || !CopyTerminateStub()) return;
  unsigned char* after = failFast + sizeof kFiller;
  DWORD old = 0;
  if (!VirtualProtect(after, kJumpLength, PAGE_EXECUTE_READWRITE, &old)) return;
  WriteJump(after, (const void*)EndFromOutside);
  VirtualProtect(after, kJumpLength, old, &old);
  FlushInstructionCache(GetCurrentProcess(), after, kJumpLength);
}
} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) EndFailFastFromOutside();
  return TRUE;
}
