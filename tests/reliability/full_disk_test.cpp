// ZK_CrashDump writing to a disk with no room left: every attempt of the chain fails with its
// line, the empty file is removed, the helper ends with "no dump" (2) and the game runs on.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "game_request.h"
#include "helper_game.h"

namespace {
const unsigned kHelperLimitMs = 200000; // beyond the helper's own 170-second watchdog

std::string HelperLine(const Game& game) { return "\"ZK_CrashDump.exe\" " + GameArguments(game); }

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// Fills the folder's disk until a write fails for want of room; returns the last error.
DWORD FillDisk(const std::string& folder) {
  HANDLE filler = CreateFileA((folder + "\\filler.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (filler == INVALID_HANDLE_VALUE) return GetLastError();
  static char block[4096];
  DWORD error = 0;
  for (int i = 0; i < 100000; ++i) { // a 1 MiB disk fills long before
    DWORD written = 0;
    DWORD size = i < 4096 ? sizeof block : 1; // the last bytes one at a time
    if (!WriteFile(filler, block, size, &written, nullptr) || written != size) {
      error = GetLastError();
      if (size == 1) break;
      i = 4095;
    }
  }
  CloseHandle(filler);
  return error;
}
} // namespace

// The dump goes to a 1 MiB tmpfs that is full to the last byte (mounted by the test fixture when
// the tests run as root). Wine's own dump writer does the writing.
TEST(HelperFullDisk, EveryAttemptFailsWithItsLineAndTheEmptyFileIsRemoved) {
  std::string disk = ZK_FULL_DISK_DIR;
  if (!FileExists(disk + "\\mounted.txt")) {
    std::string reason = ReadFileBytes(disk + "\\skip.txt");
    GTEST_SKIP() << (reason.empty() ? "the full-disk fixture did not run" : reason);
  }
  EXPECT_EQ(FillDisk(disk), (DWORD)ERROR_DISK_FULL);

  std::string folder = MakeHelperFolder();
  Game game = StartGame(folder, "type=2 exception=1");
  ASSERT_NE(game.process, nullptr);
  DumpRequest request;
  ASSERT_TRUE(ReadGameRequest(game, &request));
  std::string dump = disk + "\\ZK_CrashLog_20260102_030405.dmp";
  memset(request.dumpPath, 0, sizeof request.dumpPath);
  lstrcpynW(request.dumpPath, Wide(dump).c_str(), ZK_DUMP_PATH_SIZE);
  ASSERT_TRUE(WriteGameMemory(game, game.requestAddress, &request, sizeof request));

  EXPECT_EQ(RunWithCommandLine(folder, HelperLine(game), kHelperLimitMs), 2ul);
  EXPECT_EQ(WaitForSingleObject(game.process, 0), (DWORD)WAIT_TIMEOUT) << "the game runs on";
  EndGame(game);
  DeleteFileA((disk + "\\filler.bin").c_str());

  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(StartsWith(lines[0], "pedido lido: ")) << lines[0];
  const char* const attempts[] = {"medio", "pequeno", "minimo", "minimo sem a excecao"};
  for (int i = 0; i < 4; ++i) {
    std::string failed =
        std::string("dump ") + attempts[i] + ": FALHOU (MiniDumpWriteDump devolveu ";
    std::string notCreated = std::string("dump ") + attempts[i] + ": nao consegui criar ";
    EXPECT_TRUE(StartsWith(lines[1 + i], failed) || StartsWith(lines[1 + i], notCreated))
        << lines[1 + i];
    // Wine's writer returns TRUE on a full disk, with ERROR_DISK_FULL and nothing written;
    // Windows' returns FALSE. The helper's rule that an empty file is no dump covers both.
    if (StartsWith(lines[1 + i], failed)) {
      EXPECT_NE(lines[1 + i].find(", 0 bytes gravados antes de falhar, "), std::string::npos)
          << lines[1 + i];
    }
  }
  EXPECT_EQ(lines[5],
            "nenhuma tentativa gravou o dump; o arquivo vazio foi removido e as linhas "
            "acima dizem o motivo de cada uma");
  EXPECT_FALSE(FileExists(dump)) << "the empty file is removed";
}
