// The two orders a loader may follow around the load notification. Wine binds the imports first
// and notifies afterwards (the end-to-end tests load the stand-in that way). Windows documents the
// notification as coming before dynamic linking: the slots still hold their hint/name entries, the
// loader fills them afterwards, then calls the entry point. Wine cannot show that order, so these
// tests play the loader by hand on a hand-made image.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "fake_image.h"
#include "memoverride/memoverride.h"
#include "memoverride/openrage_patch.h"
#include "unit_log.h"

namespace {
typedef BOOL(WINAPI* StatusFn)(LPMEMORYSTATUSEX);
typedef BOOL(WINAPI* InstalledFn)(PULONGLONG);
typedef BOOL(WINAPI* EntryFn)(HINSTANCE, DWORD, LPVOID);

const char kStatus[] = "GlobalMemoryStatusEx";
const char kInstalled[] = "GetPhysicallyInstalledSystemMemory";
const char kLoading[] = "OpenRAGE.asi carregando: troca da RAM informada para heap 3840 MB";
const char kDeferred[] =
    "IAT OpenRAGE: importacoes ainda nao ligadas; a troca fica para o inicio "
    "do modulo";
const BOOL kEntryResult = 7; // passed back to the loader unchanged

FakeImport Named(const char* name) { return {name, 0}; }

// What the image's own entry point saw when it called through its slots.
const FakeImage* running;
int entryCalls;
ULONGLONG totalAtEntry, kilobytesAtEntry;
HINSTANCE moduleAtEntry;
DWORD reasonAtEntry;
bool entryCodeWasRestored;
BYTE entryCodeOnDisk[kFakeEntrySize];
// The same for its TLS callback, which the loader runs before the entry point.
int tlsCalls;
ULONGLONG totalAtTls, kilobytesAtTls;
bool tlsCodeWasRestored;
BYTE tlsCodeOnDisk[kFakeEntrySize];

// Calls through the slots of the image laid out as {installed, Sleep, status}.
void AskThroughSlots(const FakeImage& image, ULONGLONG* total, ULONGLONG* kilobytes) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  *total = ((StatusFn)*image.slots[0][2])(&status) ? status.ullTotalPhys : 0;
  *kilobytes = 0;
  if (!((InstalledFn)*image.slots[0][0])(kilobytes)) *kilobytes = 0;
}

BOOL WINAPI ImageEntry(HINSTANCE module, DWORD reason, LPVOID) {
  ++entryCalls;
  moduleAtEntry = module;
  reasonAtEntry = reason;
  entryCodeWasRestored = memcmp(running->entry, entryCodeOnDisk, kFakeEntrySize) == 0;
  AskThroughSlots(*running, &totalAtEntry, &kilobytesAtEntry);
  return kEntryResult;
}

VOID NTAPI ImageTlsCallback(PVOID, DWORD, PVOID) {
  ++tlsCalls;
  tlsCodeWasRestored = memcmp(running->tlsCallback, tlsCodeOnDisk, kFakeEntrySize) == 0;
  AskThroughSlots(*running, &totalAtTls, &kilobytesAtTls);
}

struct RealFigures {
  ULONGLONG total, kilobytes;
};
RealFigures Truth() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  GlobalMemoryStatusEx(&status);
  ULONGLONG kilobytes = 0;
  GetPhysicallyInstalledSystemMemory(&kilobytes);
  return {status.ullTotalPhys, kilobytes};
}

void Notify(ULONG reason, const FakeImage& image) {
  UNICODE_STRING name = {24, 24, (PWSTR)L"OpenRAGE.asi"};
  LdrDllNotificationData data = {};
  data.Loaded.BaseDllName = &name;
  data.Loaded.DllBase = image.base;
  OnDllNotification(reason, &data, nullptr);
}

FakeImage OpenRageImage(const FakeImageOptions& options) {
  return BuildFakeImage(
      {{"KERNEL32.dll", {Named(kInstalled), Named("Sleep"), Named(kStatus)}, true}}, options);
}

