// The two replacement queries against real functions whose answers the test chooses: this
// program's own import slots for them are pointed at fakes for the length of each case.
#include <gtest/gtest.h>

#include "memoverride/openrage_patch.h"
#include "unit_log.h"

// The import slots of this program, through which the plug-in's code reaches KERNEL32.
extern "C" BOOL(WINAPI* __imp_GlobalMemoryStatusEx)(LPMEMORYSTATUSEX);
extern "C" BOOL(WINAPI* __imp_GetPhysicallyInstalledSystemMemory)(PULONGLONG);

namespace {
const DWORD kFakeError = 0x4D2;

// What the fake "real" functions answer; set by each case before it calls.
BOOL fakeResult;
ULONGLONG fakeFigure; // ullTotalPhys, or the installed kilobytes

// On success it fills each field except dwLength with its own value, so the test notices if one is
// changed or mixed up with another. On failure the structure stays as the caller passed it.
BOOL WINAPI FakeMemoryStatus(LPMEMORYSTATUSEX status) {
  if (fakeResult) {
    status->dwMemoryLoad = 37;
    status->ullTotalPhys = fakeFigure;
    status->ullAvailPhys = 0x111111111ull;
    status->ullTotalPageFile = 0x222222222ull;
    status->ullAvailPageFile = 0x333333333ull;
    status->ullTotalVirtual = 0x444444444ull;
    status->ullAvailVirtual = 0x555555555ull;
    status->ullAvailExtendedVirtual = 0x666666666ull;
  }
  // Set on success too: a replacement that logs after the real call could otherwise overwrite the
  // last error unnoticed.
  SetLastError(kFakeError);
  return fakeResult;
}

BOOL WINAPI FakeInstalledMemory(PULONGLONG kilobytes) {
  if (fakeResult) *kilobytes = fakeFigure;
  SetLastError(kFakeError);
  return fakeResult;
}

// Makes the slot's page writable for the one store, since import slots may lie in read-only
// memory, then puts the old protection back.
template <typename Fn>
void SwapSlot(Fn* slot, Fn value) {
  DWORD oldProtection = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &oldProtection);
  *slot = value;
  // VirtualProtect fails without a place for the previous protection, so the variable is reused
  // for it.
  VirtualProtect(slot, sizeof *slot, oldProtection, &oldProtection);
}

class ReportedMemory : public testing::Test {
 protected:
  void SetUp() override {
    // The process's one test log: the other tests of this program write to it as well.
    mark = LogMark();
    // Both real pointers must be saved before the swaps; saved afterwards, they would be the
    // fakes, and TearDown would leave those in place for later tests.
    realStatus = __imp_GlobalMemoryStatusEx;
    realInstalled = __imp_GetPhysicallyInstalledSystemMemory;
    SwapSlot(&__imp_GlobalMemoryStatusEx, FakeMemoryStatus);
    SwapSlot(&__imp_GetPhysicallyInstalledSystemMemory, FakeInstalledMemory);
  }
  // GoogleTest runs this even when an ASSERT ends the test body early, so no fake outlives its
  // case.
  void TearDown() override {
    SwapSlot(&__imp_GlobalMemoryStatusEx, realStatus);
    SwapSlot(&__imp_GetPhysicallyInstalledSystemMemory, realInstalled);
  }
  std::vector<std::string> Lines() { return LogLinesSince(mark); }

  size_t mark = 0;
  BOOL(WINAPI* realStatus)(LPMEMORYSTATUSEX) = nullptr;
  BOOL(WINAPI* realInstalled)(PULONGLONG) = nullptr;
};

// One row for either query. The figures are in the unit of the query under test: bytes for the
// status, kilobytes for the installed memory. A row whose real call fails has its reported figure
// ignored.
struct FigureCase {
  const char* label;
  BOOL result;
  ULONGLONG real;
  ULONGLONG reported;
  const char* line; // null: none
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const FigureCase& c, std::ostream* out) { *out << c.label; }

class ReportedMemoryStatus : public ReportedMemory,
                             public testing::WithParamInterface<FigureCase> {};

