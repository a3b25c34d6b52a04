/*
 * Moves bytes between the test and the game's process, and runs the helper to its end within a
 * time limit. A partial copy counts as failure, so a true result means the whole block was
 * transferred.
 */
#include "game_request.h"

#include <stdio.h>

#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

bool ReadGameRequest(const Game& game, DumpRequest* request) {
  SIZE_T read = 0;
  return ReadProcessMemory(game.process, (LPCVOID)(uintptr_t)game.requestAddress, request,
                           sizeof *request, &read) &&
         read == sizeof *request;
}

bool WriteGameMemory(const Game& game, uint64_t address, const void* bytes, size_t size) {
  SIZE_T written = 0;
  return WriteProcessMemory(game.process, (LPVOID)(uintptr_t)address, bytes, size, &written) &&
         written == size;
}

DWORD RunWithCommandLine(const std::string& folder, const std::string& line, unsigned limitMs) {
  std::string program = folder + "\\ZK_CrashDump.exe";
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // A start can fail for a moment while the machine is loaded (Wine reports it as a failed
  // CreateProcess); that says nothing about the helper, so it is tried again.
  for (int attempt = 0;; ++attempt) {
    // The program is named apart from the line, so even a line starting with "x" runs the helper;
    // TRUE lets it inherit handles whose values the line carries.
    if (CreateProcessA(program.c_str(), text.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                       nullptr, folder.c_str(), &startup, &process))
      break;
    DWORD error = GetLastError();
    // Attempts 0 and 1 each sleep 500 ms; the third failure returns 0xFFFFFFFE, distinct from a
    // timeout's 0xFFFFFFFF.
    if (attempt == 2) {
      ADD_FAILURE() << "could not start the helper (" << error << ")";
      return ~1ul;
    }
    printf("helper start failed (%lu), trying again\n", error);
    Sleep(500);
  }
  // Kept on a timeout: 0xDEAD is never read back.
  DWORD code = ~0ul;
  if (WaitForSingleObject(process.hProcess, limitMs) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.hProcess, &code);
  else TerminateProcess(process.hProcess, 0xDEAD);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return code;
}
