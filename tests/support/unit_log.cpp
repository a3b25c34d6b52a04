// Per-process test log: one file per test process under the build tree.
#include "unit_log.h"

#include <windows.h>

#include "core/core_internal.h"
#include "e2e.h"

namespace {
// Points the process's log at a file named after its process id and reads that whole file back on
// every query. TakeLogBytes and TakeLogLines share one read position, so what one takes the other
// no longer returns; LogMark and LogLinesSince count lines from the start and leave that position
// alone.
std::string logPath;
size_t consumed = 0;
} // namespace

std::string OpenTestLog() {
  if (!logPath.empty()) return logPath;
  CreateDirectoryA(ZK_WORK_DIR, nullptr);
  char name[64];
  wsprintfA(name, "\\unit_%lu.log", GetCurrentProcessId());
  logPath = std::string(ZK_WORK_DIR) + name;
  DeleteFileA(logPath.c_str());
  InitLogLock();
  OpenLog(Wide(logPath).c_str());
  return logPath;
}

std::string TakeLogBytes() {
  std::string bytes = ReadFileBytes(logPath);
  std::string fresh = bytes.size() > consumed ? bytes.substr(consumed) : "";
  consumed = bytes.size();
  return fresh;
}

namespace {
std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by CRLF counts as a line: "a\r\nb" gives just "a".
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(StripPrefix(bytes.substr(start, end - start)));
  return lines;
}
} // namespace

std::vector<std::string> TakeLogLines() { return SplitLines(TakeLogBytes()); }

size_t LogMark() { return SplitLines(ReadFileBytes(OpenTestLog())).size(); }

std::vector<std::string> LogLinesSince(size_t mark) {
  std::vector<std::string> lines = SplitLines(ReadFileBytes(OpenTestLog()));
  // A mark beyond the last line is clamped, giving an empty list instead of an iterator past the
  // end.
  return std::vector<std::string>(lines.begin() + (mark < lines.size() ? mark : lines.size()),
                                  lines.end());
}
