/*
 * Loads the fixture DLL and resolves its exports, hands out raw pages and a decommitted address
 * for tests to use as pointers, and formats addresses and values as the text that expected log
 * lines are built from.
 */
#include "fixture_support.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "inspect/inspect.h"

Fixture LoadFixture() {
  Fixture fixture;
  fixture.module = LoadLibraryA(ZK_FIXTURE_DLL);
  EXPECT_NE(fixture.module, nullptr) << "zk_cppfixture.dll next to the test program";
  // EXPECT_NE records the failure but doesn't leave the function, so this return keeps
  // GetProcAddress from running on a null module.
  if (!fixture.module) return fixture;
  fixture.Throw = (FixtureThrowFn)(void*)GetProcAddress(fixture.module, "FixtureThrow");
  fixture.ThrowThrough =
      (FixtureThrowThroughFn)(void*)GetProcAddress(fixture.module, "FixtureThrowThrough");
  fixture.StdException =
      (FixtureStdExceptionFn)(void*)GetProcAddress(fixture.module, "FixtureStdException");
  fixture.ComError = (FixtureComErrorFn)(void*)GetProcAddress(fixture.module, "FixtureComError");
  fixture.Object = (FixtureObjectFn)(void*)GetProcAddress(fixture.module, "FixtureObject");
  fixture.Vtable = (FixtureVtableFn)(void*)GetProcAddress(fixture.module, "FixtureVtable");
  // GetProcAddress gives null for a name it can't find; one missing export fails the test here,
  // yet the fixture is still returned.
  EXPECT_TRUE(fixture.Throw && fixture.ThrowThrough && fixture.StdException && fixture.ComError &&
              fixture.Object && fixture.Vtable);
  return fixture;
}

uint8_t* AllocateBlock(size_t size) {
  void* block = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  EXPECT_NE(block, nullptr);
  return (uint8_t*)block;
}

uintptr_t FreedAddress() {
  void* block = VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  // Decommitted but still reserved, so no later allocation of the test lands there.
  VirtualFree(block, 0x10000, MEM_DECOMMIT);
  // Points inside the block, not at its base: a block at 0x20000 gives 0x20040.
  return (uintptr_t)block + 0x40;
}

std::string AddressText(uintptr_t address) {
  char text[kAddressTextSize];
  DescribeAddress(address, text);
  return text;
}

std::string Hex16(uint64_t value) {
  // Sixteen digits and the terminator take 17 bytes; 0x1234 becomes 0000000000001234.
  char text[20];
  snprintf(text, sizeof text, "%016llX", (unsigned long long)value);
  return text;
}
