// Dumps of a game holding 256 MB of heap: ZK_CrashDump's medium and small dump, written from
// outside, against MiniDumpWriteDump called inside the same kind of game (the in-process way).
// Time and size of each; the helper's time is its whole run, process start included, with the
// writer's own time from its log line beside it. Uses the system's dbghelp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../shared/dump_request.h"
#include "bench_util.h"

namespace {
// Text rather than a number, because it is pasted into the command lines of both kinds of game and
// into the printed heading, so all the dumps come from the same heap size.
const char* const kHeld = "256";
const char* const kDumpName = "ZK_CrashLog_20260102_030405.dmp";

std::string folder;

// Cuts the program's own path back to its last backslash and keeps that backslash, so a file name
// can be appended directly.
std::string BinFolder() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  return std::string(path, length);
}

// Returns -1 for a file that can't be queried, which keeps a missing dump apart from an empty one.
// The high half is widened before the shift: high 1 and low 0 give 4294967296.
long long SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// A file that can't be opened reads as empty. Sharing write access lets main poll a file that the
// game still has open.
std::string ReadAll(const std::string& path) {
  std::string bytes;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

// Starts `line` in the folder; with `output`, waits for the end and collects stdout.
HANDLE Start(const std::string& line, std::string* output) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  CreatePipe(&readEnd, &writeEnd, &inherit, 0);
  // Only the write end may reach the child; the read end stays private to this process.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process = {};
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  BOOL started = CreateProcessA(nullptr, text.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, folder.c_str(), &startup, &process);
  // The child holds its own copy by now. While this one stayed open, the read loop below would
  // never see the end of the pipe.
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return nullptr;
  }
  CloseHandle(process.hThread);
  if (output) {
    char buffer[4096];
    DWORD got = 0;
    // Drained before the wait: a child that filled the pipe would block on its write and never
    // exit.
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
      output->append(buffer, got);
    WaitForSingleObject(process.hProcess, 600000);
  }
  CloseHandle(readEnd);
  // The caller owns this handle and must close it.
  return process.hProcess;
}

struct Dump {
  double seconds = 0;
  long long bytes = -1;
  std::string detail;
};

// The time is the one the host prints for its own dump call, so process start and filling the heap
// are not in it; 1500 ms becomes 1.5 s. Without that line the size stays -1 and the detail reads
// FAILED.
Dump InProcess(const char* type) {
  std::string path = folder + "inprocess.dmp";
  DeleteFileA(path.c_str());
  std::string output;
  HANDLE host = Start(
      "\"" + folder + "zk_host.exe\" hold " + kHeld + " selfdump " + type + " \"" + path + "\"",
      &output);
  if (host) CloseHandle(host);
  Dump dump;
  int ok = 0;
  unsigned long ms = 0;
  size_t at = output.find("host: selfdump ");
  if (at != std::string::npos)
    sscanf(output.c_str() + at, "host: selfdump %d %lu %lld", &ok, &ms, &dump.bytes);
  dump.seconds = ms / 1000.0;
  dump.detail = ok ? "written" : "FAILED";
  return dump;
}

// The helper against a running game; the dump type goes into the game's request first.
Dump ByHelper(HANDLE game, DWORD processId, uint64_t requestAddress, int32_t type) {
  SIZE_T written = 0;
  // The address is valid in the game's process, not here. Only the type field changes, so one game
  // serves both helper runs.
  WriteProcessMemory(game, (LPVOID)(uintptr_t)(requestAddress + offsetof(DumpRequest, dumpType)),
                     &type, sizeof type, &written);
  std::string dumpPath = folder + kDumpName;
  DeleteFileA(dumpPath.c_str());
  // Removes the previous run's line, which the search for GRAVADO would otherwise find first.
  DeleteFileA((folder + "ZK_CrashLog.log").c_str());
  char arguments[64];
  snprintf(arguments, sizeof arguments, " %lu %llX", processId, (unsigned long long)requestAddress);
  double start = NowSeconds();
  std::string output;
  // Passing a string makes Start return only after the helper has ended, so the clock covers its
  // whole run.
  HANDLE helper = Start("\"" + folder + "ZK_CrashDump.exe\"" + arguments, &output);
  Dump dump;
  dump.seconds = NowSeconds() - start;
  DWORD code = ~0ul;
  if (helper) {
    GetExitCodeProcess(helper, &code);
    CloseHandle(helper);
  }
  dump.bytes = SizeOf(dumpPath);
  std::string log = ReadAll(folder + "ZK_CrashLog.log");
  // The helper's own line: "(<KB> KB, <ms> ms, ...)" after GRAVADO.
  size_t at = log.find("GRAVADO");
  // A failed search passes npos on to the next step, and the detail then says "missing". With
  // parentheses at 10 and 25, substr takes 16 characters, both included.
  size_t open = at == std::string::npos ? at : log.find('(', at);
  size_t close = open == std::string::npos ? open : log.find(')', open);
  dump.detail =
      "exit " + std::to_string(code) + ", its line " +
      (close == std::string::npos ? std::string("missing") : log.substr(open, close - open + 1));
  return dump;
}

// A ratio above 1 means the helper took longer. A missing dump, size -1, prints as -0.0 MB.
void Print(const char* name, const Dump& helper, const Dump& inProcess) {
  PrintRatio(name, helper.seconds / inProcess.seconds, "helper", helper.seconds, "in-process",
             inProcess.seconds, "(time and size)");
  printf("  sizes: helper %.1f MB, in-process %.1f MB; helper %s; in-process %s\n",
         helper.bytes / 1048576.0, inProcess.bytes / 1048576.0, helper.detail.c_str(),
         inProcess.detail.c_str());
}
} // namespace

int main() {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  folder = std::string(temp) + "zk_bench_dumps\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  for (const char* name : {"zk_host.exe", "ZK_CrashDump.exe"})
    CopyFileA((BinFolder() + name).c_str(), (folder + name).c_str(), FALSE);
  // A leftover file would hand the loop below the process id and address of a game long gone.
  DeleteFileA((folder + "request.txt").c_str());

  HANDLE game = Start(
      "\"" + folder + "zk_host.exe\" hold " + kHeld + " request type=2 end sleep 600000", nullptr);
  if (!game) return 2;
  unsigned long processId = 0;
  unsigned long long requestAddress = 0;
  // Waits at most about 60 s (1200 times 50 ms). The final newline shows the line is complete; a
  // half-written one could yield a truncated address.
  for (int i = 0; i < 1200 && requestAddress == 0; ++i) {
    std::string published = ReadAll(folder + "request.txt");
    if (!published.empty() && published.back() == '\n')
      sscanf(published.c_str(), "%lu %llX", &processId, &requestAddress);
    else Sleep(50);
  }
  if (requestAddress == 0) return 3;

  Dump helperMedium = ByHelper(game, processId, requestAddress, 2);
  Dump helperSmall = ByHelper(game, processId, requestAddress, 1);
  // Ended first, so its heap is released before the in-process games allocate theirs.
  TerminateProcess(game, 0);
  CloseHandle(game);
  Dump inProcessMedium = InProcess("0x3975");
  Dump inProcessSmall = InProcess("0x1964");

  printf("Dumps of a game holding %s MB of heap (system dbghelp)\n", kHeld);
  Print("medium dump: helper vs in-process", helperMedium, inProcessMedium);
  Print("small dump: helper vs in-process", helperSmall, inProcessSmall);
  return 0;
}