void ResetEntryRecord(const FakeImage& image) {
  running = &image;
  entryCalls = 0;
  totalAtEntry = kilobytesAtEntry = 0;
  entryCodeWasRestored = false;
  if (image.entry) memcpy(entryCodeOnDisk, image.entry, kFakeEntrySize);
  tlsCalls = 0;
  totalAtTls = kilobytesAtTls = 0;
  tlsCodeWasRestored = false;
  if (image.tlsCallback) memcpy(tlsCodeOnDisk, image.tlsCallback, kFakeEntrySize);
}

void ExpectRaisedFigures(ULONGLONG total, ULONGLONG kilobytes, const RealFigures& truth) {
  EXPECT_EQ(total, truth.total < kReportedTotalBytes ? kReportedTotalBytes : truth.total);
  EXPECT_EQ(kilobytes, truth.kilobytes < kReportedInstalledKilobytes ? kReportedInstalledKilobytes
                                                                     : truth.kilobytes);
}

// Unbound slots at the notification (the thunks' name entries), and slots bound in advance that
// the loader may still replace: either way only the entry point sees the final slots.
struct OrderCase {
  const char* label;
  bool slotsUnbound;
  DWORD bindStamp;
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.label; }

class WindowsLoaderOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(WindowsLoaderOrder, EntryPointAndLaterCallsSeeTheRaisedFigures) {
  RealFigures truth = Truth();
  FakeImageOptions options;
  options.slotsUnbound = GetParam().slotsUnbound;
  options.bindStamp = GetParam().bindStamp;
  options.entryTarget = (void*)ImageEntry;
  FakeImage image = OpenRageImage(options);
  ResetEntryRecord(image);
  ULONGLONG sleepBefore = *image.slots[0][1];
  size_t mark = LogMark();

  Notify(1, image);
  Notify(1, image); // announced twice: the module's own entry code is still what runs at the end
  // Nothing claims success yet: the slots are not written while the loader may still fill them.
  EXPECT_EQ(LogLinesSince(mark),
            std::vector<std::string>({kLoading, kDeferred, kLoading, kDeferred}));
  EXPECT_EQ(*image.slots[0][1], sleepBefore);

  BindFakeImage(image); // the loader fills every slot from its name, overwriting anything there
  size_t bound = LogMark();
  EntryFn entry = (EntryFn)(void*)(image.base + FakeEntryRva(image));
  EXPECT_EQ(entry((HINSTANCE)image.base, DLL_PROCESS_ATTACH, nullptr), kEntryResult);

  EXPECT_EQ(entryCalls, 1);
  EXPECT_EQ(moduleAtEntry, (HINSTANCE)image.base);
  EXPECT_EQ(reasonAtEntry, (DWORD)DLL_PROCESS_ATTACH);
  EXPECT_TRUE(entryCodeWasRestored) << "the module's own entry code must run as it was";
  ExpectRaisedFigures(totalAtEntry, kilobytesAtEntry, truth);
  EXPECT_EQ(*image.slots[0][2], (ULONGLONG)(ULONG_PTR)ReportedMemoryStatusEx);
  EXPECT_EQ(*image.slots[0][0], (ULONGLONG)(ULONG_PTR)ReportedInstalledMemory);
  EXPECT_EQ(*image.slots[0][1],
            (ULONGLONG)(ULONG_PTR)GetProcAddress(GetModuleHandleA("KERNEL32.dll"), "Sleep"));
  std::vector<std::string> lines = LogLinesSince(bound);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "IAT OpenRAGE: GlobalMemoryStatusEx trocado"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "IAT OpenRAGE: GetPhysicallyInstalledSystemMemory trocado"),
            1);

  // Later calls, and later calls of the entry point (thread attach), go straight to the module.
  ULONGLONG total = 0, kilobytes = 0;
  AskThroughSlots(image, &total, &kilobytes);
  ExpectRaisedFigures(total, kilobytes, truth);
  EXPECT_EQ(entry((HINSTANCE)image.base, DLL_THREAD_ATTACH, nullptr), kEntryResult);
  EXPECT_EQ(entryCalls, 2);
  EXPECT_EQ(reasonAtEntry, (DWORD)DLL_THREAD_ATTACH);
  EXPECT_EQ(memcmp(image.entry, entryCodeOnDisk, kFakeEntrySize), 0);
  FreeFakeImage(&image);
}

