/*
 * Prepares a game folder that holds a chosen script host build and its world schedule, then turns
 * the text the host wrote back into records that a test can look up by script time.
 */
#include "script_host_support.h"

#include <stdio.h>

std::string MakeFolderWithScriptHost(const std::string& world, const char* build) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, build, "ScriptHookV.dll");
  WriteFile(folder + "\\ScriptHookV.world", world);
  return folder;
}

std::string ScriptHostTrace(const std::string& folder) {
  return ReadFileBytes(folder + "\\ScriptHookV.trace");
}

std::vector<ScriptWaitRecord> ScriptWaits(const std::string& output) {
  std::vector<ScriptWaitRecord> waits;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a newline is still parsed; start then lands past the end and the loop
    // stops.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    ScriptWaitRecord r;
    // The seven conversions must succeed together, so trace lines of another kind and records cut
    // short are dropped without an error.
    if (sscanf(
            line.c_str(),
            "shv: espera %lu ms em %lu: nativas %lu modelos %lu nomes %lu erradas %lu legado %lu",
            &r.ms, &r.at, &r.natives, &r.models, &r.names, &r.wrong, &r.legacy) == 7)
      waits.push_back(r);
  }
  return waits;
}

ScriptWaitRecord WaitAt(const std::vector<ScriptWaitRecord>& waits, unsigned long at) {
  for (const ScriptWaitRecord& r : waits)
    if (r.at == at) return r;
  return ScriptWaitRecord();
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const char* head) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.rfind(head, 0) == 0) found.push_back(line);
  return found;
}
