// The notification record as ntdll really fills it: a routine of our own registered in this
// process sees a module load and unload, and the record's members must line up with the module.
#include <gtest/gtest.h>

#include <wchar.h>

#include "e2e.h"
#include "memoverride/memoverride.h"

namespace {
typedef LONG(NTAPI* RegisterFn)(ULONG, PVOID, PVOID, PVOID*);
typedef LONG(NTAPI* UnregisterFn)(PVOID);

// One copy of what a notification carried.
struct Seen {
  ULONG reason;
  ULONG flags;
  wchar_t baseName[64];
  wchar_t fullName[300];
  PVOID base;
  ULONG size;
};
Seen seen[8];
volatile LONG seenCount;

void CopyName(PCUNICODE_STRING name, wchar_t* out, size_t capacity) {
  size_t units = name && name->Buffer ? name->Length / 2 : 0;
  if (units >= capacity) units = capacity - 1;
  if (units) wmemcpy(out, name->Buffer, units);
  out[units] = L'\0';
}

VOID CALLBACK Record(ULONG reason, const LdrDllNotificationData* data, PVOID context) {
  if (context != (PVOID)&seenCount || seenCount >= 8) return;
  Seen& s = seen[seenCount];
  s.reason = reason;
  s.flags = data->Loaded.Flags;
  CopyName(data->Loaded.BaseDllName, s.baseName, 64);
  CopyName(data->Loaded.FullDllName, s.fullName, 300);
  s.base = data->Loaded.DllBase;
  s.size = data->Loaded.SizeOfImage;
  ++seenCount;
}

TEST(LoaderNotificationRecord, MembersLineUpWithTheLoadedModule) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  RegisterFn registerNotification =
      (RegisterFn)(void*)GetProcAddress(ntdll, "LdrRegisterDllNotification");
  UnregisterFn unregisterNotification =
      (UnregisterFn)(void*)GetProcAddress(ntdll, "LdrUnregisterDllNotification");
  ASSERT_TRUE(registerNotification && unregisterNotification);

  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "openrage_byname.dll", "OpenRAGE.asi");
  PVOID cookie = nullptr;
  ASSERT_EQ(registerNotification(0, (PVOID)Record, (PVOID)&seenCount, &cookie), 0);
  HMODULE module = LoadLibraryA((folder + "\\OpenRAGE.asi").c_str());
  ASSERT_NE(module, nullptr);
  const IMAGE_NT_HEADERS64* nt =
      (const IMAGE_NT_HEADERS64*)((BYTE*)module + ((IMAGE_DOS_HEADER*)module)->e_lfanew);
  ULONG imageSize = nt->OptionalHeader.SizeOfImage;
  FreeLibrary(module);
  unregisterNotification(cookie);

  // Only the stand-in was loaded and unloaded meanwhile: its load, then its unload.
  ASSERT_EQ(seenCount, 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].reason, i == 0 ? 1u : 2u);
    EXPECT_EQ(seen[i].flags, 0u);
    EXPECT_STREQ(seen[i].baseName, L"OpenRAGE.asi");
    size_t fullLength = wcslen(seen[i].fullName);
    ASSERT_GT(fullLength, 13u);
    EXPECT_STREQ(seen[i].fullName + fullLength - 13, L"\\OpenRAGE.asi");
    EXPECT_EQ(seen[i].base, (PVOID)module);
    EXPECT_EQ(seen[i].size, imageSize);
  }
}
} // namespace
