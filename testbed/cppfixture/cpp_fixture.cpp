// The records MSVC emits for `throw` and for classes with virtual functions, laid out by hand
// in this DLL's static data with offsets relative to its own image base, and throw helpers with
// many distinct call sites. MinGW emits neither record, so tests of the decoders use these.
#include "cpp_fixture.h"

#include <stdio.h>
#include <string.h>

namespace {
// FixtureThrow passes this as the first exception parameter, ahead of the object, the throw info
// and the image base.
const DWORD kMsvcMagic = 0x19930520;
const DWORD kCppExceptionCode = 0xE06D7363;
// Capacity of the name, type and descriptor arrays in a ThrownType. DescribeType takes exactly
// this many names, so raising it means adding a parameter there.
const int kMaxNames = 2;

// Two 8-byte pointers put the name at offset 16 on x64. Both stay null, since only the name is
// filled in.
struct TypeDescriptor {
  const void* typeInfoTable;
  void* spare;
  char name[64]; // 16 bytes in
};
struct CatchableType {
  DWORD properties;
  DWORD typeDescriptor; // image-relative, 4 bytes in
  DWORD displacement[3];
  DWORD size;
  DWORD copyFunction;
};
// The count is stored apart from the capacity, which lets one fixture claim more entries than the
// two that exist.
struct CatchableTypeArray {
  DWORD count;
  DWORD types[kMaxNames];
};
struct ThrowInfo {
  DWORD attributes;
  DWORD unwind;
  DWORD forwardCompat;
  DWORD catchableTypeArray; // image-relative, 12 bytes in
};
struct ObjectLocator {
  DWORD signature; // 1 in the x64 layout
  DWORD offset;
  DWORD constructorOffset;
  DWORD typeDescriptor; // image-relative
  DWORD hierarchy;
  DWORD self; // image-relative address of this locator
};
// One complete record chain per thrown type: info leads to array, array to types, types to
// descriptors, each link a 32-bit offset from the image base. Static storage keeps every target
// inside the module and leaves unset fields zero.
struct ThrownType {
  ThrowInfo info;
  CatchableTypeArray array;
  CatchableType types[kMaxNames];
  TypeDescriptor descriptors[kMaxNames];
};
// The vftable address handed out is &table[1], so the locator sits one pointer before it, where
// MSVC keeps it.
struct Classified {
  ObjectLocator locator;
  TypeDescriptor descriptor;
  const void* table[3]; // [0] the locator, then the virtual functions
};
struct MessageObject {
  const void* table;
  const char* message;
};
// The 8-byte pointer puts the result at offset 8, and the padding rounds the object up to 16
// bytes.
struct ResultObject {
  const void* table;
  HRESULT result;
  DWORD padding;
};

// Must be set before the first Rva call, as every stored offset is taken from it. FixtureThrow
// also passes it as the fourth parameter.
uintptr_t imageBase = 0;
ThrownType thrownTypes[kFixtureTypeCount];
Classified classes[4];
MessageObject stdException;
ResultObject comError;
const void* objects[4];
// Holds the text for the single stdException object, so a second FixtureStdException call replaces
// the message of the first.
char messageCopy[256];

// Valid only for addresses inside this DLL, where the difference fits 32 bits. With a base of
// 0x180000000, address 0x180004010 gives 0x4010.
DWORD Rva(const void* address) { return (DWORD)((uintptr_t)address - imageBase); }

void VirtualFunction() {}

// Links the chain for one or two names, with a null second name ending the list early. For
// "_com_error" the loop runs once, so count is 1 and types[1] stays 0.
void DescribeType(ThrownType* type, const char* first, const char* second) {
  const char* names[kMaxNames] = {first, second};
  DWORD count = 0;
  for (int i = 0; i < kMaxNames && names[i]; ++i, ++count) {
    snprintf(type->descriptors[i].name, sizeof type->descriptors[i].name, "%s", names[i]);
    type->types[i].typeDescriptor = Rva(&type->descriptors[i]);
    type->array.types[i] = Rva(&type->types[i]);
  }
  type->array.count = count;
  type->info.catchableTypeArray = Rva(&type->array);
}

// Builds one locator and the vftable behind it. The signature and selfShift parameters exist so
// that a caller can spoil exactly one field and leave the rest well formed.
void Classify(Classified* entry, const char* name, DWORD signature, DWORD selfShift) {
  snprintf(entry->descriptor.name, sizeof entry->descriptor.name, "%s", name);
  entry->locator.signature = signature;
  entry->locator.typeDescriptor = Rva(&entry->descriptor);
  // A reader finds the image base as the locator's address minus self. With a shift of 0x10 that
  // result lands 0x10 below the real base.
  entry->locator.self = Rva(&entry->locator) + selfShift;
  entry->table[0] = &entry->locator;
  entry->table[1] = (const void*)&VirtualFunction;
  entry->table[2] = (const void*)&VirtualFunction;
}

// Fills all static records once. The base comes first because DescribeType and Classify turn
// addresses into offsets at once.
void BuildRecords(HMODULE module) {
  imageBase = (uintptr_t)module;
  DescribeType(&thrownTypes[kFixtureRuntimeError], ".?AVruntime_error@std@@",
               ".?AVexception@std@@");
  DescribeType(&thrownTypes[kFixtureComError], ".?AV_com_error@@", nullptr);
  DescribeType(&thrownTypes[kFixtureWilError], ".?AVResultException@wil@@", ".?AVexception@std@@");
  DescribeType(&thrownTypes[kFixtureNoArray], ".?AVNoArray@zk@@", nullptr);
  // Cleared after DescribeType, which would otherwise set the offset again.
  thrownTypes[kFixtureNoArray].info.catchableTypeArray = 0;
  DescribeType(&thrownTypes[kFixtureTooManyTypes], ".?AVTooMany@zk@@", nullptr);
  // Only one entry is filled and two exist, so a reader that believed 17 would run on into the
  // catchable types stored behind the array.
  thrownTypes[kFixtureTooManyTypes].array.count = 17;
  // Index 5 gets "FixtureError00" and index 68 gets "FixtureError63", which leaves 69 to 71 for
  // the three odd names below.
  for (int i = 0; i < kFixtureNumberedTypes; ++i) {
    char name[64];
    snprintf(name, sizeof name, ".?AVFixtureError%02d@zk@@", i);
    DescribeType(&thrownTypes[kFixtureFirstNumbered + i], name, nullptr);
  }

  DescribeType(&thrownTypes[kFixtureInt], ".H", nullptr);
  DescribeType(&thrownTypes[kFixtureDotOnly], ".", nullptr);
  DescribeType(&thrownTypes[kFixtureNoDot], "AVNoDot@zk@@", nullptr);

  Classify(&classes[0], ".?AVWidget@game@@", 1, 0);
  Classify(&classes[1], ".?AVInner@Outer@game@@", 1, 0);
  Classify(&classes[2], ".?AVWrongSignature@game@@", 0, 0);
  Classify(&classes[3], ".?AVWrongSelf@game@@", 1, 0x10);
  // Static because objects keeps pointers into it after this function returns. Each element acts
  // as an object whose only field is its vftable pointer.
  static const void* instances[4];
  for (int i = 0; i < 4; ++i) {
    instances[i] = &classes[i].table[1];
    objects[i] = &instances[i];
  }
  // Both exception objects borrow the vftable of classes[0], so their locator names Widget@game
  // and not an exception type.
  stdException.table = &classes[0].table[1];
  comError.table = &classes[0].table[1];
}

// One RaiseException per call site; the switch keeps every call a distinct instruction.
#define ZK_SITE(n) \
  case n: RaiseException(kCppExceptionCode, flags, count, arguments); break;
} // namespace

