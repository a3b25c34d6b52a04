// Runs the stand-in game with the stand-in script host and reads back what the host saw: one
// record per wait of the script, with the native calls made since the previous wait.
#pragma once
#include <string>
#include <vector>

#include "e2e.h"

struct ScriptWaitRecord {
  unsigned long ms = 0, at = 0, natives = 0, models = 0, names = 0, wrong = 0, legacy = 0;
};

// A fresh game folder with `build` copied in as ScriptHookV.dll and `world` as its schedule.
std::string MakeFolderWithScriptHost(const std::string& world,
                                     const char* build = "ScriptHookV.dll");
// What the stand-in script host wrote to its trace file in `folder` ("shv: ..." lines).
std::string ScriptHostTrace(const std::string& folder);
// The "shv: espera" records of a trace, in order.
std::vector<ScriptWaitRecord> ScriptWaits(const std::string& trace);
// The first record whose wait began at `at` script milliseconds; a zero record if none.
ScriptWaitRecord WaitAt(const std::vector<ScriptWaitRecord>& waits, unsigned long at);
// Log lines that start with `head`, in order.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const char* head);
