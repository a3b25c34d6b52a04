// The local time of day of every log line, to the millisecond, without a process-wide lock.
// Called by LogLine on any thread, inside exception handlers too: no heap, no lock, no wait.
// GetLocalTime would do, but under Wine it takes a process-wide lock on every call. The local
// offset is read by a thread of ours that wakes regularly (KeepLogClockFresh), so that a line of
// the game's threads only reads the cached word; a line that finds it stale reads it itself.
#include "core/core_internal.h"

namespace {
const ULONGLONG kTicksPerMillisecond = 10000; // FILETIME counts 100 ns ticks
const ULONGLONG kTicksPerSecond = 10000000;
const ULONGLONG kMillisecondsPerMinute = 60000;
const ULONGLONG kMillisecondsPerDay = 86400000;
// The offset changes when the time zone rule does (summer time starts or ends, on a minute
// boundary) or when the user picks another zone: it is read again when the minute turns and
// at least once a second.
const ULONGLONG kRefreshAfterMilliseconds = 1000;

// The cache is one 64-bit word, so that a thread never sees half of another's refresh: the
// moment of the refresh in milliseconds since 1601 in the upper bits, the offset in seconds
// (plus kOffsetZero) in the lower kOffsetBits. 2^45 ms reach the year 2716.
const int kOffsetBits = 19;
const LONG64 kOffsetZero = 1 << (kOffsetBits - 1); // offsets of up to +-72 hours
const ULONGLONG kOffsetMask = (1ull << kOffsetBits) - 1;

// A keeper wakes this long after each boundary of its period, so that its reading is the first
// of a new minute (a timer may wake a little early or late; a line in between reads it itself).
const ULONGLONG kKeeperAfterBoundaryMilliseconds = 2;

// The offset the log's lines use; 0 until the first line. Written by the keeper (see
// KeepLogClockFresh) and by a logging thread that finds it stale.
volatile LONG64 cachedLocalOffset = 0;
// The precise clock once start-up has looked it up; until then the tick clock.
LogClock systemClock = nullptr;

ULONGLONG CurrentUtcTicks() {
  FILETIME now;
  if (systemClock != nullptr) systemClock(&now);
  else GetSystemTimeAsFileTime(&now);
  return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// Local time minus UTC, in seconds, as the system applies it right now (GetLocalTime's own bias).
LONG CurrentLocalOffsetSeconds(ULONGLONG utcTicks) {
  FILETIME utc, local;
  utc.dwLowDateTime = (DWORD)utcTicks;
  utc.dwHighDateTime = (DWORD)(utcTicks >> 32);
  if (!FileTimeToLocalFileTime(&utc, &local)) return 0;
  ULONGLONG localTicks = ((ULONGLONG)local.dwHighDateTime << 32) | local.dwLowDateTime;
  return (LONG)((LONGLONG)(localTicks - utcTicks) / (LONGLONG)kTicksPerSecond);
}

bool CacheFits(LONG64 packed, ULONGLONG nowMilliseconds) {
  if (packed == 0) return false;
  ULONGLONG refreshed = (ULONGLONG)packed >> kOffsetBits;
  return nowMilliseconds >= refreshed && nowMilliseconds - refreshed < kRefreshAfterMilliseconds &&
         nowMilliseconds / kMillisecondsPerMinute == refreshed / kMillisecondsPerMinute;
}
} // namespace

LONG64 RefreshLocalOffset(ULONGLONG utcTicks, volatile LONG64* cache,
                          LocalOffsetReader readOffset) {
  ULONGLONG utcMilliseconds = utcTicks / kTicksPerMillisecond;
  LONG64 offset = readOffset(utcTicks);
  LONG64 packed = (LONG64)((utcMilliseconds << kOffsetBits) |
                           ((ULONGLONG)(offset + kOffsetZero) & kOffsetMask));
  *cache = packed; // an aligned 64-bit store: other threads see the old word or this one
  return packed;
}

void LocalTimeOfDayAt(ULONGLONG utcTicks, volatile LONG64* cache, LocalOffsetReader readOffset,
                      SYSTEMTIME* now) {
  ULONGLONG utcMilliseconds = utcTicks / kTicksPerMillisecond;
  LONG64 packed = *cache;
  if (!CacheFits(packed, utcMilliseconds)) packed = RefreshLocalOffset(utcTicks, cache, readOffset);
  LONG64 offsetSeconds = (LONG64)((ULONGLONG)packed & kOffsetMask) - kOffsetZero;
  ULONGLONG local = utcMilliseconds + (ULONGLONG)(offsetSeconds * 1000);
  ULONGLONG ofDay = local % kMillisecondsPerDay;
  now->wHour = (WORD)(ofDay / 3600000);
  now->wMinute = (WORD)(ofDay / 60000 % 60);
  now->wSecond = (WORD)(ofDay / 1000 % 60);
  now->wMilliseconds = (WORD)(ofDay % 1000);
}

DWORD MillisecondsToKeeperWake(ULONGLONG utcMilliseconds, DWORD periodMilliseconds) {
  ULONGLONG sincePeriod = periodMilliseconds ? utcMilliseconds % periodMilliseconds : 0;
  return (DWORD)(periodMilliseconds - sincePeriod + kKeeperAfterBoundaryMilliseconds);
}

void InitLocalClock() { systemClock = FindLogClock(); }

void LocalTimeOfDay(SYSTEMTIME* now) {
  LocalTimeOfDayAt(CurrentUtcTicks(), &cachedLocalOffset, CurrentLocalOffsetSeconds, now);
}

DWORD KeepLogClockFresh(DWORD periodMilliseconds) {
  ULONGLONG utcTicks = CurrentUtcTicks();
  RefreshLocalOffset(utcTicks, &cachedLocalOffset, CurrentLocalOffsetSeconds);
  return MillisecondsToKeeperWake(utcTicks / kTicksPerMillisecond, periodMilliseconds);
}
