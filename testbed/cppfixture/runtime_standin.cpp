// Stands for a Microsoft C runtime (built as VCRUNTIME140.dll and as msvcr120.dll): its
// _CxxThrowException raises the MSVC C++ exception the way the real one does, so that a throw
// passes through a runtime frame before the code that threw.
#include <windows.h>

namespace {
const DWORD kCppExceptionCode = 0xE06D7363;
const ULONG_PTR kMsvcMagic = 0x19930520;
} // namespace

extern "C" __declspec(dllexport)
    __attribute__((noinline)) void _CxxThrowException(void* object, void* throwInfo) {
  // The fourth parameter is the image that holds the throw info, as the runtime finds it.
  HMODULE image = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      (LPCSTR)throwInfo, &image);
  ULONG_PTR arguments[4] = {kMsvcMagic, (ULONG_PTR)object, (ULONG_PTR)throwInfo, (ULONG_PTR)image};
  // The real runtime also sets EXCEPTION_NONCONTINUABLE; the tests resume after each throw, as a
  // catch block would, which a non-continuable exception does not allow.
  RaiseException(kCppExceptionCode, 0, 4, arguments);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
