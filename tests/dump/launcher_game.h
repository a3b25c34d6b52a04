// Test support for the dump launcher: this test program is the game. Its plug-in folder is a fresh
// folder holding a small DLL that stands for the plug-in's module, the log, and the helper: the
// real ZK_CrashDump, a fake one that records how it was started, or none.
#pragma once
#include <string>

enum HelperKind { kNoHelper, kFakeHelper, kRealHelper, kUnstartableHelper };

// `script`: for the fake helper, "<exit code> [sleep ms]"; for the real one, the stand-in
// dbghelp's script, or null for Wine's own dbghelp.
std::string PrepareLauncherGame(HelperKind helper, const char* script);
// What the fake helper recorded: "args ...", "pid N", "folder ...", "handle game|none|invalid".
std::string FakeHelperRecord(const std::string& folder, const std::string& key);
std::string WindowsPath(std::string path);
