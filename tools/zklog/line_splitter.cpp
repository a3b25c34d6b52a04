// Turns a file's bytes into log lines: streaming, in chunks of any size, LF or CR LF, any bytes.
// Called by the file reader (file_reader.cpp) and by the tests; every line goes to the run router.
// A line longer than the plug-in ever writes is cut, and the cut is counted, so a file without
// line breaks costs no more memory than one line; a record joined to its tail is found again by
// its prefix. Where a chunk's lines stop may be found beforehand, by the reader's thread.
#include <string.h>

#include "zklog.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZKLOG_SSE2 1
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#endif

namespace {
// Bytes kept of an over-long line's tail while looking for the next record's prefix: more than
// the longest prefix, "hh:mm:ss.mmm [t" with ten digits and "] ", which the cap may cut.
const size_t kPrefixTail = 32;
// No writer of the log makes a longer line: a record found after this many bytes of something
// else follows damage (a power cut leaves whatever the disk held), and the games writing then
// ended there.
const size_t kLongestRecord = 2048;

#if ZKLOG_SSE2
unsigned LowestBit(unsigned mask) { // of a mask that is not zero
#if defined(_MSC_VER)
  unsigned long index;
  _BitScanForward(&index, mask);
  return (unsigned)index;
#else
  return (unsigned)__builtin_ctz(mask);
#endif
}
#endif

// `tagSeen`: false when the line holds no '[' at kJoinedTagFrom or later, so no second record.
void HandleRawLine(LogScan& scan, std::string_view raw, bool tooLong, bool tagSeen = true) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (tooLong) ++scan.problems.longLines;
  LogLine line;
  bool parsed = ParseLogLine(raw, line); // `line` is `raw` parsed while `raw` stays as it is
  if (!parsed) {
    if (RouteContinuation(scan, raw) || raw.empty()) return;
    ++scan.problems.unreadableLines;
    size_t at = FindLogPrefix(raw, 0);
    if (at == std::string_view::npos) return;
    raw = raw.substr(at);
    tagSeen = true;
  }
  // A record cut short (a write lost at a power cut or a full disk) runs into the next one.
  for (size_t joined; tagSeen && (joined = FindJoinedLine(raw)) != std::string_view::npos;
       raw = raw.substr(joined)) {
    ++scan.problems.unreadableLines;
    parsed = false;
  }
  if (parsed || ParseLogLine(raw, line)) RouteLine(scan, line);
}

// The line end ('\n') at or after `data`, or null; `tagSeen` tells whether a '[' lies before it at
// kJoinedTagFrom or later. One pass finds both, 32 bytes a step where the processor has SSE2
// (every x86-64 one): every line needs both, and two searches of it cost a sixth of the reading.
const char* FindLineEnd(const char* data, const char* end, bool& tagSeen) {
  const char* at = data;
  tagSeen = false;
#if ZKLOG_SSE2
  const __m128i newline = _mm_set1_epi8('\n'), tag = _mm_set1_epi8('[');
  unsigned tagsBefore = 0;
  for (; end - at >= 32; at += 32) { // a bit per byte, 32 at a time
    __m128i low = _mm_loadu_si128((const __m128i*)at);
    __m128i high = _mm_loadu_si128((const __m128i*)(at + 16));
    unsigned ends = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(low, newline)) |
                    (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(high, newline)) << 16;
    unsigned tags = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(low, tag)) |
                    (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(high, tag)) << 16;
    if (at == data) tags &= ~0u << kJoinedTagFrom; // the line's own tag
    if (ends != 0) {
      tagSeen = (tagsBefore | (tags & ((ends & (0u - ends)) - 1))) != 0;
      return at + LowestBit(ends);
    }
    tagsBefore |= tags;
  }
  tagSeen = tagsBefore != 0;
#endif
  for (; at < end; ++at) {
    if (*at == '\n') return at;
    if (*at == '[' && (size_t)(at - data) >= kJoinedTagFrom) tagSeen = true;
  }
  return nullptr;
}

// Where a record starts in an over-long line's kept tail: at its start, or at a later prefix.
size_t FirstPrefix(std::string_view text) {
  LogLine probe;
  return ParseLogLine(text, probe) ? 0 : FindLogPrefix(text, 0);
}

// The line buffer is full. The bytes before the next record prefix in it are one line (a record
// cut short, or junk joined to the next record); without a prefix in it, its head is the line,
// cut, and of the rest only the last bytes are kept, where a prefix cut by the cap may start.
void SpillLongPending(LogScan& scan) {
  std::string& pending = scan.pending;
  size_t at = scan.pendingTooLong ? FirstPrefix(pending) : FindLogPrefix(pending, 0);
  if (at != std::string_view::npos) {
    if (!scan.pendingTooLong) HandleRawLine(scan, std::string_view(pending).substr(0, at), false);
    if (scan.pendingTooLong || at >= kLongestRecord) EndOpenRuns(scan);
    pending.erase(0, at);
    scan.pendingTooLong = false;
    return;
  }
  if (!scan.pendingTooLong) HandleRawLine(scan, pending, true);
  scan.pendingTooLong = true;
  pending.erase(0, pending.size() - kPrefixTail);
}

