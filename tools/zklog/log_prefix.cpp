// The prefix of every log line: "hh:mm:ss.mmm [tN] " from the plug-in, "hh:mm:ss.mmm
// [ZK_CrashDump] " from the helper. A line without it is either a message box text going on, or
// bytes that cannot be read; a cut line joined to the next is found again at the next prefix.
#include "zklog.h"
#include "log_line.h"

static_assert(kMaxLineBytes > (size_t)kPluginLineSize && kMaxLineBytes > (size_t)kHelperLineSize,
              "a whole line of either writer is kept");

namespace {
const size_t kTimeLength = 12;      // "hh:mm:ss.mmm"
const size_t kMaxThreadDigits = 10; // thread ids are 32-bit

// The latest time read, by ParseTime: nine lines in ten carry the same time as the line before
// (a report's lines are written within a millisecond), and a compare of its text is cheaper than
// reading it again.
char latestTimeText[kTimeLength];
long long latestTimeMs = -1; // -1: none read yet

unsigned DigitAt(std::string_view text, size_t at) {
  return (unsigned)(unsigned char)text[at] - '0';
}

// Every line's time is read: the nine digits are checked at once, without a branch each.
bool ParseTime(std::string_view text, long long& ms) {
  if (text.size() < kTimeLength) return false;
  if (latestTimeMs >= 0 && memcmp(text.data(), latestTimeText, kTimeLength) == 0) {
    ms = latestTimeMs;
    return true;
  }
  if (text[2] != ':' || text[5] != ':' || text[8] != '.') return false;
  unsigned h1 = DigitAt(text, 0), h2 = DigitAt(text, 1), m1 = DigitAt(text, 3),
           m2 = DigitAt(text, 4);
  unsigned s1 = DigitAt(text, 6), s2 = DigitAt(text, 7), f1 = DigitAt(text, 9),
           f2 = DigitAt(text, 10), f3 = DigitAt(text, 11);
  if ((h1 > 9) | (h2 > 9) | (m1 > 9) | (m2 > 9) | (s1 > 9) | (s2 > 9) | (f1 > 9) | (f2 > 9) |
      (f3 > 9))
    return false;
  unsigned hour = h1 * 10 + h2, minute = m1 * 10 + m2, second = s1 * 10 + s2;
  // A leap second shows as :60 on Windows.
  if (hour > 23 || minute > 59 || second > 60) return false;
  ms = ((hour * 60LL + minute) * 60 + second) * 1000 + (f1 * 100 + f2 * 10 + f3);
  memcpy(latestTimeText, text.data(), kTimeLength);
  latestTimeMs = ms;
  return true;
}
} // namespace

bool ParseLogLine(std::string_view raw, LogLine& line) {
  static const char kHelperTag[] = ZK_HELPER_TAG "] ";
  const size_t kHelperTagLength = sizeof kHelperTag - 1;
  if (raw.size() < kTimeLength + 2 || !ParseTime(raw, line.ms) || raw[kTimeLength] != ' ' ||
      raw[kTimeLength + 1] != '[')
    return false;
  size_t at = kTimeLength + 2;
  if (raw.size() - at >= kHelperTagLength &&
      memcmp(raw.data() + at, kHelperTag, kHelperTagLength) == 0) {
    line.thread = kHelperThread;
    at += kHelperTagLength;
  } else {
    // "t", one to ten digits, "] ": every line passes here, so the digits are read in place.
    if (at >= raw.size() || raw[at] != 't') return false;
    ++at;
    size_t digits = 0;
    uint64_t thread = 0;
    for (; at < raw.size() && raw[at] >= '0' && raw[at] <= '9'; ++at, ++digits) {
      if (digits == kMaxThreadDigits) return false;
      thread = thread * 10 + (uint64_t)(raw[at] - '0');
    }
    if (digits == 0 || raw.size() - at < 2 || raw[at] != ']' || raw[at + 1] != ' ') return false;
    at += 2;
    line.thread = thread;
  }
  line.time = raw.substr(0, kTimeLength);
  line.text = raw.substr(at);
  return true;
}

size_t FindJoinedLine(std::string_view raw) {
  LogLine probe;
  // The thread tag "[t" or "[ZK_CrashDump] " sits 13 bytes into a prefix.
  static_assert(kJoinedTagFrom == kTimeLength + 2, "the line's own tag is passed by");
  for (size_t tag = raw.find('[', kJoinedTagFrom); tag != std::string_view::npos;
       tag = raw.find('[', tag + 1)) {
    if (tag + 1 >= raw.size() || (raw[tag + 1] != 't' && raw[tag + 1] != 'Z')) continue;
    if (ParseLogLine(raw.substr(tag - 13), probe)) return tag - 13;
  }
  return std::string_view::npos;
}

size_t FindLogPrefix(std::string_view raw, size_t from) {
  LogLine probe;
  // A prefix has ':' at offsets 2 and 5 and '[' at 13: look only where the first ':' could be.
  for (size_t colon = raw.find(':', from + 2); colon != std::string_view::npos;
       colon = raw.find(':', colon + 1)) {
    if (colon < 2) continue;
    size_t start = colon - 2;
    if (start > from && ParseLogLine(raw.substr(start), probe)) return start;
  }
  return std::string_view::npos;
}
