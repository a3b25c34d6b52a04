// The inline-hook engine on code of our own: crafted prologues in executable pages, measured,
// hooked both ways, then run through the hook and through the trampoline.
#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_internal.h"
#include "e2e.h"
#include "unit_log.h"
#include "hooks/hook_engine.h"

namespace {
typedef std::vector<uint8_t> Bytes;
typedef int64_t (*AddFn)(int64_t, int64_t);

uint8_t* ExecutableCopy(const Bytes& code, void* at = nullptr) {
  void* page = VirtualAlloc(at, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  if (!page) return nullptr;
  memcpy(page, code.data(), code.size());
  return (uint8_t*)page;
}

Bytes At(const uint8_t* address, size_t count) { return Bytes(address, address + count); }

Bytes AbsoluteJump(const void* destination) {
  uintptr_t address = (uintptr_t)destination;
  Bytes jump = {0xFF, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  memcpy(jump.data() + 6, &address, sizeof address);
  return jump;
}

// The replacement every crafted function is hooked with: records its arguments and adds 1000
// to what the original code returns through the trampoline.
void* originalSlot = nullptr;
int64_t seenFirst = 0, seenSecond = 0;
int replacementCalls = 0;
int64_t Replacement(int64_t first, int64_t second) {
  seenFirst = first;
  seenSecond = second;
  ++replacementCalls;
  return ((AddFn)originalSlot)(first, second) + 1000;
}

template <typename Row>
std::string RowNumber(const testing::TestParamInfo<Row>& info) {
  return "row" + std::to_string(info.index);
}

// Functions that return rcx + rdx behind prologues built from the known instruction forms.
struct CraftedFunction {
  const char* name;
  Bytes code;
  unsigned wanted;   // 14: the absolute-jump way, 5: the relay way
  unsigned measured; // bytes the prologue gives for that want
};
void PrintTo(const CraftedFunction& row, std::ostream* out) { *out << row.name; }

const CraftedFunction kCraftedFunctions[] = {
    {"stores, push, sub rsp i8",
     {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74, 0x24, 0x10, 0x57, 0x48, 0x83,
      0xEC, 0x20, 0x48, 0x8D, 0x04, 0x11, 0x48, 0x83, 0xC4, 0x20, 0x5F, 0xC3},
     14,
     15},
    {"rex push, sub rsp i32, register moves and xors",
     {0x40, 0x53, 0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00, 0x4C, 0x8B, 0xC1,
      0x45, 0x33, 0xC9, 0x33, 0xC0, 0x4C, 0x01, 0xC0, 0x48, 0x01, 0xD0, 0x4C,
      0x01, 0xC8, 0x48, 0x81, 0xC4, 0x00, 0x01, 0x00, 0x00, 0x5B, 0xC3},
     14,
     15},
    {"push rbp, 32-bit move, r9 store, r15 push",
     {0x55, 0x48, 0x8B, 0xEC, 0x8B, 0xC1, 0x4C, 0x89, 0x4C, 0x24, 0x20,
      0x53, 0x41, 0x57, 0x48, 0x01, 0xD0, 0x41, 0x5F, 0x5B, 0x5D, 0xC3},
     14,
     14},
    {"sub rsp i32 only",
     {0x48, 0x81, 0xEC, 0x88, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x04, 0x11, 0x48, 0x81, 0xC4, 0x88,
      0x00, 0x00, 0x00, 0xC3},
     5,
     7},
    {"hot-patch filler then sub rsp i8, as Wine's RaiseFailFastException",
     {0x48, 0x8D, 0xA4, 0x24, 0x00, 0x00, 0x00, 0x00, 0x48, 0x83, 0xEC,
      0x48, 0x48, 0x8D, 0x04, 0x11, 0x48, 0x83, 0xC4, 0x48, 0xC3},
     5,
     8},
    {"short filler, stores and push, the 14-byte way",
     {0x48, 0x8D, 0x64, 0x24, 0x00, 0x48, 0x89, 0x5C, 0x24, 0x10, 0x53, 0x41, 0x54, 0x57,
      0x48, 0x8D, 0x04, 0x11, 0x5F, 0x41, 0x5C, 0x5B, 0x48, 0x8B, 0x5C, 0x24, 0x10, 0xC3},
     14,
     14},
    {"sub rsp i8 and a home store, as Wine's MessageBoxW",
     {0x48, 0x83, 0xEC, 0x78, 0x48, 0x89, 0x4C, 0x24, 0x28, 0x48, 0x8D, 0x04, 0x11, 0x48, 0x83,
      0xC4, 0x78, 0xC3},
     5,
     9},
    {"move and push, exactly five bytes",
     {0x48, 0x8B, 0xC1, 0x41, 0x54, 0x48, 0x01, 0xD0, 0x41, 0x5C, 0xC3},
     5,
     5},
};

class CraftedHook : public testing::TestWithParam<CraftedFunction> {};

TEST_P(CraftedHook, TargetRunsReplacementAndTrampolineRunsOriginal) {
  const CraftedFunction& function = GetParam();
  uint8_t* target = ExecutableCopy(function.code);
  ASSERT_NE(target, nullptr);
  ASSERT_EQ(((AddFn)target)(30, 12), 42) << "the crafted function itself is wrong";

  unsigned n = MeasurePrologue(target, function.name, function.wanted, false);
  ASSERT_EQ(n, function.measured);
  originalSlot = nullptr;
  replacementCalls = 0;
  void* trampoline = nullptr;
  if (function.wanted == kAbsoluteJumpSize) {
    trampoline = HookLong(target, (void*)Replacement, n, &originalSlot);
    ASSERT_NE(trampoline, nullptr);
    EXPECT_EQ(At(target, 14), AbsoluteJump((void*)Replacement));
    // The rest of the moved bytes stay as they were; nothing ever runs them again.
    EXPECT_EQ(At(target + 14, n - 14),
              Bytes(function.code.begin() + 14, function.code.begin() + n));
  } else {
    HookShort(target, (void*)Replacement, n, &originalSlot);
    ASSERT_NE(originalSlot, nullptr);
    trampoline = originalSlot;
    uint8_t* relay = (uint8_t*)trampoline - kRelayTrampolineOffset;
    int32_t displacement = (int32_t)((intptr_t)relay - (intptr_t)(target + 5));
    Bytes patch = {0xE9};
    patch.resize(n, 0x90);
    memcpy(patch.data() + 1, &displacement, sizeof displacement);
    EXPECT_EQ(At(target, n), patch);
    EXPECT_EQ(At(relay, 14), AbsoluteJump((void*)Replacement));
    EXPECT_EQ(At(relay + 14, 2), Bytes({0, 0}));
  }
  EXPECT_EQ(originalSlot, trampoline);
  Bytes expectedTrampoline(function.code.begin(), function.code.begin() + n);
  Bytes jumpBack = AbsoluteJump(target + n);
  expectedTrampoline.insert(expectedTrampoline.end(), jumpBack.begin(), jumpBack.end());
  EXPECT_EQ(At((uint8_t*)trampoline, n + 14), expectedTrampoline);

  EXPECT_EQ(((AddFn)target)(30, 12), 1042);
  EXPECT_EQ(seenFirst, 30);
  EXPECT_EQ(seenSecond, 12);
  EXPECT_EQ(((AddFn)target)(7, 100000), 101007);
  EXPECT_EQ(((AddFn)trampoline)(30, 12), 42);
  EXPECT_EQ(replacementCalls, 2);
}

INSTANTIATE_TEST_SUITE_P(Prologues, CraftedHook, testing::ValuesIn(kCraftedFunctions),
                         RowNumber<CraftedFunction>);

// One known instruction (or a near miss) followed by a byte no prologue form starts with.
struct InstructionCase {
  Bytes bytes;
  unsigned length; // 0: not known
};
void PrintTo(const InstructionCase& row, std::ostream* out) {
  *out << testing::PrintToString(row.bytes);
}

const InstructionCase kInstructionTable[] = {
    {{0x50}, 1},                                     // push rax
    {{0x57}, 1},                                     // push rdi
    {{0x58}, 0},                                     // pop rax
    {{0x40, 0x55}, 2},                               // push rbp with REX
    {{0x41, 0x50}, 2},                               // push r8
    {{0x41, 0x57}, 2},                               // push r15
    {{0x41, 0x58}, 0},                               // pop r8
    {{0x42, 0x50}, 0},                               // REX.X is not a push form
    {{0x48, 0x89, 0x5C, 0x24, 0x08}, 5},             // mov [rsp+8], rbx
    {{0x48, 0x89, 0x44, 0x24, 0x10}, 5},             // mov [rsp+10h], rax
    {{0x4C, 0x89, 0x44, 0x24, 0x18}, 5},             // mov [rsp+18h], r8
    {{0x4C, 0x89, 0x7C, 0x24, 0x20}, 5},             // mov [rsp+20h], r15
    {{0x48, 0x89, 0x5C, 0x25, 0x08}, 0},             // SIB other than rsp alone
    {{0x48, 0x89, 0x1C, 0x24}, 0},                   // mod 00: [rsp] without displacement
    {{0x48, 0x89, 0x9C, 0x24, 0, 1, 0, 0}, 0},       // mod 10: 32-bit displacement
    {{0x48, 0x89, 0xC8}, 0},                         // register to register store form
    {{0x48, 0x83, 0xEC, 0x28}, 4},                   // sub rsp, 28h
    {{0x48, 0x83, 0xC4, 0x28}, 0},                   // add rsp, 28h
    {{0x48, 0x83, 0xE9, 0x28}, 0},                   // sub rcx, 28h
    {{0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00}, 7}, // sub rsp, 100h
    {{0x48, 0x81, 0xC4, 0x00, 0x01, 0x00, 0x00}, 0}, // add rsp, 100h
    {{0x48, 0x8B, 0xC1}, 3},                         // mov rax, rcx
    {{0x48, 0x8B, 0xFF}, 3},                         // mov rdi, rdi
    {{0x48, 0x8B, 0x01}, 0},                         // mov rax, [rcx]
    {{0x48, 0x8B, 0xBF, 0, 0, 0, 0}, 0},             // mod 10 below C0
    {{0x4C, 0x8B, 0xD1}, 3},                         // mov r10, rcx
    {{0x4C, 0x8B, 0x11}, 0},                         // mov r10, [rcx]
    {{0x8B, 0xC1}, 2},                               // mov eax, ecx
    {{0x8B, 0x01}, 0},                               // mov eax, [rcx]
    {{0x33, 0xC0}, 2},                               // xor eax, eax
    {{0x33, 0xFF}, 2},                               // xor edi, edi
    {{0x33, 0x01}, 0},                               // xor eax, [rcx]
    {{0x45, 0x33, 0xC0}, 3},                         // xor r8d, r8d
    {{0x45, 0x33, 0x00}, 0},                         // xor r8d, [r8]
    {{0x45, 0x31, 0xC0}, 0},                         // the other xor encoding
    {{0xE9, 0, 0, 0, 0}, 0},                         // a jump already placed by someone
    {{0x48, 0x8D, 0x4C, 0x24, 0x20}, 0},             // lea rcx, [rsp+20h]
    {{0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0}, 8},       // lea rsp, [rsp+0]: hot-patch filler
    {{0x48, 0x8D, 0xA4, 0x24, 0x80, 0, 0, 0}, 8},    // lea rsp, [rsp+80h]
    {{0x48, 0x8D, 0x64, 0x24, 0x00}, 5},             // lea rsp, [rsp+0], 8-bit displacement
    {{0x48, 0x8D, 0x64, 0x24, 0xF8}, 5},             // lea rsp, [rsp-8]
    {{0x48, 0x8D, 0x24, 0x24}, 0},                   // mod 00: lea rsp, [rsp]
    {{0x48, 0x8D, 0xA4, 0x25, 0, 0, 0, 0}, 0},       // SIB other than rsp alone
    {{0x48, 0x8D, 0x64, 0x25, 0x00}, 0},             // the same with an 8-bit displacement
    {{0x48, 0x8D, 0xAC, 0x24, 0, 1, 0, 0}, 0},       // lea rbp, [rsp+100h]: not rsp itself
    {{0x48, 0x8D, 0x25, 0, 0, 0, 0}, 0},             // lea rsp, [rip+0]: relative to rip
    {{0x4C, 0x8D, 0xA4, 0x24, 0, 0, 0, 0}, 0},       // lea r12, [rsp+0]
    {{0xCC}, 0},                                     // int3
};

class InstructionRow : public testing::TestWithParam<InstructionCase> {};

TEST_P(InstructionRow, MeasuresKnownFormsAndRejectsTheRest) {
  Bytes code = GetParam().bytes;
  code.insert(code.end(), 16, 0xC3);
  EXPECT_EQ(MeasurePrologue(code.data(), "linha", 1, true), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, InstructionRow, testing::ValuesIn(kInstructionTable),
                         RowNumber<InstructionCase>);

TEST(MeasurePrologue, StopsAtTheFirstRunCoveringTheWantedBytes) {
  const Bytes typical = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74, 0x24, 0x10,
                         0x57, 0x48, 0x83, 0xEC, 0x20, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
  EXPECT_EQ(MeasurePrologue(typical.data(), "f", 14, true), 15u);
  EXPECT_EQ(MeasurePrologue(typical.data(), "f", 5, true), 5u);
  EXPECT_EQ(MeasurePrologue(typical.data(), "f", 6, true), 10u);
  // Twenty pushes: a long run still stops as soon as the want is covered.
  Bytes pushes(20, 0x53);
  EXPECT_EQ(MeasurePrologue(pushes.data(), "f", 14, true), 14u);
  // Worst cases of the two wants: a 7-byte instruction starting one byte before the want.
  Bytes late = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74, 0x24, 0x10, 0x53,
                0x53, 0x53, 0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00, 0xCC};
  EXPECT_EQ(MeasurePrologue(late.data(), "f", 14, true), 20u);
  Bytes lateShort = {0x53, 0x53, 0x53, 0x53, 0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00, 0xCC};
  EXPECT_EQ(MeasurePrologue(lateShort.data(), "f", 5, true), 11u);
}

struct RejectedPrologue {
  const char* name;
  Bytes code;
  unsigned wanted;
  const char* line;
};
void PrintTo(const RejectedPrologue& row, std::ostream* out) { *out << row.name; }

const RejectedPrologue kRejected[] = {
    {"ja remendada",
     {0xE9, 0x11, 0x22, 0x33, 0x44, 0x90, 0xC3},
     14,
     "gancho ja remendada: prologo nao reconhecido no byte 0 (E9 11 22 33 44 90)"},
    {"NtStub",
     {0x4C, 0x8B, 0xD1, 0xB8, 0xD1, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25,
      0x08, 0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3},
     14,
     "gancho NtStub: prologo nao reconhecido no byte 3 (B8 D1 00 00 00 F6)"},
    {"NtStub5",
     {0x4C, 0x8B, 0xD1, 0xB8, 0xD1, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25, 0x08, 0x03, 0xFE, 0x7F},
     5,
     "gancho NtStub5: prologo nao reconhecido no byte 3 (B8 D1 00 00 00 F6)"},
    // Wine's RaiseFailFastException: the filler and sub rsp give 12 bytes, then a test of a
    // byte addressed relative to rip, which cannot move.
    {"FalhaRapida",
     {0x48, 0x8D, 0xA4, 0x24, 0x00, 0x00, 0x00, 0x00, 0x48, 0x83, 0xEC,
      0x48, 0xF6, 0x05, 0xBD, 0x11, 0x07, 0x00, 0x01, 0x75, 0x1B},
     14,
     "gancho FalhaRapida: prologo nao reconhecido no byte 12 (F6 05 BD 11 07 00)"},
    {"CaixaW",
     {0x48, 0x83, 0xEC, 0x78, 0x48, 0x89, 0x4C, 0x24, 0x28, 0x48, 0x8D, 0x4C, 0x24, 0x20, 0xC3},
     14,
     "gancho CaixaW: prologo nao reconhecido no byte 9 (48 8D 4C 24 20 C3)"},
};

class RejectedRow : public testing::TestWithParam<RejectedPrologue> {};

TEST_P(RejectedRow, MeasuresZeroWithOneLineNamingTheByte) {
  const RejectedPrologue& row = GetParam();
  size_t before = LogMark();
  EXPECT_EQ(MeasurePrologue(row.code.data(), row.name, row.wanted, false), 0u);
  EXPECT_EQ(LogLinesSince(before), std::vector<std::string>({row.line}));

  before = LogMark();
  EXPECT_EQ(MeasurePrologue(row.code.data(), row.name, row.wanted, true), 0u);
  EXPECT_TRUE(LogLinesSince(before).empty()) << "quiet measuring wrote a line";
}

INSTANTIATE_TEST_SUITE_P(Prologues, RejectedRow, testing::ValuesIn(kRejected),
                         RowNumber<RejectedPrologue>);

TEST(MeasurePrologue, CodeAtTheEndOfReadableMemoryIsNotKnown) {
  uint8_t* page = (uint8_t*)VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(VirtualAlloc(page, 4096, MEM_COMMIT, PAGE_EXECUTE_READWRITE), nullptr);
  uint8_t* code = page + 4096 - 3; // push, push, push, then the uncommitted page
  memset(code, 0x53, 3);
  size_t before = LogMark();
  EXPECT_EQ(MeasurePrologue(code, "borda", 5, false), 0u);
  EXPECT_EQ(LogLinesSince(before),
            std::vector<std::string>({"gancho borda: prologo nao reconhecido no byte 3 "
                                      "(00 00 00 00 00 00)"}));
}

const Bytes kSevenBytePrologue = {0x48, 0x81, 0xEC, 0x88, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x04,
                                  0x11, 0x48, 0x81, 0xC4, 0x88, 0x00, 0x00, 0x00, 0xC3};

TEST(HookShort, MoveCountsOutsideFiveToFifteenChangeNothing) {
  for (unsigned n : {0u, 4u, 16u, 40u}) {
    uint8_t* target = ExecutableCopy(kSevenBytePrologue);
    void* slot = nullptr;
    HookShort(target, (void*)Replacement, n, &slot);
    EXPECT_EQ(slot, nullptr) << n;
    EXPECT_EQ(At(target, kSevenBytePrologue.size()), kSevenBytePrologue) << n;
  }
  void* slot = nullptr;
  HookShort(nullptr, (void*)Replacement, 7, &slot);
  EXPECT_EQ(slot, nullptr);
}

TEST(HookLong, MoveCountsOutsideFourteenToFiftyChangeNothing) {
  Bytes code(64, 0x53);
  for (unsigned n : {0u, 13u, 51u, 64u}) {
    uint8_t* target = ExecutableCopy(code);
    void* slot = nullptr;
    EXPECT_EQ(HookLong(target, (void*)Replacement, n, &slot), nullptr) << n;
    EXPECT_EQ(slot, nullptr) << n;
    EXPECT_EQ(At(target, code.size()), code) << n;
  }
  void* slot = nullptr;
  EXPECT_EQ(HookLong(nullptr, (void*)Replacement, 14, &slot), nullptr);
  EXPECT_EQ(slot, nullptr);
}

// A view of a read-only section: readable, but VirtualProtect cannot make it writable.
uint8_t* ReadOnlyView() {
  HANDLE section =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
  if (!section) return nullptr;
  return (uint8_t*)MapViewOfFile(section, FILE_MAP_READ, 0, 0, 4096);
}

TEST(HookLong, TargetThatCannotBeMadeWritableIsLeftAlone) {
  uint8_t* target = ReadOnlyView();
  ASSERT_NE(target, nullptr);
  DWORD old = 0;
  ASSERT_FALSE(VirtualProtect(target, 14, PAGE_EXECUTE_READWRITE, &old));
  void* slot = nullptr;
  EXPECT_EQ(HookLong(target, (void*)Replacement, 14, &slot), nullptr);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(At(target, 16), Bytes(16, 0));
}

// The lowest granule at or above `start` that is free with 4096 bytes of room, found by
// stepping granule by granule rather than region by region.
uintptr_t FirstFreeGranule(uintptr_t start, uintptr_t end) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  for (uintptr_t at = start; at < end; at += system.dwAllocationGranularity) {
    MEMORY_BASIC_INFORMATION region;
    if (!VirtualQuery((void*)at, &region, sizeof region)) return 0;
    if (region.State == MEM_FREE && (uintptr_t)region.BaseAddress + region.RegionSize - at >= 4096)
      return at;
  }
  return 0;
}

TEST(HookShort, TargetThatCannotBeMadeWritableIsLeftAloneAndItsRelayReleased) {
  uint8_t* target = ReadOnlyView();
  ASSERT_NE(target, nullptr);
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  uintptr_t start = RelaySearchStart((uintptr_t)target, system.dwAllocationGranularity);
  uintptr_t relay = FirstFreeGranule(start, (uintptr_t)target + kRelayReach);
  ASSERT_NE(relay, 0u);
  void* slot = nullptr;
  HookShort(target, (void*)Replacement, 7, &slot);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(At(target, 16), Bytes(16, 0));
  EXPECT_EQ(FirstFreeGranule(start, (uintptr_t)target + kRelayReach), relay)
      << "the relay of the failed hook was not released";
}

TEST(RelaySearchStart, LowTargetsSearchFromTheFirstGranuleHighOnesFromReachBelow) {
  struct Row {
    uintptr_t target, granularity, start;
  };
  const Row rows[] = {
      {0x00400000, 0x10000, 0x10000},
      {0x70000000, 0x10000, 0x10000},
      {0x70000001, 0x10000, 0x10000},
      {0x70010000, 0x10000, 0x10000},
      {0x70010001, 0x10000, 0x20000},
      {0x80000000, 0x10000, 0x10000000},
      {0x7FF612345678, 0x10000, 0x7FF5A2350000},
      {0x7FF612345678, 0x1000, 0x7FF5A2346000},
      {0x00400000, 0x1000, 0x10000},
  };
  for (const Row& row : rows)
    EXPECT_EQ(RelaySearchStart(row.target, row.granularity), row.start) << std::hex << row.target;
}

// Hooks a copy of the seven-byte prologue at `target` and checks the relay took the first free
// room of the search window.
void HookAndCheckRelayPlacement(uint8_t* target) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  uintptr_t start = RelaySearchStart((uintptr_t)target, system.dwAllocationGranularity);
  uintptr_t expected = FirstFreeGranule(start, (uintptr_t)target + kRelayReach);
  ASSERT_NE(expected, 0u);
  originalSlot = nullptr;
  HookShort(target, (void*)Replacement, 7, &originalSlot);
  ASSERT_NE(originalSlot, nullptr);
  uintptr_t relay = (uintptr_t)originalSlot - kRelayTrampolineOffset;
  EXPECT_EQ(relay, expected);
  EXPECT_LT(relay + 4096, (uintptr_t)target + kRelayReach);
  EXPECT_EQ(((AddFn)target)(1, 2), 1003);
  EXPECT_EQ(((AddFn)originalSlot)(1, 2), 3);
}

TEST(HookShort, RelayOfALowTargetIsTheFirstFreeRoomAboveTheFirstGranule) {
  uint8_t* target = ExecutableCopy(kSevenBytePrologue, (void*)0x30000000);
  ASSERT_NE(target, nullptr);
  ASSERT_LE((uintptr_t)target, kRelayReach);
  HookAndCheckRelayPlacement(target);
}

TEST(HookShort, RelayOfAHighTargetIsTheFirstFreeRoomWithinReachBelowIt) {
  void* page =
      VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_EXECUTE_READWRITE);
  ASSERT_NE(page, nullptr);
  ASSERT_GT((uintptr_t)page, (uintptr_t)0x100000000ull);
  memcpy(page, kSevenBytePrologue.data(), kSevenBytePrologue.size());
  uint8_t* target = (uint8_t*)page;
  HookAndCheckRelayPlacement(target);
  EXPECT_GE((uintptr_t)originalSlot, (uintptr_t)target - kRelayReach);
}
} // namespace
