// The memory line's figures and the module list's lines.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e.h"
#include "inspect/inspect_internal.h"
#include "unit_log.h"

TEST(MemoryLine, FiguresAreWholeMegabytesRoundedDown) {
  OpenTestLog();
  PROCESS_MEMORY_COUNTERS_EX process = {};
  process.PrivateUsage = 2 * 1048576 - 1;
  process.WorkingSetSize = 1048575;
  process.PeakWorkingSetSize = 3 * 1048576;
  MEMORYSTATUSEX system = {};
  system.ullAvailPhys = 0;
  system.ullTotalPhys = 16ull << 30;
  system.ullAvailPageFile = (5ull << 20) + 1;
  LogMemoryFigures(process, system);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "  memoria: privada 1 MB, working set 0 MB, pico 3 MB | sistema livre 0 MB "
            "de 16384 MB, commit livre 5 MB");
}

TEST(MemoryLine, LiveFiguresAreWritten) {
  OpenTestLog();
  LogMemoryStatus();
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 1u);
  unsigned long long privateMb, total;
  ASSERT_EQ(sscanf(lines[0].c_str(),
                   "  memoria: privada %llu MB, working set %*u MB, pico %*u MB | "
                   "sistema livre %*u MB de %llu MB",
                   &privateMb, &total),
            2)
      << lines[0];
  EXPECT_GT(total, 0u);
}

TEST(ModuleList, LinesCarryBaseSizeAndTheLinkTimeStamp) {
  OpenTestLog();
  LogModuleList("teste");
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-- modulos carregados (teste) --");
  EXPECT_EQ(lines.back(), "-- " + std::to_string(lines.size() - 2) + " modulos --");

  // The executable's own line, checked against its file on disk.
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string image = ReadFileBytes(path);
  ASSERT_GT(image.size(), 0x200u);
  LONG peOffset = *(const LONG*)(image.data() + 0x3C);
  DWORD stamp = *(const DWORD*)(image.data() + peOffset + 8);
  MODULEINFO info = {};
  K32GetModuleInformation(GetCurrentProcess(), GetModuleHandleA(nullptr), &info, sizeof info);
  char expected[MAX_PATH + 64];
  snprintf(expected, sizeof expected, "  %016llX %9lu KB  ts %08lX  %s  sem versao [mod]",
           (unsigned long long)(uintptr_t)info.lpBaseOfDll,
           (unsigned long)(info.SizeOfImage / 1024), (unsigned long)stamp, path);
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(expected)), lines.end()) << expected;
}
