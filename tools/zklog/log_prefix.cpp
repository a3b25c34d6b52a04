// The prefix of every log line: "hh:mm:ss.mmm [tN] " from the plug-in, "hh:mm:ss.mmm
// [ZK_CrashDump] " from the helper. A line without it is either a message box text going on, or
// bytes that cannot be read; a cut line joined to the next is found again at the next prefix.
#include "zklog.h"
#include "log_line.h"

static_assert(kMaxLineBytes > (size_t)kPluginLineSize && kMaxLineBytes > (size_t)kHelperLineSize,
              "a whole line of either writer is kept");

namespace {
const size_t kTimeLength = 12;  // "hh:mm:ss.mmm"
const size_t kMaxThreadDigits = 10;  // thread ids are 32-bit

bool TwoDigits(std::string_view text, size_t at, int limit, int& value) {
  char high = text[at], low = text[at + 1];
  if (high < '0' || high > '9' || low < '0' || low > '9') return false;
  value = (high - '0') * 10 + (low - '0');
  return value <= limit;
}

bool ParseTime(std::string_view text, long long& ms) {
  int hour, minute, second;
  if (text.size() < kTimeLength || text[2] != ':' || text[5] != ':' || text[8] != '.') return false;
  // A leap second shows as :60 on Windows.
  if (!TwoDigits(text, 0, 23, hour) || !TwoDigits(text, 3, 59, minute) || !TwoDigits(text, 6, 60, second))
    return false;
  int millis = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    millis = millis * 10 + (text[i] - '0');
  }
  ms = ((hour * 60LL + minute) * 60 + second) * 1000 + millis;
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
  if (raw.size() - at >= kHelperTagLength && memcmp(raw.data() + at, kHelperTag, kHelperTagLength) == 0) {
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
  for (size_t tag = raw.find('[', kTimeLength + 2); tag != std::string_view::npos; tag = raw.find('[', tag + 1)) {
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
