// Shared by the exception-reporting tests: the hand-built MSVC records of zk_cppfixture.dll,
// memory blocks outside every module, and the texts the plug-in gives addresses.
#pragma once
#include <windows.h>
#include <stdint.h>

#include <string>

#include "cpp_fixture.h"

struct Fixture {
  HMODULE module = nullptr;
  FixtureThrowFn Throw = nullptr;
  FixtureThrowThroughFn ThrowThrough = nullptr;
  FixtureStdExceptionFn StdException = nullptr;
  FixtureComErrorFn ComError = nullptr;
  FixtureObjectFn Object = nullptr;
  FixtureVtableFn Vtable = nullptr;
};
// Loads the fixture from the test program's folder; every member set, or the test fails.
Fixture LoadFixture();

// Committed read-write pages outside every module; zero-filled.
uint8_t* AllocateBlock(size_t size);
// An address that was committed and has been freed (decommitted; never handed out again).
uintptr_t FreedAddress();

std::string AddressText(uintptr_t address); // DescribeAddress
std::string Hex16(uint64_t value);          // "%016llX"
