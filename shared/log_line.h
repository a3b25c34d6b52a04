// The layout of one line of ZK_CrashLog.log, written by the plug-in and ZK_CrashDump alike and
// read back by zklog: "hh:mm:ss.mmm [tag] text" and CR LF, the tag being "t" and the thread id
// for the plug-in, "ZK_CrashDump" for the helper. Stack only: both write lines while a game ends.
#pragma once

#define ZK_HELPER_TAG "ZK_CrashDump"

// Longest line of each writer with its CR LF; zklog keeps longer ones than either.
const int kPluginLineSize = 2048;
const int kHelperLineSize = 1024;
// The text of a line of `lineSize` bytes ends before this index: CR LF follow it.
constexpr int LastTextIndex(int lineSize) { return lineSize - 3; }

inline char* PutLineDigits(char* out, unsigned long value, int digits) {
  for (int i = digits - 1; i >= 0; --i, value /= 10) out[i] = (char)('0' + value % 10);
  return out + digits;
}

// "hh:mm:ss.mmm [tag] " at `line`, with "t" and `thread` as the tag when `tag` is null; by hand,
// since the C runtime's formatter costs more than the rest of a line's work together. Returns
// its length, at most 12 + 2 + 15 + 2 bytes.
inline int PutLinePrefix(char* line, unsigned hour, unsigned minute, unsigned second,
                         unsigned millisecond, const char* tag, unsigned long thread) {
  char* out = PutLineDigits(line, hour, 2);
  *out++ = ':';
  out = PutLineDigits(out, minute, 2);
  *out++ = ':';
  out = PutLineDigits(out, second, 2);
  *out++ = '.';
  out = PutLineDigits(out, millisecond, 3);
  *out++ = ' ';
  *out++ = '[';
  if (tag != nullptr) {
    while (*tag) *out++ = *tag++;
  } else {
    *out++ = 't';
    int digits = 1;
    for (unsigned long rest = thread / 10; rest > 0; rest /= 10) ++digits;
    out = PutLineDigits(out, thread, digits);
  }
  *out++ = ']';
  *out++ = ' ';
  return (int)(out - line);
}

// Ends the record of `length` bytes with CR LF; returns the record's whole length.
inline int EndLine(char* line, int length) {
  line[length] = '\r';
  line[length + 1] = '\n';
  return length + 2;
}
