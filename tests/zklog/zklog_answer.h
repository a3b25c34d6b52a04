// What zklog.exe answers for the log of a game folder, for the end-to-end tests that hand it the
// log the stand-in game has just written.
#pragma once
#include <string>

// zklog.exe --json --ultima on `folder`\ZK_CrashLog.log: its JSON document (empty on failure,
// with the test failed).
std::string ZklogLastRun(const std::string& folder);
// The JSON text of `field` in `json` ("cause", "end", "dump", ...): from the key's value up to
// its closing brace or bracket, or "null"; empty when the field is missing.
std::string JsonField(const std::string& json, const std::string& field);