const OrderCase kOrderCases[] = {
    {"SlotsHoldTheirNameEntries", true, 0},
    {"SlotsBoundInAdvance", false, 0xFFFFFFFF},
};

INSTANTIATE_TEST_SUITE_P(Cases, WindowsLoaderOrder, testing::ValuesIn(kOrderCases),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.label);
                         });

// Wine's order: the slots are bound when the notification comes, so they are written at once and
// the entry point is left as it is.
TEST(WineLoaderOrder, BoundSlotsAreWrittenAtTheNotificationAndTheEntryPointIsLeftAlone) {
  RealFigures truth = Truth();
  FakeImageOptions options;
  options.entryTarget = (void*)ImageEntry;
  FakeImage image = OpenRageImage(options);
  BindFakeImage(image);
  ResetEntryRecord(image);
  size_t mark = LogMark();
  Notify(1, image);
  EXPECT_EQ(LogLinesSince(mark),
            std::vector<std::string>({kLoading, "IAT OpenRAGE: GlobalMemoryStatusEx trocado",
                                      "IAT OpenRAGE: GetPhysicallyInstalledSystemMemory trocado"}));
  EXPECT_EQ(memcmp(image.entry, entryCodeOnDisk, kFakeEntrySize), 0);
  EntryFn entry = (EntryFn)(void*)(image.base + FakeEntryRva(image));
  EXPECT_EQ(entry((HINSTANCE)image.base, DLL_PROCESS_ATTACH, nullptr), kEntryResult);
  ExpectRaisedFigures(totalAtEntry, kilobytesAtEntry, truth);
  FreeFakeImage(&image);
}