void AppendPending(LogScan& scan, const char* data, size_t size) {
  while (size > 0) {
    if (scan.pending.size() >= kMaxLineBytes) SpillLongPending(scan);
    size_t room = kMaxLineBytes - scan.pending.size();
    size_t take = size < room ? size : room;
    scan.pending.append(data, take);
    data += take;
    size -= take;
  }
}

void EndPendingLine(LogScan& scan) {
  std::string_view line = scan.pending;
  if (scan.pendingTooLong) {
    // The head was given as a cut line already; what is left counts only from a record prefix.
    size_t at = FirstPrefix(line);
    line = at == std::string_view::npos ? std::string_view() : line.substr(at);
    if (!line.empty()) EndOpenRuns(scan);
  }
  if (!line.empty()) HandleRawLine(scan, line, false);
  scan.pending.clear();
  scan.pendingTooLong = false;
}
} // namespace

namespace {
// Where the line that starts at `data` stops: its '\n' or the NUL before it (`nul`, the first
// NUL at or after some earlier point, is looked for again only once passed).
LineStop StopOf(const char* begin, const char* data, const char* end, const char*& nul,
                bool& nulSearched) {
  if (!nulSearched || (nul && nul < data)) {
    nul = (const char*)memchr(data, '\0', (size_t)(end - data));
    nulSearched = true;
  }
  LineStop found;
  found.start = (uint32_t)(data - begin);
  const char* stop = FindLineEnd(data, end, found.tagSeen);
  found.atNul = nul && (!stop || nul < stop);
  if (found.atNul) stop = nul;
  found.stop = stop ? (uint32_t)(stop - begin) : kNoLineStop;
  return found;
}

// The stop found beforehand for the line at `start`, if any: `next` walks the list in order.
const LineStop* KnownStop(const std::vector<LineStop>* stops, size_t& next, uint32_t start) {
  if (!stops) return nullptr;
  while (next < stops->size() && (*stops)[next].start < start) ++next;
  return next < stops->size() && (*stops)[next].start == start ? &(*stops)[next] : nullptr;
}
} // namespace

void FindLineStops(const char* data, size_t size, bool startsInNulRun,
                   std::vector<LineStop>& stops) {
  stops.clear();
  if (size >= kNoLineStop) return; // offsets of 32 bits
  const char *begin = data, *end = data + size, *nul = nullptr;
  bool nulSearched = false, inNulRun = startsInNulRun;
  while (data < end && stops.size() < kMaxLineStops) {
    if (inNulRun) {
      while (data < end && *data == '\0') ++data;
      if (data == end) return;
      inNulRun = false;
    }
    stops.push_back(StopOf(begin, data, end, nul, nulSearched));
    const LineStop& found = stops.back();
    if (found.stop == kNoLineStop) return;
    inNulRun = found.atNul;
    data = begin + found.stop + 1;
  }
}

void FeedBytes(LogScan& scan, const char* data, size_t size, const std::vector<LineStop>* stops) {
  // Stops are offsets of 32 bits: larger chunks are fed in parts, their lines looked for as fed.
  const size_t kLargestChunk = 1u << 30;
  if (size > kLargestChunk) stops = nullptr;
  for (; size > kLargestChunk; data += kLargestChunk, size -= kLargestChunk)
    FeedBytes(scan, data, kLargestChunk);
  const char *begin = data, *end = data + size;
  const char* nul = nullptr;
  bool nulSearched = false;
  size_t nextStop = 0;
  while (data < end) {
    if (scan.inNulRun) {
      while (data < end && *data == '\0') ++data;
      if (data == end) return;
      scan.inNulRun = false;
    }
    const LineStop* known = KnownStop(stops, nextStop, (uint32_t)(data - begin));
    LineStop found = known ? *known : StopOf(begin, data, end, nul, nulSearched);
    if (found.stop == kNoLineStop) {
      AppendPending(scan, data, (size_t)(end - data));
      return;
    }
    const char* stop = begin + found.stop;
    size_t take = (size_t)(stop - data);
    if (scan.pending.empty() && !scan.pendingTooLong && take <= kMaxLineBytes) {
      // The usual case: the whole line lies in this chunk and needs no copy.
      if (take > 0 || !found.atNul)
        HandleRawLine(scan, std::string_view(data, take), false, found.tagSeen);
    } else {
      AppendPending(scan, data, take);
      EndPendingLine(scan);
    }
    if (found.atNul) {
      // Zeros where lines should be: the machine stopped (a power cut, a hard reset) and every
      // game that was writing ended with it; the lines after them are later games'.
      scan.inNulRun = true;
      EndOpenRuns(scan);
    }
    data = stop + 1;
  }
}

void EndScan(LogScan& scan) {
  if (!scan.pending.empty() || scan.pendingTooLong) {
    // The plug-in ends every line with CR LF: a file that does not was cut while being written.
    scan.problems.lastLineCut = true;
    EndPendingLine(scan);
  }
  RouteHeldHelperResults(scan);
  PackThawedRuns(scan, true);
  for (StoredRun& stored : scan.runs) {
    if (!stored.live) continue;
    if (stored.live->bytes == 0) stored.live->bytes = FinishRun(*stored.live);
    PackRun(scan, stored);
  }
  scan.open.clear();
}
