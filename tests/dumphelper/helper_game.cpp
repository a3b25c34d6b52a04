/*
 * Sets up and observes one helper run. A test makes a folder, starts the host in it, hands the
 * helper the process id and request address read back from request.txt, ends the game and checks
 * the files left behind. The folder path ties these steps together, and Game carries the process
 * handle from StartGame to EndGame, which closes it. Start-up failures are reported without
 * stopping the test, so a caller may go on with a partly filled Game.
 */
#include "helper_game.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include "e2e.h"

// Wine takes a DLL of a system name from the program's folder only when told so; the override
// is read from the registry when the helper starts. Native first, so that a folder without the
// stand-in still gets Wine's own dbghelp. (On Windows the folder is searched first anyway.)
void PreferDbghelpNextToHelper() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER,
                      "Software\\Wine\\AppDefaults\\ZK_CrashDump.exe\\DllOverrides", 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    ADD_FAILURE() << "could not set the dbghelp override";
    return;
  }
  static const char order[] = "native,builtin";
  // REG_SZ data includes its terminating NUL, which sizeof of the array counts.
  RegSetValueExA(key, "dbghelp", 0, REG_SZ, (const BYTE*)order, sizeof order);
  RegCloseKey(key);
}

std::string MakeHelperFolder(const char* script) {
  PreferDbghelpNextToHelper();
  std::string folder = MakeGameFolder();
  // The game here is the bare host: the helper is tested against a request alone.
  DeleteFileA((folder + "\\ZK_CrashLog.asi").c_str());
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  if (script) {
    CopyBuildFile(folder, "standin\\dbghelp.dll", "dbghelp.dll");
    WriteFile(folder + "\\dbghelp_standin.txt", script);
  }
  return folder;
}

Game StartGame(const std::string& folder, const std::string& requestArgs, unsigned lifetimeMs) {
  Game game;
  // With "type=2" and 600000 the arguments read: request type=2 end sleep 600000.
  std::string line = "\"" + folder + "\\zk_host.exe\" request " + requestArgs + " end sleep " +
                     std::to_string(lifetimeMs);
  // CreateProcessA takes a non-const command line, so the text goes into a writable buffer with
  // its own NUL.
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                      &startup, &process)) {
    ADD_FAILURE() << "could not start the host (" << GetLastError() << ")";
    return game;
  }
  CloseHandle(process.hThread);
  // While this handle is open the process id cannot be reused, so the id stays valid for the
  // helper.
  game.process = process.hProcess;
  game.processId = process.dwProcessId;
  std::string published = folder + "\\request.txt";
  // A loaded machine can take a while to start the host: up to a minute.
  for (int i = 0; i < 1200; ++i) {
    std::string bytes = ReadFileBytes(published);
    // The final newline marks the line as complete; a half-written file is read again, not parsed.
    if (!bytes.empty() && bytes.back() == '\n') {
      unsigned long pid = 0, thread = 0;
      sscanf(bytes.c_str(), "%lu %llX %lu %llX", &pid, &game.requestAddress, &thread,
             &game.faultAddress);
      game.faultingThreadId = thread;
      EXPECT_EQ(pid, game.processId);
      return game;
    }
    // This wait is also the polling pause: 1200 rounds of 50 ms make the minute. A host that exits
    // early ends the loop at once.
    if (WaitForSingleObject(game.process, 50) == WAIT_OBJECT_0) break;
  }
  ADD_FAILURE() << "the host did not publish its request";
  return game;
}

DWORD EndGame(Game& game) {
  DWORD code = ~0ul;
  // Covers a game that never started and a second call, since the handle is cleared below.
  if (!game.process) return code;
  if (WaitForSingleObject(game.process, 0) != WAIT_OBJECT_0) {
    TerminateProcess(game.process, 0xDEAD);
    // TerminateProcess only starts the ending; without this wait the exit code could still read as
    // STILL_ACTIVE.
    WaitForSingleObject(game.process, 10000);
  }
  GetExitCodeProcess(game.process, &code);
  CloseHandle(game.process);
  game.process = nullptr;
  return code;
}

std::string GameArguments(const Game& game) {
  char text[64];
  snprintf(text, sizeof text, "%lu %llX", game.processId, game.requestAddress);
  return text;
}

DWORD RunHelper(const std::string& folder, const std::string& arguments, unsigned limitMs) {
  HostRun run = RunProgram("\"" + folder + "\\ZK_CrashDump.exe\" " + arguments, folder, limitMs);
  return run.timedOut ? ~0ul : run.exitCode;
}

HANDLE InheritableGameHandle(const Game& game) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), game.process, GetCurrentProcess(), &copy, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  return copy;
}

std::vector<std::string> StandinRecord(const std::string& folder) {
  std::string bytes = ReadFileBytes(folder + "\\dbghelp_standin.log");
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text closed by a newline counts: "a\nb" yields just "a".
  for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(bytes.substr(start, end - start));
  return lines;
}

int LineWith(const std::vector<std::string>& lines, const std::string& start,
             const std::string& end) {
  for (int i = 0; i < (int)lines.size(); ++i)
    if (lines[i].rfind(start, 0) == 0 &&
        (end.empty() || (lines[i].size() >= end.size() &&
                         lines[i].compare(lines[i].size() - end.size(), end.size(), end) == 0)))
      return i;
  return -1;
}

std::string DefaultDumpPath(const std::string& folder) {
  return folder + "\\ZK_CrashLog_20260102_030405.dmp";
}

long long FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  // The high half is widened first, as shifting a 32-bit value by 32 is undefined.
  return ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}
