// Runs the build's zklog.exe over a game folder's log and picks fields out of its JSON answer.
#include "zklog_answer.h"

#include <gtest/gtest.h>

#include "e2e.h"

// Passes on the output of zklog.exe only when it exits with 0, so callers check for an empty text
// before picking fields. JsonField searches that text without parsing it, taking the first place
// where the quoted key and its colon occur, at whatever depth.
std::string ZklogLastRun(const std::string& folder) {
  HostRun run = RunProgram(std::string("\"") + ZK_BIN_DIR +
                               "\\zklog.exe\" --json --ultima "
                               "ZK_CrashLog.log",
                           folder, 30000);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  return run.exitCode == 0 ? run.output : std::string();
}

std::string JsonField(const std::string& json, const std::string& field) {
  std::string key = "\"" + field + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  if (json.compare(start, 4, "null") == 0) return "null";
  char open = json[start];
  char close = open == '{' ? '}' : open == '[' ? ']' : 0;
  if (!close) return json.substr(start, json.find_first_of(",}", start) - start);
  int depth = 0;
  bool inString = false;
  for (size_t i = start; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      // Steps over the escaped character, so \" does not end the string and braces in a headline
      // stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == open) {
      // Only the value's own bracket kind is counted: {"a":{"b":1}} goes 1, 2, 1, 0.
      ++depth;
    } else if (c == close && --depth == 0) {
      return json.substr(start, i + 1 - start);
    }
  }
  return "";
}
