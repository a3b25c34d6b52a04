// The import patch and the load notification on hand-made images: which slots change, which
// lines are written, and a slot whose page cannot be made writable.
#include <gtest/gtest.h>

#include "core/core_internal.h"
#include "e2e.h"
#include "unit_log.h"
#include "fake_image.h"
#include "memoverride/memoverride.h"
#include "memoverride/openrage_patch.h"

namespace {
// Calls PatchKernel32Import and OnDllNotification directly on images built in this process, so no
// real module is loaded. The table-driven tests take a log mark, build an image, make one call,
// then compare the slots and the log lines written since that mark. The mark has to come before
// the call, because the log is shared and lines from earlier tests must not count. Slots are read
// through the addresses that FakeImage hands out, so a replacement that lands in a neighbouring
// slot shows up as well.
const char kStatus[] = "GlobalMemoryStatusEx";
const char kInstalled[] = "GetPhysicallyInstalledSystemMemory";
// Slots hold addresses as raw 64-bit integers, so the replacements are converted once here to be
// compared with them.
const ULONGLONG kStatusReplacement = (ULONGLONG)(ULONG_PTR)ReportedMemoryStatusEx;
const ULONGLONG kInstalledReplacement = (ULONGLONG)(ULONG_PTR)ReportedInstalledMemory;

FakeImport Named(const char* name) { return {name, 0}; }
FakeImport Ordinal(WORD ordinal) { return {"", ordinal}; }

// The record starts zeroed, so a query that fails returns 0, which cannot pass for PAGE_READONLY.
DWORD ProtectionOf(const void* address) {
  MEMORY_BASIC_INFORMATION region = {};
  VirtualQuery(address, &region, sizeof region);
  return region.Protect;
}

struct PatchCase {
  const char* label;
  // Must have the same shape as `patched`: the test indexes both with the same pair and checks no
  // bounds.
  std::vector<FakeDescriptor> descriptors;
  // Per descriptor and import: true when the slot must hold the replacement afterwards.
  std::vector<std::vector<bool>> patched;
};
// GoogleTest finds this by argument lookup and prints the label in place of the struct's raw
// bytes.
void PrintTo(const PatchCase& c, std::ostream* out) { *out << c.label; }

class PatchKernel32ImportTable : public testing::TestWithParam<PatchCase> {};

TEST_P(PatchKernel32ImportTable, ReplacesExactlyTheNamedKernel32Slots) {
  const PatchCase& c = GetParam();
  size_t mark = LogMark();
  FakeImage image = BuildFakeImage(c.descriptors);
  // Copied from the image rather than assumed to be kUntouchedSlot: without a lookup table the
  // slots hold hint/name entries, which differ from slot to slot.
  std::vector<std::vector<ULONGLONG>> before;
  for (const auto& slots : image.slots) {
    before.emplace_back();
    for (ULONGLONG* slot : slots) before.back().push_back(*slot);
  }

  PatchKernel32Import(image.base, kStatus, (void*)ReportedMemoryStatusEx);

  int expectedLines = 0;
  for (size_t d = 0; d < image.slots.size(); ++d) {
    for (size_t i = 0; i < image.slots[d].size(); ++i) {
      // For ByName the flags are {false, true, false}: slot 1 must hold the replacement, slots 0
      // and 2 what they held before.
      ULONGLONG expected = c.patched[d][i] ? kStatusReplacement : before[d][i];
      EXPECT_EQ(*image.slots[d][i], expected) << "descriptor " << d << " import " << i;
      // A true flag adds 1, so one log line is expected for each replaced slot, such as 2 for
      // EveryKernel32Descriptor.
      expectedLines += c.patched[d][i];
    }
  }
  // NoDescriptors has no slot to query, hence the guard.
  if (!image.slots.empty() && !image.slots[0].empty()) {
    EXPECT_EQ(ProtectionOf(image.slots[0][0]), (DWORD)PAGE_READONLY) << "protection not restored";
  }
  std::vector<std::string> lines = LogLinesSince(mark);
  EXPECT_EQ(CountLines(lines, "IAT OpenRAGE: GlobalMemoryStatusEx trocado"), expectedLines);
  // The total equals the number of swap lines, so a line of any other kind fails the case.
  EXPECT_EQ((int)lines.size(), expectedLines);
  FreeFakeImage(&image);
}

// In OrdinalSkippedSlotsStayInStep the wanted name is the fourth import, behind two ordinals. A
// walk that passed over an ordinal without also advancing the slot would write before index 3.
// GlobalMemoryStatus is a prefix of the wanted name and GlobalMemoryStatusExtra shares its first
// 18 letters, so only a comparison of whole names gets that case right.
const PatchCase kPatchCases[] = {
    {"ByName",
     {{"KERNEL32.dll", {Named("Sleep"), Named(kStatus), Named(kInstalled)}, true}},
     {{false, true, false}}},
    {"DllNameCaseIgnored", {{"kernel32.DLL", {Named(kStatus)}, true}}, {{true}}},
    {"FunctionNameCaseCounts",
     {{"KERNEL32.dll", {Named("globalmemorystatusex")}, true}},
     {{false}}},
    {"LongerAndShorterNamesNotTaken",
     {{"KERNEL32.dll", {Named("GlobalMemoryStatusExtra"), Named("GlobalMemoryStatus")}, true}},
     {{false, false}}},
    {"OrdinalSkippedSlotsStayInStep",
     {{"KERNEL32.dll", {Ordinal(663), Named("Sleep"), Ordinal(7), Named(kStatus)}, true}},
     {{false, false, false, true}}},
    {"EveryKernel32Descriptor",
     {{"KERNEL32.dll", {Named(kStatus)}, true},
      {"msvcrt.dll", {Named("malloc")}, true},
      {"KERNEL32.dll", {Named("Sleep"), Named(kStatus)}, true}},
     {{true}, {false}, {false, true}}},
    {"OtherModulesLeftAlone",
     {{"KERNELBASE.dll", {Named(kStatus)}, true},
      {"api-ms-win-core-sysinfo-l1-1-0.dll", {Named(kStatus)}, true}},
     {{false}, {false}}},
    {"SlotsServeAsLookupWithoutOriginalFirstThunk",
     {{"KERNEL32.dll", {Named("Sleep"), Named(kStatus)}, false}},
     {{false, true}}},
    {"NoDescriptors", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PatchKernel32ImportTable, testing::ValuesIn(kPatchCases),
                         [](const testing::TestParamInfo<PatchCase>& info) {
                           // Becomes part of the test's name, so labels must be unique and free of
                           // spaces and punctuation.
                           return std::string(info.param.label);
                         });

TEST(PatchKernel32Import, ImageWithoutImportsOrModuleIsLeftAlone) {
  size_t mark = LogMark();
  FakeImage image = BuildFakeImageWithoutImports();
  PatchKernel32Import(image.base, kStatus, (void*)ReportedMemoryStatusEx);
  // Shares the mark with the call above, so an empty log speaks for both.
  PatchKernel32Import(nullptr, kStatus, (void*)ReportedMemoryStatusEx);
  EXPECT_TRUE(LogLinesSince(mark).empty());
  FreeFakeImage(&image);
}

// The slots lie on reserved, uncommitted memory: VirtualProtect refuses, and a write there would
// fault, so the test would not survive a patch that ignored the refusal.
TEST(PatchKernel32Import, SlotThatCannotBeMadeWritableIsNotWrittenButLogged) {
  size_t mark = LogMark();
  FakeImageOptions options;
  options.slotsUncommitted = true;
  FakeImage image =
      BuildFakeImage({{"KERNEL32.dll", {Named(kStatus), Named(kInstalled)}, true}}, options);
  PatchKernel32Import(image.base, kStatus, (void*)ReportedMemoryStatusEx);
  std::vector<std::string> lines = LogLinesSince(mark);
  // One line although two imports are named: the call asks for kStatus alone. Stopping here also
  // keeps lines[0] from being read when the log is empty.
  ASSERT_EQ(lines.size(), 1u);
  const std::string refused =
      "IAT OpenRAGE: GlobalMemoryStatusEx nao trocado (VirtualProtect falhou, erro ";
  // rfind from position 0 is a prefix test, which leaves the error number at the end open.
  EXPECT_EQ(lines[0].rfind(refused, 0), 0u) << lines[0];
  FreeFakeImage(&image);
}

// The notification routine on a hand-made image: the reason and the base name decide.
struct NotificationCase {
  const char* label;
  ULONG reason;
  const wchar_t* buffer; // null: no buffer
  USHORT units;          // the name's own length; the buffer may run on past it
  bool patched;
};
void PrintTo(const NotificationCase& c, std::ostream* out) { *out << c.label; }

class OnDllNotificationTable : public testing::TestWithParam<NotificationCase> {};

TEST_P(OnDllNotificationTable, PatchesOnlyALoadedOpenRageAsi) {
  const NotificationCase& c = GetParam();
  size_t mark = LogMark();
  FakeImage image =
      BuildFakeImage({{"KERNEL32.dll", {Named(kInstalled), Named("Sleep"), Named(kStatus)}, true}});
  // UNICODE_STRING lengths are in bytes, so 12 units give 24. The buffer may be longer than that,
  // and whatever follows is not part of the name.
  UNICODE_STRING name = {(USHORT)(c.units * 2), (USHORT)(c.units * 2), (PWSTR)c.buffer};
  LdrDllNotificationData data = {};
  data.Loaded.BaseDllName = &name;
  data.Loaded.DllBase = image.base;

  OnDllNotification(c.reason, &data, nullptr);

  std::vector<std::string> lines = LogLinesSince(mark);
  if (c.patched) {
    EXPECT_EQ(*image.slots[0][0], kInstalledReplacement);
    EXPECT_EQ(*image.slots[0][1], kUntouchedSlot);
    EXPECT_EQ(*image.slots[0][2], kStatusReplacement);
    // The status line comes first although its slot is the last of the three: the log follows the
    // order of the two swaps, not the order of the import table.
    std::vector<std::string> expected = {
        "OpenRAGE.asi carregando: troca da RAM informada para heap 3840 MB",
        "IAT OpenRAGE: GlobalMemoryStatusEx trocado",
        "IAT OpenRAGE: GetPhysicallyInstalledSystemMemory trocado"};
    EXPECT_EQ(lines, expected);
  } else {
    for (ULONGLONG* slot : image.slots[0]) EXPECT_EQ(*slot, kUntouchedSlot);
    // The message is evaluated only when the check fails, and then lines[0] exists.
    EXPECT_TRUE(lines.empty()) << lines[0];
  }
  FreeFakeImage(&image);
}

// Length decides what is compared: 12 units of "OpenRAGE.asi.bak" are a match, while 11 units of
// "OpenRAGE.asi" read as "OpenRAGE.as" and are not. NoBuffer pairs a length of 24 bytes with a
// null pointer, so the length alone must not lead to a read.
const NotificationCase kNotificationCases[] = {
    {"Exact", 1, L"OpenRAGE.asi", 12, true},
    {"LetterCaseIgnored", 1, L"openrage.ASI", 12, true},
    {"BufferNotTerminatedAtLength", 1, L"OpenRAGE.asi.bak", 12, true},
    {"Unload", 2, L"OpenRAGE.asi", 12, false},
    {"PrefixedName", 1, L"xOpenRAGE.asi", 13, false},
    {"LongerName", 1, L"OpenRAGE.asix", 13, false},
    {"ShorterName", 1, L"OpenRAGE.asi", 11, false}, // the buffer runs on past the name
    {"SameLengthOtherName", 1, L"OpenRAGE.dll", 12, false},
    {"NoBuffer", 1, nullptr, 12, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, OnDllNotificationTable, testing::ValuesIn(kNotificationCases),
                         [](const testing::TestParamInfo<NotificationCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(OnDllNotification, NullPointersInTheDataDoNothing) {
  size_t mark = LogMark();
  OnDllNotification(1, nullptr, nullptr);
  LdrDllNotificationData data = {};
  OnDllNotification(1, &data, nullptr); // no name, no base
  // 24 bytes are the 12 characters of the matching name, so only the missing base is left to stop
  // the patch.
  UNICODE_STRING name = {24, 24, (PWSTR)L"OpenRAGE.asi"};
  data.Loaded.BaseDllName = &name;
  OnDllNotification(1, &data, nullptr); // a name but no base
  EXPECT_TRUE(LogLinesSince(mark).empty());
}
} // namespace
