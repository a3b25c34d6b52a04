/*
 * Turns the test process into the game: the folder gets the chosen helper first, then the module,
 * the log and the launcher are made ready in that order. Afterwards a test can look up, by key,
 * what the fake helper recorded in that folder.
 */
#include "launcher_game.h"

#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/core_internal.h"
#include "dump/dump.h"
#include "e2e.h"
#include "helper_game.h"

std::string PrepareLauncherGame(HelperKind helper, const char* script) {
  std::string folder = MakeHelperFolder(helper == kRealHelper ? script : nullptr);
  switch (helper) {
  case kNoHelper: DeleteFileA((folder + "\\ZK_CrashDump.exe").c_str()); break;
  case kFakeHelper:
    CopyBuildFile(folder, "zk_fake_dump_helper.exe", "ZK_CrashDump.exe");
    WriteFile(folder + "\\fake_helper.txt", script ? script : "0");
    break;
  // The file exists but is no executable image, so the failure comes from starting it, not from
  // finding it.
  case kUnstartableHelper: WriteFile(folder + "\\ZK_CrashDump.exe", "not a program"); break;
  case kRealHelper: break;
  }
  CopyBuildFile(folder, "zk_empty.dll");
  PluginModule = LoadLibraryA((folder + "\\zk_empty.dll").c_str());
  EXPECT_NE(PluginModule, nullptr);
  InitLogLock();
  OpenLog(Wide(folder + "\\ZK_CrashLog.log").c_str());
  PrepareDumpLauncher(); // the supervisor's step at game start
  return folder;
}

std::string FakeHelperRecord(const std::string& folder, const std::string& key) {
  std::string bytes = ReadFileBytes(folder + "\\fake_helper_record.txt");
  size_t start = 0;
  // A last line without its newline is not examined.
  for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The added space stops a key from matching a longer word: "pid" turns "pid 42" into "42".
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

std::string WindowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}
