// End-to-end support: fresh folders under the build tree, the host run with a time limit, and
// the log read back as lines.
#include "e2e.h"

#include <windows.h>
#include <stdio.h>

#include <gtest/gtest.h>

namespace {
// The plug-in hides the player's names in every path it logs ([log] Privado). Under Wine they
// come from the Unix account, whose name is often a folder of the build tree's path (/home/<user>
// or /root, seen as Z:\home\<user>): every test program, and each game it starts, runs as a
// neutral player instead, so the build tree's paths are logged as they are. Tests of the hiding
// set names of their own. (On Windows the same variables come from the logon session.)
const bool kNeutralPlayer = [] {
  // The initializer runs while this program's globals are set up, before main. RunProgram passes
  // no environment block of its own, so every process it starts inherits these values.
  SetEnvironmentVariableW(L"USERNAME", L"zk-jogador-de-teste");
  SetEnvironmentVariableW(L"USERPROFILE", L"C:\\users\\zk-jogador-de-teste");
  SetEnvironmentVariableW(L"COMPUTERNAME", L"ZK-COMPUTADOR-DE-TESTE");
  return true;
}();
} // namespace

// Converts in two passes, the first only measuring. The explicit size means no terminator is
// counted: the two UTF-8 bytes C3 A9 give a length of 1. Empty text measures 0 and comes back
// empty.
std::wstring Wide(const std::string& text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &wide[0], length);
  return wide;
}

std::string Utf8(const std::wstring& text) {
  int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
  std::string narrow(length, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &narrow[0], length, nullptr,
                      nullptr);
  return narrow;
}

// Gives a path as the ANSI code page can hold it, with backslashes throughout; a character the
// page lacks turns into '?', or a close match the system picks.
std::string LogText(const std::string& utf8Path) {
  std::wstring wide = Wide(utf8Path);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  char text[1024] = "";
  BOOL usedDefault = FALSE;
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, text, sizeof text, "?", &usedDefault);
  return text;
}

namespace {
// Makes the running test's name fit for a folder: a parameterized "Seeds/Suite.Case/0" becomes
// "Seeds_Suite.Case_0". Outside a test there is no test info, and the name is "test".
std::string TestName() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  return name;
}

} // namespace

// Works depth first, because RemoveDirectoryW only takes an empty directory. A folder that does
// not exist is passed over quietly, and failed deletions are not reported.
void RemoveTree(const std::string& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Wide(folder + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = Utf8(found.cFileName);
      // Following ".." would climb out of the folder and delete its siblings.
      if (name == "." || name == "..") continue;
      std::string path = folder + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
      else DeleteFileW(Wide(path).c_str());
    } while (FindNextFileW(search, &found));
    // The search must be closed first, since its open handle can keep the directory from going
    // away.
    FindClose(search);
  }
  RemoveDirectoryW(Wide(folder).c_str());
}

// The folder is named after the test, so a second call within one test wipes what the first one
// made. With a subfolder, the deeper path is returned and the host and plug-in are copied there.
std::string MakeGameFolder(const std::string& subfolder) {
  CreateDirectoryA(ZK_WORK_DIR, nullptr);
  std::string folder = std::string(ZK_WORK_DIR) + "\\" + TestName();
  RemoveTree(folder);
  CreateDirectoryA(folder.c_str(), nullptr);
  if (!subfolder.empty()) {
    folder += "\\" + subfolder;
    CreateDirectoryW(Wide(folder).c_str(), nullptr);
  }
  CopyBuildFile(folder, "zk_host.exe");
  CopyBuildFile(folder, "ZK_CrashLog.asi");
  return folder;
}

void CopyBuildFile(const std::string& folder, const std::string& name, const std::string& as) {
  std::string from = std::string(ZK_BIN_DIR) + "\\" + name;
  std::string to = folder + "\\" + (as.empty() ? name : as);
  if (!CopyFileW(Wide(from).c_str(), Wide(to).c_str(), FALSE))
    ADD_FAILURE() << "could not copy " << from << " to " << to << " (" << GetLastError() << ")";
}

void WriteFile(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // A failed ASSERT leaves only this helper; the calling test carries on with its failure
  // recorded.
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  ::WriteFile(file, text.data(), (DWORD)text.size(), &written, nullptr);
  CloseHandle(file);
}

// Sharing for writing lets the log be read while a running game still has it open. A file that
// cannot be opened gives the same empty string as an empty one.
std::string ReadFileBytes(const std::string& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {
// Under load Wine now and then fails to make a process at all, with an internal error and
// nothing of the program run (seen once at -j6); that one failure is tried once more, and said.
bool StartProgram(std::wstring& line, const std::string& folder, STARTUPINFOW* startup,
                  PROCESS_INFORMATION* process) {
  // CreateProcessW may write into its command line, so the caller hands over a mutable buffer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, Wide(folder).c_str(),
                       startup, process))
      return true;
    DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR) return false;
    fprintf(stderr, "e2e: Wine could not make the process (%lu)%s\n", error,
            attempt == 0 ? "; trying once more" : "");
    // Printing may change the last error, which RunProgram puts in its failure message.
    SetLastError(error);
  }
  return false;
}
} // namespace

