// Turns a file's bytes into log lines: streaming, in chunks of any size, LF or CR LF, any bytes.
// Called by main (ScanFile) and by the tests; every line goes to the run router. A line longer
// than the plug-in ever writes is cut, and the cut is counted, so a file without line breaks
// costs no more memory than one line.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "zklog.h"

namespace {
const size_t kReadChunk = 1 << 20;

void HandleRawLine(LogScan& scan, std::string_view raw, bool tooLong) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (tooLong) ++scan.problems.longLines;
  LogLine line;
  if (!ParseLogLine(raw, line)) {
    if (RouteContinuation(scan, raw) || raw.empty()) return;
    ++scan.problems.unreadableLines;
    size_t at = FindLogPrefix(raw, 0);
    if (at == std::string_view::npos) return;
    raw = raw.substr(at);
  }
  // A record cut short (a write lost at a power cut or a full disk) runs into the next one.
  for (size_t joined; (joined = FindJoinedLine(raw)) != std::string_view::npos; raw = raw.substr(joined))
    ++scan.problems.unreadableLines;
  if (ParseLogLine(raw, line)) RouteLine(scan, line);
}

void AppendPending(LogScan& scan, const char* data, size_t size) {
  size_t room = kMaxLineBytes - scan.pending.size();
  if (size > room) scan.pendingTooLong = true;
  scan.pending.append(data, size < room ? size : room);
}
} // namespace

void FeedBytes(LogScan& scan, const char* data, size_t size) {
  while (size > 0) {
    const char* lineFeed = (const char*)memchr(data, '\n', size);
    size_t take = lineFeed ? (size_t)(lineFeed - data) : size;
    if (!lineFeed) {
      AppendPending(scan, data, take);
      return;
    }
    if (scan.pending.empty() && !scan.pendingTooLong) {
      // The usual case: the whole line lies in this chunk and needs no copy.
      bool tooLong = take > kMaxLineBytes;
      HandleRawLine(scan, std::string_view(data, tooLong ? kMaxLineBytes : take), tooLong);
    } else {
      AppendPending(scan, data, take);
      HandleRawLine(scan, scan.pending, scan.pendingTooLong);
      scan.pending.clear();
      scan.pendingTooLong = false;
    }
    data += take + 1;
    size -= take + 1;
  }
}

void EndScan(LogScan& scan) {
  if (!scan.pending.empty() || scan.pendingTooLong) {
    // The plug-in ends every line with CR LF: a file that does not was cut while being written.
    scan.problems.lastLineCut = true;
    HandleRawLine(scan, scan.pending, scan.pendingTooLong);
    scan.pending.clear();
    scan.pendingTooLong = false;
  }
  RouteHeldHelperResults(scan);
  for (RunSummary& run : scan.runs) FinishRun(run);
  scan.open.clear();
}

void ScanFile(const char* path, LogScan& scan) {
  FILE* file = fopen(path, "rb");
  if (!file) {
    scan.problems.readError = std::string("nao consegui abrir (") + strerror(errno) + ")";
    return;
  }
  std::vector<char> buffer(kReadChunk);
  unsigned long long total = 0;
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    FeedBytes(scan, buffer.data(), got);
    total += got;
  }
  if (ferror(file))
    scan.problems.readError = "erro de leitura depois de " + std::to_string(total) + " bytes";
  fclose(file);
  EndScan(scan);
}