// Unbound slots and no way to wait for the entry point: nothing is written, and the log says so.
struct RefusalCase {
  const char* label;
  bool entryPoint;
  DWORD entryRva;
  const char* reason;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

class UnboundSlotsWithoutAnEntryPoint : public testing::TestWithParam<RefusalCase> {};

TEST_P(UnboundSlotsWithoutAnEntryPoint, AreLeftAloneWithTheReason) {
  FakeImageOptions options;
  options.slotsUnbound = true;
  options.entryTarget = GetParam().entryPoint ? (void*)ImageEntry : nullptr;
  options.entryRva = GetParam().entryRva;
  FakeImage image = OpenRageImage(options);
  ULONGLONG before[3];
  for (int i = 0; i < 3; ++i) before[i] = *image.slots[0][i];
  size_t mark = LogMark();
  Notify(1, image);
  std::string reason = GetParam().reason;
  EXPECT_EQ(
      LogLinesSince(mark),
      std::vector<std::string>(
          {kLoading, kDeferred, "IAT OpenRAGE: GlobalMemoryStatusEx nao trocado (" + reason + ")",
           "IAT OpenRAGE: GetPhysicallyInstalledSystemMemory nao trocado (" + reason + ")"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*image.slots[0][i], before[i]);
  FreeFakeImage(&image);
}

const RefusalCase kRefusalCases[] = {
    {"NoEntryPoint", false, 0, "o modulo nao tem ponto de entrada"},
    {"EntryPointInUncommittedMemory", false, 0x9000, "ponto de entrada ilegivel"},
    {"EntryPointPastTheImage", false, 0xFFF8, "ponto de entrada ilegivel"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnboundSlotsWithoutAnEntryPoint, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.label);
                         });

// A load that fails after the notification is followed by the unload notification: the pending
// patch is dropped, and a new image at the same place starts afresh.
TEST(WindowsLoaderOrder, UnloadBeforeTheEntryPointDropsThePendingPatch) {
  FakeImageOptions options;
  options.slotsUnbound = true;
  options.entryTarget = (void*)ImageEntry;
  FakeImage image = OpenRageImage(options);
  ResetEntryRecord(image);
  Notify(1, image);
  size_t mark = LogMark();
  Notify(2, image);
  EXPECT_TRUE(LogLinesSince(mark).empty());
  // Four more pending loads than the first: none finds the table full of forgotten modules.
  for (int i = 0; i < 8; ++i) {
    FakeImage other = OpenRageImage(options);
    size_t before = LogMark();
    Notify(1, other);
    EXPECT_EQ(LogLinesSince(before), std::vector<std::string>({kLoading, kDeferred}));
    Notify(2, other);
    FreeFakeImage(&other);
  }
  FreeFakeImage(&image);
}
} // namespace

namespace {
// Modules waiting for their entry point are few (the loader takes one at a time); past the
// table's room a load is told why its slots stay as the loader leaves them.
TEST(WindowsLoaderOrder, MoreModulesWaitingThanTheTableHoldsAreToldWhy) {
  FakeImageOptions options;
  options.slotsUnbound = true;
  options.entryTarget = (void*)ImageEntry;
  std::vector<FakeImage> waiting;
  std::vector<std::string> refused;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(OpenRageImage(options));
    size_t mark = LogMark();
    Notify(1, waiting.back());
    std::vector<std::string> lines = LogLinesSince(mark);
    if (lines.size() > 2) refused = lines;
  }
  EXPECT_EQ(refused, std::vector<std::string>(
                         {kLoading, kDeferred,
                          "IAT OpenRAGE: GlobalMemoryStatusEx nao trocado (modulos demais "
                          "esperando o ponto de entrada)",
                          "IAT OpenRAGE: GetPhysicallyInstalledSystemMemory nao trocado (modulos "
                          "demais esperando o ponto de entrada)"}));
  for (FakeImage& image : waiting) {
    Notify(2, image);
    FreeFakeImage(&image);
  }
}
} // namespace

namespace {
// TLS callbacks are the module's first code: the loader runs them, imports bound, before its entry
// point. So the first one is where the slots are written.
TEST(WindowsLoaderOrder, TlsCallbackRunsFirstAndAlreadySeesTheRaisedFigures) {
  RealFigures truth = Truth();
  FakeImageOptions options;
  options.slotsUnbound = true;
  options.entryTarget = (void*)ImageEntry;
  options.tlsTarget = (void*)ImageTlsCallback;
  FakeImage image = OpenRageImage(options);
  ResetEntryRecord(image);
  size_t mark = LogMark();
  Notify(1, image);
  EXPECT_EQ(LogLinesSince(mark), std::vector<std::string>({kLoading, kDeferred}));
  EXPECT_EQ(memcmp(image.entry, entryCodeOnDisk, kFakeEntrySize), 0) << "entry point changed";

  BindFakeImage(image);
  ((PIMAGE_TLS_CALLBACK)(void*)image.tlsCallback)(image.base, DLL_PROCESS_ATTACH, nullptr);
  EXPECT_EQ(tlsCalls, 1);
  EXPECT_TRUE(tlsCodeWasRestored);
  ExpectRaisedFigures(totalAtTls, kilobytesAtTls, truth);
  EntryFn entry = (EntryFn)(void*)(image.base + FakeEntryRva(image));
  EXPECT_EQ(entry((HINSTANCE)image.base, DLL_PROCESS_ATTACH, nullptr), kEntryResult);
  ExpectRaisedFigures(totalAtEntry, kilobytesAtEntry, truth);
  EXPECT_TRUE(entryCodeWasRestored);
  std::vector<std::string> lines = LogLinesSince(mark);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "IAT OpenRAGE: GlobalMemoryStatusEx trocado"),
            1);
  FreeFakeImage(&image);
}
} // namespace
