// zk_cppfixture.dll: MSVC C++ throw records and run-time type records built by hand in the DLL's
// static data (image-relative offsets from its own base), for tests and host scenarios. Loaded
// with LoadLibrary; the functions are looked up by these names.
#pragma once
#include <windows.h>

// Thrown types, by index.
enum FixtureType {
  kFixtureRuntimeError = 0, // runtime_error@std, then exception@std
  kFixtureComError = 1,     // _com_error
  kFixtureWilError = 2,     // ResultException@wil, then exception@std
  kFixtureNoArray = 3,      // throw info whose catchable type array offset is 0
  kFixtureTooManyTypes = 4, // catchable type array claiming 17 entries
  kFixtureFirstNumbered = 5 // from here, "FixtureErrorNN@zk" types, one per index
};
const int kFixtureNumberedTypes = 64;
const int kFixtureInt = kFixtureFirstNumbered + kFixtureNumberedTypes; // "int": the name ".H"
const int kFixtureDotOnly = kFixtureInt + 1;                           // the name "."
const int kFixtureNoDot = kFixtureInt + 2; // a printable name without the leading "."
const int kFixtureTypeCount = kFixtureInt + 3;
const int kFixtureSites = 64; // distinct RaiseException call sites

// Raises 0xE06D7363 with the MSVC magic, `object`, the type's throw info and the image base
// (only the first `parameters` of those four) from call site `site` (0..63). MSVC's own throws
// carry EXCEPTION_NONCONTINUABLE in `flags`; tests that resume after the throw pass 0.
typedef void (*FixtureThrowFn)(int type, void* object, int site, int parameters, DWORD flags);
// Throws `type` through _CxxThrowException of the loaded C runtime stand-in `runtime`
// (VCRUNTIME140.dll or msvcr120.dll) from call site `site` (0 or 1) of this DLL.
typedef void (*FixtureThrowThroughFn)(const char* runtime, int type, void* object, int site);
// A std::exception-like object in the DLL's static data: vftable with a locator, message at 8.
typedef void* (*FixtureStdExceptionFn)(const char* message);
// A _com_error-like object in static data: vftable in the module, HRESULT at 8.
typedef void* (*FixtureComErrorFn)(HRESULT result);
// Objects whose vftables carry locators: 0 "Widget@game", 1 nested "Inner@Outer@game",
// 2 a locator with a wrong signature, 3 a locator whose self offset does not match the base.
typedef void* (*FixtureObjectFn)(int which);
// A vftable address of object 0, to put into memory elsewhere (a heap copy of the object).
typedef void* (*FixtureVtableFn)();

#define ZK_FIXTURE_DLL "zk_cppfixture.dll"
