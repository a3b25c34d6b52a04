// MINIDUMP_CALLBACK_OUTPUT in the vendor's layout: 52 bytes, packed to 4, every member in one union
// at offset 0. MinGW-w64's header places Status and the VmRegion block outside the union (68
// bytes), so a callback that set Status through it would write past the real record on Windows.
#pragma once
#include <windows.h>
#include <dbghelp.h>

#pragma pack(push, 4)
struct MinidumpCallbackOutput {
  union {
    ULONG ModuleWriteFlags;
    ULONG ThreadWriteFlags;
    ULONG SecondaryFlags;
    struct {
      ULONG64 MemoryBase;
      ULONG MemorySize;
    };
    struct {
      BOOL CheckCancel;
      BOOL Cancel;
    };
    HANDLE Handle;
    struct {
      MINIDUMP_MEMORY_INFO VmRegion;
      BOOL Continue;
    };
    struct {
      HRESULT VmQueryStatus;
      MINIDUMP_MEMORY_INFO VmQueryResult;
    };
    struct {
      HRESULT VmReadStatus;
      ULONG VmReadBytesCompleted;
    };
    HRESULT Status;
  };
};
#pragma pack(pop)

static_assert(sizeof(MinidumpCallbackOutput) == 52, "vendor MINIDUMP_CALLBACK_OUTPUT is 52 bytes");

// The callback form MiniDumpWriteDump calls, with the output in the vendor's layout.
typedef BOOL(CALLBACK* MinidumpCallbackRoutine)(PVOID param, const MINIDUMP_CALLBACK_INPUT* input,
                                                MinidumpCallbackOutput* output);
