// The log's clock: the line prefix shows what GetLocalTime shows, and its cached local offset is
// read again when the minute turns (summer time begins or ends on a minute boundary) and at
// least once a second (the user picks another zone), never on every line.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/core_internal.h"
#include "unit_log.h"

namespace {
long MillisecondOfDay(const SYSTEMTIME& t) {
  return ((t.wHour * 60L + t.wMinute) * 60L + t.wSecond) * 1000L + t.wMilliseconds;
}

// GetLocalTime before and after bracket the clock's reading; false across midnight, where the
// bracket cannot be compared.
bool Bracketed(const SYSTEMTIME& before, long reading, const SYSTEMTIME& after) {
  long from = MillisecondOfDay(before), to = MillisecondOfDay(after);
  if (to < from) return true;
  return from <= reading && reading <= to;
}

ULONGLONG UtcTicks(WORD hour, WORD minute, WORD second, WORD millisecond) {
  SYSTEMTIME t = {2026, 3, 0, 29, hour, minute, second, millisecond};
  FILETIME file;
  SystemTimeToFileTime(&t, &file);
  return ((ULONGLONG)file.dwHighDateTime << 32) | file.dwLowDateTime;
}

// What the system's own conversion makes of a UTC moment with a given offset.
std::string Expected(ULONGLONG utcTicks, LONG offsetSeconds) {
  ULONGLONG local = utcTicks + (ULONGLONG)((LONGLONG)offsetSeconds * 10000000);
  FILETIME file = {(DWORD)local, (DWORD)(local >> 32)};
  SYSTEMTIME t;
  FileTimeToSystemTime(&file, &t);
  char text[16];
  wsprintfA(text, "%02d:%02d:%02d.%03d", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

// A stand-in for the system's bias: the offset the test sets, and how often it was asked.
LONG fakeOffset = 0;
int offsetReads = 0;
LONG ReadFakeOffset(ULONGLONG) {
  ++offsetReads;
  return fakeOffset;
}

std::string Shown(ULONGLONG utcTicks, volatile LONG64* cache,
                  LocalOffsetReader readOffset = ReadFakeOffset) {
  SYSTEMTIME t = {};
  LocalTimeOfDayAt(utcTicks, cache, readOffset, &t);
  char text[16];
  wsprintfA(text, "%02d:%02d:%02d.%03d", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

// Reads the log's clock between two GetLocalTime calls for `milliseconds`, sleeping `pauseMs`
// after every `pauseEvery` readings; each reading must lie between the two. Returns the count,
// stopping at the first reading outside.
int ReadingsBetweenGetLocalTimes(DWORD milliseconds, int pauseEvery, DWORD pauseMs = 1) {
  DWORD start = GetTickCount();
  int readings = 0;
  while (GetTickCount() - start < milliseconds) {
    SYSTEMTIME before, clock = {}, after;
    GetLocalTime(&before);
    LocalTimeOfDay(&clock);
    GetLocalTime(&after);
    if (!Bracketed(before, MillisecondOfDay(clock), after)) {
      ADD_FAILURE() << MillisecondOfDay(before) << " <= " << MillisecondOfDay(clock)
                    << " <= " << MillisecondOfDay(after);
      break;
    }
    ++readings;
    if (readings % pauseEvery == 0) Sleep(pauseMs);
  }
  return readings;
}
} // namespace

// Long enough to pass the one-second refresh more than once, short enough for any test run.
TEST(LocalClock, EqualsGetLocalTimeAcrossItsRefreshes) {
  EXPECT_GT(ReadingsBetweenGetLocalTimes(2500, 64), 1000);
}

TEST(LocalClock, LinePrefixIsTheLocalTimeOfTheLine) {
  OpenTestLog();
  TakeLogBytes();
  for (int i = 0; i < 200; ++i) {
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    LogLine("linha %d", i);
    GetLocalTime(&after);
    std::string record = TakeLogBytes();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(record, m,
                                 std::regex("(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d) "
                                            "\\[t\\d+\\] linha \\d+\r\n")))
        << record;
    long shown =
        ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
    ASSERT_TRUE(Bracketed(before, shown, after)) << record;
    if (i % 20 == 0) Sleep(60); // spread the lines over more than one refresh
  }
}

// Summer time begins at 01:00 UTC: the system's offset goes from +1 h to +2 h on the minute
// boundary. The first line of the new minute reads the new offset, though the cache is younger
// than a second.
TEST(LocalClock, OffsetIsReadAgainWhenTheMinuteTurns) {
  volatile LONG64 cache = 0;
  fakeOffset = 3600;
  offsetReads = 0;
  ULONGLONG beforeChange = UtcTicks(0, 59, 59, 600);
  EXPECT_EQ(Shown(beforeChange, &cache), "01:59:59.600");
  EXPECT_EQ(Shown(beforeChange + 3990000, &cache), "01:59:59.999");
  EXPECT_EQ(offsetReads, 1);
  fakeOffset = 7200;
  ULONGLONG atChange = UtcTicks(1, 0, 0, 0);
  EXPECT_EQ(Shown(atChange, &cache), Expected(atChange, 7200));
  EXPECT_EQ(Shown(atChange, &cache), "03:00:00.000");
  EXPECT_EQ(offsetReads, 2);
}

// The zone changes in the middle of a minute: the new offset shows within a second, and until
// then the cache answers without asking the system.
TEST(LocalClock, OffsetIsReadAgainAfterASecond) {
  volatile LONG64 cache = 0;
  fakeOffset = -3 * 3600;
  offsetReads = 0;
  ULONGLONG first = UtcTicks(14, 20, 10, 0);
  EXPECT_EQ(Shown(first, &cache), "11:20:10.000");
  fakeOffset = 5 * 3600 + 45 * 60; // a zone of whole minutes, not hours
  for (int ms = 1; ms < 1000; ms += 37)
    EXPECT_EQ(Shown(first + ms * 10000ull, &cache), Expected(first + ms * 10000ull, -3 * 3600));
  EXPECT_EQ(offsetReads, 1);
  ULONGLONG second = first + 1000 * 10000ull;
  EXPECT_EQ(Shown(second, &cache), "20:05:11.000");
  EXPECT_EQ(offsetReads, 2);
}

// A clock set back within the same minute refreshes too, and offsets that carry the time across
// midnight either way wrap to the right day time.
TEST(LocalClock, ClockSetBackAndMidnightWrap) {
  volatile LONG64 cache = 0;
  offsetReads = 0;
  fakeOffset = 0;
  EXPECT_EQ(Shown(UtcTicks(8, 0, 30, 0), &cache), "08:00:30.000");
  EXPECT_EQ(Shown(UtcTicks(8, 0, 29, 500), &cache), "08:00:29.500");
  EXPECT_EQ(offsetReads, 2);

  struct Case {
    ULONGLONG utc;
    LONG offset;
    const char* shown;
  } cases[] = {
      {UtcTicks(0, 30, 0, 1), -3 * 3600, "21:30:00.001"},
      {UtcTicks(23, 59, 59, 999), 3600, "00:59:59.999"},
      {UtcTicks(12, 0, 0, 0), 14 * 3600, "02:00:00.000"},
      {UtcTicks(12, 0, 0, 0), -12 * 3600, "00:00:00.000"},
  };
  for (const Case& c : cases) {
    volatile LONG64 fresh = 0;
    fakeOffset = c.offset;
    EXPECT_EQ(Shown(c.utc, &fresh), c.shown);
    EXPECT_EQ(Shown(c.utc, &fresh), Expected(c.utc, c.offset));
  }
}

namespace {
// Which thread asked the stand-in for the offset last, and how often the test's own thread did.
DWORD lastReader = 0;
int readsOnTestThread = 0;
DWORD testThread = 0;
LONG ReadFakeOffsetNotingThread(ULONGLONG utcTicks) {
  lastReader = GetCurrentThreadId();
  if (lastReader == testThread) ++readsOnTestThread;
  return ReadFakeOffset(utcTicks);
}

// A keeper's reading made on a thread of its own, as the focus watch makes it.
struct KeeperReading {
  ULONGLONG utcTicks;
  volatile LONG64* cache;
};
DWORD WINAPI KeeperRefresh(LPVOID parameter) {
  KeeperReading* reading = (KeeperReading*)parameter;
  RefreshLocalOffset(reading->utcTicks, reading->cache, ReadFakeOffsetNotingThread);
  return 0;
}

void RefreshOnAnotherThread(ULONGLONG utcTicks, volatile LONG64* cache) {
  KeeperReading reading = {utcTicks, cache};
  HANDLE thread = CreateThread(nullptr, 0, KeeperRefresh, &reading, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

std::string ShownNotingThread(ULONGLONG utcTicks, volatile LONG64* cache) {
  return Shown(utcTicks, cache, ReadFakeOffsetNotingThread);
}
} // namespace

// Lines written on a thread whose clock another thread refreshes read the cached offset and never
// the system's: the keeper's readings, a quarter second apart, carry them past any one second.
TEST(LocalClock, LinesUseTheOffsetAnotherThreadRead) {
  volatile LONG64 cache = 0;
  testThread = GetCurrentThreadId();
  readsOnTestThread = 0;
  fakeOffset = 2 * 3600;
  ULONGLONG start = UtcTicks(9, 15, 0, 2);
  ULONGLONG quarter = 250 * 10000ull;
  for (int keeperWake = 0; keeperWake < 12; ++keeperWake) {
    ULONGLONG wake = start + keeperWake * quarter;
    RefreshOnAnotherThread(wake, &cache);
    EXPECT_NE(lastReader, testThread);
    // Between the keeper's readings the system's offset changes; the lines show the keeper's.
    LONG keeperOffset = fakeOffset;
    fakeOffset = keeperOffset + 60;
    for (int ms = 0; ms < 250; ms += 50)
      EXPECT_EQ(ShownNotingThread(wake + ms * 10000ull, &cache),
                Expected(wake + ms * 10000ull, keeperOffset));
  }
  EXPECT_EQ(readsOnTestThread, 0);
}

// When the keeper falls behind (a second without its reading, or a minute turned since), the line
// reads the offset itself, as before there was a keeper.
TEST(LocalClock, StaleCacheIsStillReadByTheLine) {
  struct Case {
    ULONGLONG keeperRead;
    ULONGLONG line;
  } cases[] = {
      {UtcTicks(9, 15, 10, 2), UtcTicks(9, 15, 11, 2)},  // a second without a reading
      {UtcTicks(9, 15, 59, 752), UtcTicks(9, 16, 0, 1)}, // the minute turned before the keeper woke
      {UtcTicks(23, 59, 59, 900), UtcTicks(0, 0, 0, 0) + 86400 * 10000000ull}, // and the day
  };
  testThread = GetCurrentThreadId();
  for (const Case& c : cases) {
    volatile LONG64 cache = 0;
    readsOnTestThread = 0;
    fakeOffset = 3600;
    RefreshOnAnotherThread(c.keeperRead, &cache);
    fakeOffset = 7200; // summer time began meanwhile
    EXPECT_EQ(ShownNotingThread(c.line, &cache), Expected(c.line, 7200));
    EXPECT_EQ(readsOnTestThread, 1);
    EXPECT_EQ(ShownNotingThread(c.line + 10000, &cache), Expected(c.line + 10000, 7200));
    EXPECT_EQ(readsOnTestThread, 1);
  }
}

// The keeper wakes just after each multiple of its period, so that the first reading of a new
// second and of a new minute is its own.
TEST(LocalClock, KeeperWakesJustAfterEachBoundary) {
  struct Case {
    ULONGLONG utc;
    DWORD period;
    ULONGLONG wakesAt;
  } cases[] = {
      {UtcTicks(9, 15, 59, 752), 250, UtcTicks(9, 16, 0, 2)},
      {UtcTicks(9, 15, 59, 999), 250, UtcTicks(9, 16, 0, 2)},
      {UtcTicks(9, 16, 0, 0), 250, UtcTicks(9, 16, 0, 252)},
      {UtcTicks(9, 16, 0, 2), 250, UtcTicks(9, 16, 0, 252)},
      {UtcTicks(9, 16, 0, 130), 250, UtcTicks(9, 16, 0, 252)},
      {UtcTicks(9, 16, 0, 130), 1000, UtcTicks(9, 16, 1, 2)},
      {UtcTicks(23, 59, 59, 800), 500, UtcTicks(0, 0, 0, 2) + 86400 * 10000000ull},
  };
  for (const Case& c : cases) {
    DWORD wait = MillisecondsToKeeperWake(c.utc / 10000, c.period);
    EXPECT_EQ(c.utc + wait * 10000ull, c.wakesAt) << Expected(c.utc, 0) << " + " << wait;
  }
}

namespace {
volatile LONG keeperStop = 0;
DWORD WINAPI RealKeeper(LPVOID) {
  while (!keeperStop) Sleep(KeepLogClockFresh(250));
  return 0;
}
} // namespace

// With the log's own keeper running on another thread, the line prefix still shows what
// GetLocalTime shows, across more than two seconds.
TEST(LocalClock, EqualsGetLocalTimeWhileAnotherThreadKeepsIt) {
  keeperStop = 0;
  HANDLE keeper = CreateThread(nullptr, 0, RealKeeper, nullptr, 0, nullptr);
  ASSERT_NE(keeper, nullptr);
  int readings = ReadingsBetweenGetLocalTimes(2500, 1, 3);
  InterlockedExchange(&keeperStop, 1);
  EXPECT_EQ(WaitForSingleObject(keeper, 10000), WAIT_OBJECT_0);
  CloseHandle(keeper);
  EXPECT_GT(readings, 100);
}
