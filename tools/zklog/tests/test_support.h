// What zklog's test programs share: reading fixtures, scanning bytes in chosen chunks, rendering
// both outputs, a strict JSON and UTF-8 checker, and a CHECK that counts failures.
#pragma once
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "zklog.h"

inline int& FailureCount() {
  static int failures = 0;
  return failures;
}

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #condition); \
      ++FailureCount();                                                             \
    }                                                                               \
  } while (0)

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A scan whose runs the checks read as RunSummary records: the scan keeps finished runs packed,
// and `runs` here (hiding the scan's own) holds the same runs unpacked, in the same order.
struct ScannedLog : LogScan {
  std::vector<RunSummary> runs;
};

// How a chunk's line stops reach FeedBytes: looked for as it goes (as in the tests' own feeding),
// found beforehand as the file reader's thread does, or found beforehand in the wrong NUL state.
enum StopsFound { kStopsAsFed, kStopsAhead, kStopsInWrongState };

// Scans `bytes` fed in chunks whose sizes `nextChunk` chooses (the whole at once by default).
inline std::unique_ptr<ScannedLog> ScanBytes(const std::string& bytes,
                                             std::function<size_t()> nextChunk = nullptr,
                                             StopsFound stopsFound = kStopsAsFed) {
  std::unique_ptr<ScannedLog> scan(new ScannedLog());
  std::vector<LineStop> stops;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t size = nextChunk ? nextChunk() : bytes.size();
    if (size == 0) size = 1;
    if (size > bytes.size() - at) size = bytes.size() - at;
    bool afterNul = at > 0 && bytes[at - 1] == '\0';
    if (stopsFound != kStopsAsFed)
      FindLineStops(bytes.data() + at, size, afterNul != (stopsFound == kStopsInWrongState), stops);
    FeedBytes(*scan, bytes.data() + at, size, stopsFound == kStopsAsFed ? nullptr : &stops);
    at += size;
  }
  EndScan(*scan);
  RunSummary scratch;
  for (size_t i = 0; i < scan->LogScan::runs.size(); ++i)
    scan->runs.push_back(ReadRun(*scan, i, scratch));
  return scan;
}

inline std::string RenderText(const LogScan& scan, bool lastOnly = false) {
  std::string out;
  PrintTextFile(out, "log", scan, lastOnly);
  return out;
}

inline std::string RenderJson(const LogScan& scan, bool lastOnly = false) {
  std::string out;
  PrintJsonOpening(out);
  PrintJsonFile(out, "log", scan, lastOnly, true);
  PrintJsonClose(out);
  return out;
}

// A strict reader of RFC 8259 JSON over valid UTF-8; true when `text` is one whole document.
struct JsonReader {
  const std::string& text;
  size_t at = 0;
  int depth = 0;

  void Space() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t'))
      ++at;
  }
  bool Literal(const char* word) {
    std::string_view rest(text.data() + at, text.size() - at);
    if (!StartsWith(rest, word)) return false;
    at += strlen(word);
    return true;
  }
  bool Utf8() {
    unsigned char lead = (unsigned char)text[at];
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || at + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i)
      if (((unsigned char)text[at + i] & 0xC0) != 0x80) return false;
    at += length;
    return true;
  }
  bool String() {
    if (text[at] != '"') return false;
    for (++at; at < text.size();) {
      unsigned char c = (unsigned char)text[at];
      if (c == '"') return ++at, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at >= text.size()) return false;
        char e = text[at];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i)
            if (at + i >= text.size() || !isxdigit((unsigned char)text[at + i])) return false;
          at += 5;
        } else if (strchr("\"\\/bfnrt", e)) {
          ++at;
        } else {
          return false;
        }
      } else if (!Utf8()) {
        return false;
      }
    }
    return false;
  }
  bool Number() {
    size_t start = at;
    if (text[at] == '-') ++at;
    if (at >= text.size() || !isdigit((unsigned char)text[at])) return false;
    if (text[at] == '0' && at + 1 < text.size() && isdigit((unsigned char)text[at + 1]))
      return false;
    while (at < text.size() && isdigit((unsigned char)text[at])) ++at;
    if (at < text.size() && text[at] == '.') {
      ++at;
      if (at >= text.size() || !isdigit((unsigned char)text[at])) return false;
      while (at < text.size() && isdigit((unsigned char)text[at])) ++at;
    }
    return at > start;
  }
  bool Value() {
    Space();
    if (at >= text.size() || ++depth > 64) return false;
    bool ok;
    char c = text[at];
    if (c == '{' || c == '[') ok = Container(c == '{' ? '}' : ']', c == '{');
    else if (c == '"') ok = String();
    else if (c == 't') ok = Literal("true");
    else if (c == 'f') ok = Literal("false");
    else if (c == 'n') ok = Literal("null");
    else ok = Number();
    --depth;
    return ok;
  }
  bool Container(char close, bool object) {
    ++at;
    Space();
    if (at < text.size() && text[at] == close) return ++at, true;
    for (;;) {
      if (object) {
        Space();
        if (at >= text.size() || !String()) return false;
        Space();
        if (at >= text.size() || text[at++] != ':') return false;
      }
      if (!Value()) return false;
      Space();
      if (at >= text.size()) return false;
      if (text[at] == close) return ++at, true;
      if (text[at++] != ',') return false;
    }
  }
};

inline bool IsValidJson(const std::string& text) {
  JsonReader reader{text};
  if (!reader.Value()) return false;
  reader.Space();
  return reader.at == text.size();
}