TEST_P(ReportedMemoryStatus, RaisesOnlyTheTotalBelow64GiB) {
  const FigureCase& c = GetParam();
  fakeResult = c.result;
  fakeFigure = c.real;
  // Starting from zeros lets the failure branch check that nothing was written.
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  ASSERT_EQ(ReportedMemoryStatusEx(&status), c.result);
  // Checked before Lines(), whose own work could change the last error.
  EXPECT_EQ(GetLastError(), kFakeError) << "the real call's error must reach the caller";
  std::vector<std::string> lines = Lines();
  if (!c.result) {
    EXPECT_EQ(status.ullTotalPhys, 0u);
    EXPECT_EQ(status.dwMemoryLoad, 0u);
    EXPECT_TRUE(lines.empty());
    return;
  }
  EXPECT_EQ(status.ullTotalPhys, c.reported);
  EXPECT_EQ(status.dwLength, sizeof status);
  EXPECT_EQ(status.dwMemoryLoad, 37u);
  EXPECT_EQ(status.ullAvailPhys, 0x111111111ull);
  EXPECT_EQ(status.ullTotalPageFile, 0x222222222ull);
  EXPECT_EQ(status.ullAvailPageFile, 0x333333333ull);
  EXPECT_EQ(status.ullTotalVirtual, 0x444444444ull);
  EXPECT_EQ(status.ullAvailVirtual, 0x555555555ull);
  EXPECT_EQ(status.ullAvailExtendedVirtual, 0x666666666ull);
  // The whole list is compared, so a second line from one call fails as well.
  if (c.line) EXPECT_EQ(lines, std::vector<std::string>{c.line});
  else EXPECT_TRUE(lines.empty());
}

// Figures are in bytes and the log's megabytes round down: (1 << 36) - 1 is one byte short of
// 65536 MB and logs 65535, and 3 GiB plus 1 MiB less one byte logs 3072.
const FigureCase kStatusCases[] = {
    {"SixteenGiB", TRUE, 16ull << 30, 1ull << 36,
     "OpenRAGE pediu a RAM: total 16384 MB -> informado 65536 MB"},
    {"OneByteShort", TRUE, (1ull << 36) - 1, 1ull << 36,
     "OpenRAGE pediu a RAM: total 65535 MB -> informado 65536 MB"},
    {"OddSizeRoundsDown", TRUE, (3ull << 30) + (1ull << 20) - 1, 1ull << 36,
     "OpenRAGE pediu a RAM: total 3072 MB -> informado 65536 MB"},
    {"Exactly64GiB", TRUE, 1ull << 36, 1ull << 36, nullptr},
    {"MoreThan64GiB", TRUE, 128ull << 30, 128ull << 30, nullptr},
    {"RealCallFails", FALSE, 16ull << 30, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReportedMemoryStatus, testing::ValuesIn(kStatusCases),
                         [](const testing::TestParamInfo<FigureCase>& info) {
                           // The label becomes part of the test name, so it must be unique within
                           // its table and hold only letters, digits and underscores.
                           return std::string(info.param.label);
                         });

class ReportedInstalled : public ReportedMemory, public testing::WithParamInterface<FigureCase> {};

TEST_P(ReportedInstalled, RaisesTheFigureBelow64GiB) {
  const FigureCase& c = GetParam();
  fakeResult = c.result;
  fakeFigure = c.real;
  // A recognisable starting value: when the real call fails it must still be there, neither raised
  // nor zeroed.
  ULONGLONG kilobytes = 0x77;
  ASSERT_EQ(ReportedInstalledMemory(&kilobytes), c.result);
  EXPECT_EQ(GetLastError(), kFakeError);
  EXPECT_EQ(kilobytes, c.result ? c.reported : 0x77u);
  std::vector<std::string> lines = Lines();
  if (c.line) EXPECT_EQ(lines, std::vector<std::string>{c.line});
  else EXPECT_TRUE(lines.empty());
}

// Figures are in kilobytes: 0x4000000 is 1 << 26, which is 64 GiB, and 0x3FFFFFF divided by 1024
// rounds down to the 65535 MB in the line.
const FigureCase kInstalledCases[] = {
    {"SixteenGiB", TRUE, 16ull << 20, 0x4000000,
     "OpenRAGE pediu a RAM instalada: 16384 MB -> informado 65536 MB"},
    {"OneKilobyteShort", TRUE, 0x3FFFFFF, 0x4000000,
     "OpenRAGE pediu a RAM instalada: 65535 MB -> informado 65536 MB"},
    {"Exactly64GiB", TRUE, 0x4000000, 0x4000000, nullptr},
    {"MoreThan64GiB", TRUE, 0x8000000, 0x8000000, nullptr},
    {"RealCallFails", FALSE, 16ull << 20, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReportedInstalled, testing::ValuesIn(kInstalledCases),
                         [](const testing::TestParamInfo<FigureCase>& info) {
                           return std::string(info.param.label);
                         });
} // namespace