HostRun RunProgram(const std::string& commandLine, const std::string& folder, unsigned limitMs) {
  HostRun run;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  CreatePipe(&readEnd, &writeEnd, &inherit, 0);
  // The child inherits every inheritable handle; this keeps it to the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process = {};
  std::wstring line = Wide(commandLine);
  if (!StartProgram(line, folder, &startup, &process)) {
    ADD_FAILURE() << "could not start " << commandLine << " (" << GetLastError() << ")";
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    // A value no test expects, so a later check of the exit code fails too.
    run.exitCode = ~0ul;
    return run;
  }
  // Must wait until the child has inherited its copy.
  CloseHandle(writeEnd);
  DWORD start = GetTickCount();
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    // Peeking first matters: ReadFile on an empty pipe would block, and the time limit would never
    // be checked. Emptying the pipe each round also keeps a talkative child from stalling on a
    // full one.
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      DWORD got = 0;
      if (!ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
      run.output.append(buffer, got);
    }
    if (WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0) break;
    // The unsigned difference survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    if (GetTickCount() - start > limitMs) {
      run.timedOut = true;
      TerminateProcess(process.hProcess, 0xDEAD);
      // Termination is asynchronous; without this wait the exit code could still read as
      // STILL_ACTIVE.
      WaitForSingleObject(process.hProcess, 5000);
      break;
    }
  }
  // Collects what the child wrote between the last peek and its end.
  DWORD available = 0, got = 0;
  while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
         ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
    run.output.append(buffer, got);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  run.exitCode = code;
  CloseHandle(readEnd);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

// The program path is quoted because the folder may contain spaces; the arguments go through
// untouched and need their own quotes.
HostRun RunHost(const std::string& folder, const std::string& arguments, unsigned limitMs) {
  return RunProgram("\"" + folder + "\\zk_host.exe\" " + arguments, folder, limitMs);
}

std::string StripPrefix(const std::string& line) {
  // "hh:mm:ss.mmm [tN] " or "hh:mm:ss.mmm [ZK_CrashDump] ": the text starts after "] ".
  if (line.size() > 13 && line[2] == ':' && line[5] == ':' && line[8] == '.' && line[12] == ' ' &&
      line[13] == '[') {
    // "12:34:56.789 [t3] heap: x" has its "] " at 16, so the text starts at 18. A line without the
    // prefix is returned whole.
    size_t close = line.find("] ", 13);
    if (close != std::string::npos) return line.substr(close + 2);
  }
  return line;
}

// With several dumps, the one the file system lists first is returned; with none, an empty string.
std::string FindDump(const std::string& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Wide(folder + "\\ZK_CrashLog_*.dmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return "";
  FindClose(search);
  return folder + "\\" + Utf8(found.cFileName);
}

std::vector<std::string> ReadLogLines(const std::string& folder) {
  std::string bytes = ReadFileBytes(folder + "\\ZK_CrashLog.log");
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last line break is dropped, so a record still being written is not mistaken for
  // a line.
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(StripPrefix(bytes.substr(start, end - start)));
  return lines;
}

// Returns an index, or -1 when nothing matches, so 0 is a hit. A negative start counts as 0.
int FindLine(const std::vector<std::string>& lines, const std::string& text, int from,
             bool prefixOnly) {
  for (int i = from < 0 ? 0 : from; i < (int)lines.size(); ++i)
    if (prefixOnly ? lines[i].compare(0, text.size(), text) == 0 : lines[i] == text) return i;
  return -1;
}

int CountLines(const std::vector<std::string>& lines, const std::string& text, bool prefixOnly) {
  int count = 0;
  for (const std::string& line : lines)
    if (prefixOnly ? line.compare(0, text.size(), text) == 0 : line == text) ++count;
  return count;
}

// Matches by prefix and rereads the whole log every 50 ms. Looking before checking the time
// guarantees one look even with a limit of 0.
bool WaitForLogLine(const std::string& folder, const std::string& text, unsigned limitMs) {
  DWORD start = GetTickCount();
  for (;;) {
    if (FindLine(ReadLogLines(folder), text, 0, true) >= 0) return true;
    if (GetTickCount() - start > limitMs) return false;
    Sleep(50);
  }
}

ScopedLocalAppData::ScopedLocalAppData(const std::string& folder) {
  wchar_t value[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, MAX_PATH);
  // A length of 0 means unset or empty; MAX_PATH or more means the value did not fit the buffer.
  // Neither is kept.
  had_ = length > 0 && length < MAX_PATH;
  if (had_) old_ = value;
  SetEnvironmentVariableW(L"LOCALAPPDATA", Wide(folder).c_str());
}

ScopedLocalAppData::~ScopedLocalAppData() {
  // A null value deletes the variable, which restores the unset state.
  SetEnvironmentVariableW(L"LOCALAPPDATA", had_ ? old_.c_str() : nullptr);
}
