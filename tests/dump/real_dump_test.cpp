// Real minidumps: ZK_CrashDump with the system's dbghelp dumps a stand-in game whose request
// carries a saved exception. The dump is read back here with a small stream reader; the script
// real_dump_lldb.sh then has lldb, an independent reader, open the same file.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "e2e.h"
#include "helper_game.h"

namespace {
const uint32_t kThreadListStream = 3;
const uint32_t kModuleListStream = 4;
const uint32_t kExceptionStream = 6;

// The streams of a minidump file, found by type through its directory.
struct Minidump {
  std::string bytes;

  template <typename T> bool Read(size_t offset, T* value) const {
    if (offset + sizeof(T) > bytes.size()) return false;
    memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
  }

  // Offset of the stream's data, or 0 when the dump has no such stream.
  size_t Stream(uint32_t type, uint32_t* size = nullptr) const {
    uint32_t count = 0, directory = 0;
    if (bytes.compare(0, 4, "MDMP") != 0 || !Read(8, &count) || !Read(12, &directory)) return 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t entry[3];
      if (!Read(directory + 12 * i, &entry)) return 0;
      if (entry[0] == type) {
        if (size) *size = entry[1];
        return entry[2];
      }
    }
    return 0;
  }

  std::vector<uint32_t> ThreadIds() const {
    std::vector<uint32_t> ids;
    size_t list = Stream(kThreadListStream);
    uint32_t count = 0;
    if (!list || !Read(list, &count)) return ids;
    for (uint32_t i = 0; i < count; ++i) { // MINIDUMP_THREAD: 48 bytes, id first
      uint32_t id = 0;
      if (Read(list + 4 + 48 * i, &id)) ids.push_back(id);
    }
    return ids;
  }

  std::vector<std::string> ModuleNames() const {
    std::vector<std::string> names;
    size_t list = Stream(kModuleListStream);
    uint32_t count = 0;
    if (!list || !Read(list, &count)) return names;
    for (uint32_t i = 0; i < count; ++i) { // MINIDUMP_MODULE: 108 bytes, name RVA at 20
      uint32_t nameRva = 0, length = 0;
      if (!Read(list + 4 + 108 * i + 20, &nameRva) || !Read(nameRva, &length)) continue;
      std::string name;
      for (uint32_t c = 0; c < length / 2; ++c) {
        uint16_t unit = 0;
        Read(nameRva + 4 + 2 * c, &unit);
        name.push_back(unit < 128 ? (char)unit : '?');
      }
      names.push_back(name.substr(name.find_last_of('\\') + 1));
    }
    return names;
  }
};

} // namespace

TEST(RealDump, MediumDumpOfAGameWithItsSavedException) {
  std::string folder = MakeHelperFolder(nullptr); // the system's own dbghelp
  Game game = StartGame(folder, "type=2 exception=1 ranges=good,good");
  ASSERT_NE(game.faultingThreadId, 0ul);
  HANDLE inherited = InheritableGameHandle(game);
  char handle[32];
  snprintf(handle, sizeof handle, " %llX", (unsigned long long)(uintptr_t)inherited);
  EXPECT_EQ(RunHelper(folder, GameArguments(game) + handle, 90000), 0ul);
  EXPECT_EQ(WaitForSingleObject(game.process, 0), (DWORD)WAIT_TIMEOUT) << "the game stays alive";
  EndGame(game);
  CloseHandle(inherited);

  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("tipo medio, com a excecao, 2 faixas de heap; acesso ao jogo por handle "
                          "herdado"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("dump medio: GRAVADO ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" ms, com a excecao, 2 faixas de heap)"), std::string::npos) << lines[1];

  Minidump dump;
  dump.bytes = ReadFileBytes(DefaultDumpPath(folder));
  ASSERT_GT(dump.bytes.size(), 4096u);
  ASSERT_EQ(dump.bytes.compare(0, 4, "MDMP"), 0);
  // The exception stream: the faulting thread, and the record read out of the game through the
  // request's EXCEPTION_POINTERS.
  size_t exception = dump.Stream(kExceptionStream);
  ASSERT_NE(exception, 0u);
  uint32_t threadId = 0, code = 0;
  uint64_t address = 0;
  dump.Read(exception, &threadId);
  dump.Read(exception + 8, &code);
  dump.Read(exception + 24, &address);
  EXPECT_EQ(threadId, game.faultingThreadId);
  EXPECT_EQ(code, 0xC0000005u);
  EXPECT_EQ(address, game.faultAddress);

  std::vector<uint32_t> threads = dump.ThreadIds();
  EXPECT_GE(threads.size(), 2u);
  EXPECT_NE(std::find(threads.begin(), threads.end(), game.faultingThreadId), threads.end());
  std::vector<std::string> modules = dump.ModuleNames();
  EXPECT_NE(std::find(modules.begin(), modules.end(), "zk_host.exe"), modules.end());

  // What the lldb check compares against.
  char expect[256];
  snprintf(expect, sizeof expect, "%lu %llx\n", game.faultingThreadId, game.faultAddress);
  WriteFile(folder + "\\lldb_expect.txt", expect);
}
