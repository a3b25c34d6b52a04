// Test support for ZK_CrashDump: a stand-in game (the host's "request" verb) holding a request in
// its memory, the helper copied next to it, optionally with the scripted dbghelp, and the records
// the helper leaves behind: exit code, log lines, dump file, what the stand-in writer saw.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

struct Game {
  HANDLE process = nullptr;
  DWORD processId = 0;
  unsigned long long requestAddress = 0;
  DWORD faultingThreadId = 0;
  unsigned long long faultAddress = 0;
};

// A fresh game folder with ZK_CrashDump.exe; with `script`, also the stand-in dbghelp.dll and its
// script (one verb per dump-writer call), and later helper runs load it instead of Wine's.
std::string MakeHelperFolder(const char* script = nullptr);
// Starts the host with "request <requestArgs> end" and waits until it has published its request;
// the game stays up for `lifetimeMs` unless ended (EndGame).
Game StartGame(const std::string& folder, const std::string& requestArgs,
               unsigned lifetimeMs = 600000);
// Terminates the game if it still runs; returns its exit code.
DWORD EndGame(Game& game);
// "<pid> <address hex>" for the helper's command line.
std::string GameArguments(const Game& game);

// Runs the helper with `arguments` from the folder; ~0 when it did not end within `limitMs`.
DWORD RunHelper(const std::string& folder, const std::string& arguments, unsigned limitMs = 60000);
// A handle to the game that the helper inherits, as the plug-in passes it.
HANDLE InheritableGameHandle(const Game& game);

std::vector<std::string> StandinRecord(const std::string& folder);
// Index of the first of the helper's log lines that starts with `start` (and ends with `end` when
// given); -1 when none does.
int LineWith(const std::vector<std::string>& lines, const std::string& start,
             const std::string& end = "");
std::string DefaultDumpPath(const std::string& folder);
long long FileSize(const std::string& path); // -1 when missing
