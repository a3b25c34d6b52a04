// The helper's log line: its prefix, the 1023-byte cut, and whole lines in a file that the
// plug-in writes at the same time.
#include <windows.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/core_internal.h"
#include "e2e.h"
#include "helper.h"

namespace {
const size_t kPrefix = 28; // "hh:mm:ss.mmm [ZK_CrashDump] "
const size_t kRoom = 1021 - kPrefix;

bool IsHelperPrefix(const std::string& record) {
  if (record.size() < kPrefix) return false;
  for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 11})
    if (record[i] < '0' || record[i] > '9') return false;
  return record[2] == ':' && record[5] == ':' && record[8] == '.' &&
         record.compare(12, 16, " [ZK_CrashDump] ") == 0;
}

std::string LogOf(const std::string& folder) { return ReadFileBytes(folder + "\\ZK_CrashLog.log"); }
} // namespace

TEST(HelperLogLine, RecordsAreCutAt1023BytesEndingInCrLf) {
  std::string folder = MakeGameFolder();
  OpenHelperLog(Wide(folder + "\\ZK_CrashLog.log").c_str());
  const std::string fits(kRoom, 'a');
  const std::string over(kRoom + 1, 'b');
  const std::string shorter(kRoom - 1, 'c');
  HelperLogLine("%s", fits.c_str());
  HelperLogLine("%s", over.c_str());
  HelperLogLine("%s", shorter.c_str());
  HelperLogLine("codigo 0x%08lX, %d faixas", 0xC0000005ul, 7);

  std::string log = LogOf(folder);
  std::vector<std::string> records;
  for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
    records.push_back(log.substr(start, end + 2 - start));
  ASSERT_EQ(records.size(), 4u);
  for (const std::string& record : records) EXPECT_TRUE(IsHelperPrefix(record)) << record;
  EXPECT_EQ(records[0].size(), 1023u);
  EXPECT_EQ(records[0].substr(kPrefix, kRoom), fits);
  EXPECT_EQ(records[1].size(), 1023u);
  EXPECT_EQ(records[1].substr(kPrefix), std::string(kRoom, 'b') + "\r\n");
  EXPECT_EQ(records[1][1020], 'b');
  EXPECT_EQ(records[2].size(), 1022u);
  EXPECT_EQ(records[3].substr(kPrefix), "codigo 0xC0000005, 7 faixas\r\n");
}

TEST(HelperLogLine, LinesLandWholeBetweenThePluginsLines) {
  // Windows appends through FILE_APPEND_DATA atomically, so the records of two handles never
  // overlap. Wine 8 appends as fstat, pwrite, lseek: two writers at once overwrite each other's
  // records now and then, which says nothing about the product; there the case is skipped.
  if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine's appends are not atomic; this case holds on Windows";
  std::string folder = MakeGameFolder();
  std::string path = folder + "\\ZK_CrashLog.log";
  InitLogLock();
  OpenLog(Wide(path).c_str());
  OpenHelperLog(Wide(path).c_str()); // its own append handle, as in the helper's process
  const int kLines = 400;
  HANDLE plugin = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        for (int i = 0; i < kLines; ++i) LogLine("plug-in %d %s", i, std::string(300, 'p').c_str());
        return 0;
      },
      nullptr, 0, nullptr);
  for (int i = 0; i < kLines; ++i)
    HelperLogLine("auxiliar %d %s", i, std::string(300, 'h').c_str());
  WaitForSingleObject(plugin, 60000);
  CloseHandle(plugin);

  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 2u * kLines);
  int helper = 0, own = 0;
  for (const std::string& line : lines) {
    char kind[16] = "";
    int index = -1;
    ASSERT_EQ(sscanf(line.c_str(), "%15s %d", kind, &index), 2) << line;
    std::string tail = line.substr(line.rfind(' ') + 1);
    if (strcmp(kind, "auxiliar") == 0 && tail == std::string(300, 'h')) ++helper;
    else if (strcmp(kind, "plug-in") == 0 && tail == std::string(300, 'p')) ++own;
    else ADD_FAILURE() << "torn line: " << line;
  }
  EXPECT_EQ(helper, kLines);
  EXPECT_EQ(own, kLines);
}
