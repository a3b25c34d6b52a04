// Game folders and child processes for the benchmarks that run the stand-in game: a fresh folder
// under %TEMP% with build files copied in, a program started there, its output and its files.
#pragma once
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

inline std::string BinFolder() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  return std::string(path, length);
}

// %TEMP%\<name>\ emptied of what an earlier run left, with the named build files copied in.
inline std::string MakeBenchFolder(const std::string& name, const std::vector<std::string>& files) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string folder = std::string(temp) + name + "\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        DeleteFileA((folder + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  for (const std::string& file : files)
    CopyFileA((BinFolder() + file).c_str(), (folder + file).c_str(), FALSE);
  return folder;
}

inline std::string ReadAll(const std::string& path) {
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

inline void WriteText(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), (DWORD)text.size(), &written, nullptr);
  CloseHandle(file);
}

// A program started in `folder` with its output going to `outputPath` (a file, so that nothing
// waits on a pipe that the program's own children keep open).
struct Child {
  HANDLE process = nullptr;
  DWORD id = 0;
};

inline Child StartIn(const std::string& folder, const std::string& commandLine,
                     const std::string& outputPath) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process = {};
  std::vector<char> text(commandLine.begin(), commandLine.end());
  text.push_back('\0');
  BOOL started = CreateProcessA(nullptr, text.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, folder.c_str(), &startup, &process);
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  Child child;
  if (!started) return child;
  CloseHandle(process.hThread);
  child.process = process.hProcess;
  child.id = process.dwProcessId;
  return child;
}

// Waits (at most `limitMs`) until `path` exists and ends with a newline.
inline bool WaitForFile(const std::string& path, DWORD limitMs) {
  DWORD start = GetTickCount();
  while (GetTickCount() - start < limitMs) {
    std::string text = ReadAll(path);
    if (!text.empty() && text.back() == '\n') return true;
    Sleep(20);
  }
  return false;
}

inline void EndChild(Child& child) {
  if (!child.process) return;
  TerminateProcess(child.process, 0);
  WaitForSingleObject(child.process, 30000);
  CloseHandle(child.process);
  child.process = nullptr;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double Largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}
