// The record ntdll hands a LdrRegisterDllNotification routine, in the vendor's documented x64
// layout: MinGW-w64 declares neither it nor the registration. A test checks it against the loader.
#pragma once
#include <windows.h>
#include <winternl.h>

#include <stddef.h>

const ULONG kLdrDllNotificationReasonLoaded = 1;
const ULONG kLdrDllNotificationReasonUnloaded = 2;

// LDR_DLL_LOADED_NOTIFICATION_DATA; the unloaded record has the same members.
struct LdrDllLoadedNotificationData {
  ULONG Flags;                  // reserved, zero
  PCUNICODE_STRING FullDllName; // full path of the module
  PCUNICODE_STRING BaseDllName; // file name only
  PVOID DllBase;                // where the image is mapped
  ULONG SizeOfImage;
};

// LDR_DLL_NOTIFICATION_DATA: the loaded and unloaded views of one record.
union LdrDllNotificationData {
  LdrDllLoadedNotificationData Loaded;
  LdrDllLoadedNotificationData Unloaded;
};

static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8,
              "UNICODE_STRING is Length, MaximumLength, then the buffer pointer");
static_assert(sizeof(LdrDllNotificationData) == 40, "the vendor's record is 40 bytes on x64");
static_assert(offsetof(LdrDllLoadedNotificationData, FullDllName) == 8 &&
                  offsetof(LdrDllLoadedNotificationData, BaseDllName) == 16 &&
                  offsetof(LdrDllLoadedNotificationData, DllBase) == 24 &&
                  offsetof(LdrDllLoadedNotificationData, SizeOfImage) == 32,
              "x64 offsets: FullDllName 8, BaseDllName 16, DllBase 24, SizeOfImage 32");
