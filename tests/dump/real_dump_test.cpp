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

  // MINIDUMP_EXCEPTION_STREAM: the thread id, then the record with its code at 8 and its address
  // at 24 from the stream's start; false when the dump has no exception stream.
  bool Exception(uint32_t* threadId, uint32_t* code, uint64_t* address) const {
    size_t stream = Stream(kExceptionStream);
    if (!stream) return false;
    Read(stream, threadId);
    Read(stream + 8, code);
    Read(stream + 24, address);
    return true;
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

std::string FindDump(const std::string& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Wide(folder + "\\ZK_CrashLog_*.dmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return "";
  FindClose(search);
  return folder + "\\" + Utf8(found.cFileName);
}

// The lldb check reads the dump's name and what lldb must find in it from this file; `subfolder`
// (UTF-8) is where the dump lies below the test's folder.
void WriteLldbExpectation(const std::string& folder, const std::string& dump, uint32_t threadId,
                          uint64_t address, const std::string& subfolder = "") {
  char expect[512];
  std::string name = dump.substr(dump.find_last_of('\\') + 1);
  snprintf(expect, sizeof expect, "%lu %llx %s\n", (unsigned long)threadId,
           (unsigned long long)address,
           (subfolder.empty() ? name : subfolder + "/" + name).c_str());
  WriteFile(folder + "\\lldb_expect.txt", expect);
}
} // namespace

TEST(RealDump, MediumDumpOfAGameWithItsSavedException) {
  std::string folder = MakeHelperFolder(nullptr); // the system's own dbghelp
  // The symbol block's full time, so that a loaded machine still gets the whole block.
  WriteFile(folder + "\\ZK_CrashLog.ini", "[dump]\r\nPilhaComSimbolos=30\r\n");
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
  // After the dump, the stack of the dump's thread named from symbols, then how long it took.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "pilha com simbolos (thread " + std::to_string(game.faultingThreadId) + "):");
  EXPECT_EQ(lines[3].rfind("    #00 ", 0), 0u) << lines[3];
  EXPECT_EQ(lines.back().rfind("pilha com simbolos: pronta em ", 0), 0u) << lines.back();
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
  uint32_t threadId = 0, code = 0;
  uint64_t address = 0;
  ASSERT_TRUE(dump.Exception(&threadId, &code, &address));
  EXPECT_EQ(threadId, game.faultingThreadId);
  EXPECT_EQ(code, 0xC0000005u);
  EXPECT_EQ(address, game.faultAddress);

  std::vector<uint32_t> threads = dump.ThreadIds();
  EXPECT_GE(threads.size(), 2u);
  EXPECT_NE(std::find(threads.begin(), threads.end(), game.faultingThreadId), threads.end());
  std::vector<std::string> modules = dump.ModuleNames();
  EXPECT_NE(std::find(modules.begin(), modules.end(), "zk_host.exe"), modules.end());

  WriteLldbExpectation(folder, DefaultDumpPath(folder), game.faultingThreadId, game.faultAddress);
}

// The whole road: the game crashes with the plug-in loaded, the process-end hook starts the helper,
// and the helper writes a medium dump with the saved exception through the system's dbghelp.
TEST(RealDump, CrashedGameDumpedThroughThePlugin) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  // Crash only once the process-end hooks are in place (their last line names MessageBoxA).
  HostRun run = RunHost(folder, "waitlog \"gancho MessageBoxA\" 20000 end-av", 120000);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005ul);
  unsigned long pid = 0;
  ASSERT_EQ(sscanf(run.output.c_str(), "host: pid %lu", &pid), 1) << run.output;

  std::vector<std::string> lines = ReadLogLines(folder);
  int launched = FindLine(lines, "minidump: ZK_CrashDump.exe iniciado (pid ", 0, true);
  ASSERT_GE(launched, 0);
  char request[160];
  snprintf(request, sizeof request, "pedido lido: pid %lu, codigo 0xC0000005, tipo medio, com a "
           "excecao, ", pid);
  int read = FindLine(lines, request, launched, true);
  EXPECT_GT(read, launched);
  EXPECT_NE(lines[read].find("; acesso ao jogo por handle herdado"), std::string::npos)
      << lines[read];
  int written = FindLine(lines, "dump medio: GRAVADO ", read, true);
  EXPECT_GT(written, read);
  EXPECT_GT(FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)",
                     written),
            written);

  std::string path = FindDump(folder);
  ASSERT_FALSE(path.empty());
  Minidump dump;
  dump.bytes = ReadFileBytes(path);
  uint32_t threadId = 0, code = 0;
  uint64_t address = 0;
  ASSERT_TRUE(dump.Exception(&threadId, &code, &address));
  EXPECT_EQ(code, 0xC0000005u);
  std::vector<uint32_t> threads = dump.ThreadIds();
  EXPECT_NE(std::find(threads.begin(), threads.end(), threadId), threads.end());
  std::vector<std::string> modules = dump.ModuleNames();
  EXPECT_NE(std::find(modules.begin(), modules.end(), "zk_host.exe"), modules.end());
  EXPECT_NE(std::find(modules.begin(), modules.end(), "ZK_CrashLog.asi"), modules.end());
  WriteLldbExpectation(folder, path, threadId, address);
}

namespace {
// A game folder whose name the ANSI code page cannot spell, or spells only in part: the plug-in
// loads, logs and dumps there, and the log shows the path through the ANSI code page.
void CrashInFolderNamed(const std::string& name) {
  std::string game = MakeGameFolder(name);
  std::string testFolder = game.substr(0, game.size() - name.size() - 1);
  CopyBuildFile(game, "ZK_CrashDump.exe");
  HostRun run = RunHost(game, "waitlog \"gancho MessageBoxA\" 20000 end-av", 120000);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005ul) << run.output;

  std::vector<std::string> lines = ReadLogLines(game);
  ASSERT_GE(lines.size(), 3u) << run.output;
  EXPECT_EQ(lines[0].rfind("==== ZK_CrashLog ", 0), 0u) << lines[0];
  EXPECT_EQ(CountLines(lines, "log: a pasta do plug-in", true), 0);
  std::string path = FindDump(game);
  ASSERT_FALSE(path.empty());
  int written = FindLine(lines, "dump medio: GRAVADO " + LogText(path) + " (", 0, true);
  EXPECT_GE(written, 0);
  EXPECT_GE(FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)",
                     written),
            0);
  Minidump dump;
  dump.bytes = ReadFileBytes(path);
  uint32_t threadId = 0, code = 0;
  uint64_t address = 0;
  ASSERT_TRUE(dump.Exception(&threadId, &code, &address));
  EXPECT_EQ(code, 0xC0000005u);
  WriteLldbExpectation(testFolder, path, threadId, address, name);
}
} // namespace

TEST(RealDump, CrashedGameInACjkFolder) { CrashInFolderNamed("\xE6\xB8\xB8\xE6\x88\x8F"); }

TEST(RealDump, CrashedGameInAFolderWithCedilla) { CrashInFolderNamed("Instala\xC3\xA7\xC3\xA3o"); }
