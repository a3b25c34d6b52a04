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
#include "minidump_file.h"

namespace {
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
  // Both ranges offered, none taken: Wine's writer never asks for memory (Windows' asks, and the
  // line then counts what it took).
  EXPECT_NE(lines[1].find(" ms, com a excecao, 2 faixas de heap pedidas, 0 incluidas pelo "
                          "gravador)"),
            std::string::npos)
      << lines[1];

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
  snprintf(request, sizeof request,
           "pedido lido: pid %lu, codigo 0xC0000005, tipo medio, com a "
           "excecao, ",
           pid);
  int read = FindLine(lines, request, launched, true);
  EXPECT_GT(read, launched);
  EXPECT_NE(lines[read].find("; acesso ao jogo por handle herdado"), std::string::npos)
      << lines[read];
  int written = FindLine(lines, "dump medio: GRAVADO ", read, true);
  EXPECT_GT(written, read);
  EXPECT_GT(
      FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)", written),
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
  EXPECT_GE(
      FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)", written),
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