extern "C" {
// The type indexes thrownTypes unchecked and must be below kFixtureTypeCount; parameters must be 0
// to 4, the size of the array. A site outside 0 to 63 raises nothing. If a handler resumes
// execution, the call returns normally.
__declspec(dllexport) void FixtureThrow(int type, void* object, int site, int parameters,
                                        DWORD flags) {
  ULONG_PTR arguments[4] = {kMsvcMagic, (ULONG_PTR)object, (ULONG_PTR)&thrownTypes[type].info,
                            imageBase};
  DWORD count = (DWORD)parameters;
  switch (site) {
    ZK_SITE(0)
    ZK_SITE(1) ZK_SITE(2) ZK_SITE(3) ZK_SITE(4) ZK_SITE(5) ZK_SITE(6) ZK_SITE(7) ZK_SITE(8)
        ZK_SITE(9) ZK_SITE(10) ZK_SITE(11) ZK_SITE(12) ZK_SITE(13) ZK_SITE(14) ZK_SITE(15)
            ZK_SITE(16) ZK_SITE(17) ZK_SITE(18) ZK_SITE(19) ZK_SITE(20) ZK_SITE(21) ZK_SITE(22)
                ZK_SITE(23) ZK_SITE(24) ZK_SITE(25) ZK_SITE(26) ZK_SITE(27) ZK_SITE(28) ZK_SITE(29)
                    ZK_SITE(30) ZK_SITE(31) ZK_SITE(32) ZK_SITE(33) ZK_SITE(34) ZK_SITE(35)
                        ZK_SITE(36) ZK_SITE(37) ZK_SITE(38) ZK_SITE(39) ZK_SITE(40) ZK_SITE(41)
                            ZK_SITE(42) ZK_SITE(43) ZK_SITE(44) ZK_SITE(45) ZK_SITE(46) ZK_SITE(47)
                                ZK_SITE(48) ZK_SITE(49) ZK_SITE(50) ZK_SITE(51) ZK_SITE(52)
                                    ZK_SITE(53) ZK_SITE(54) ZK_SITE(55) ZK_SITE(56) ZK_SITE(57)
                                        ZK_SITE(58) ZK_SITE(59) ZK_SITE(60) ZK_SITE(61) ZK_SITE(62)
                                            ZK_SITE(63) default : break;
  }
}

// GetModuleHandleA does not load the runtime, so the host must have loaded it already. Otherwise
// this returns without throwing.
__declspec(dllexport) void FixtureThrowThrough(const char* runtime, int type, void* object,
                                               int site) {
  typedef void (*CxxThrowFn)(void* object, void* throwInfo);
  HMODULE module = GetModuleHandleA(runtime);
  CxxThrowFn cxxThrow =
      module ? (CxxThrowFn)(void*)GetProcAddress(module, "_CxxThrowException") : nullptr;
  if (!cxxThrow) return;
  // Any site other than 0 takes the second call.
  if (site == 0) cxxThrow(object, &thrownTypes[type].info);
  else cxxThrow(object, &thrownTypes[type].info);
}

// Copies at most 255 characters, so the caller's string may go away afterwards. The returned
// object is static and must not be freed.
__declspec(dllexport) void* FixtureStdException(const char* message) {
  snprintf(messageCopy, sizeof messageCopy, "%s", message);
  stdException.message = messageCopy;
  return &stdException;
}

__declspec(dllexport) void* FixtureComError(HRESULT result) {
  comError.result = result;
  return &comError;
}

// An index outside 0 to 3 gives null.
__declspec(dllexport) void* FixtureObject(int which) {
  return which >= 0 && which < 4 ? (void*)objects[which] : nullptr;
}

__declspec(dllexport) void* FixtureVtable() { return &classes[0].table[1]; }
}

// The module handle is the image's base address. Building at process attach means the records are
// complete before LoadLibrary returns to the host.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) BuildRecords(instance);
  return TRUE;
}
