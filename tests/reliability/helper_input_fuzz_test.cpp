// ZK_CrashDump fed random input from fixed seeds, as a real process against a live stand-in game:
// random requests placed in the game's memory, and random command lines. Whatever it is
// given, the helper ends on its own with one of its documented exit codes, never crashes, never
// ends the game, and writes a dump only for a request that passes its checks. The checks
// themselves meet a million inputs in-process (helper_check_fuzz_test.cpp); these few hundred
// runs prove what only a process shows. Each shard starts one game and runs the helper once per
// input (0.1 to 0.8 s a run under Wine), in shards well under two minutes that ctest runs side
// by side; the scripted dbghelp writes the dumps.
#include <windows.h>
#include <shellapi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../shared/dump_request.h"
#include "e2e.h"
#include "game_request.h"
#include "helper_game.h"

namespace {
const int kRequestShards = 6;
const int kRequestsPerShard = 50; // 300 requests in all
const int kCommandLineShards = 4;
const int kCommandLinesPerShard = 50;
const unsigned kHelperLimitMs = 30000; // far beyond a normal run; a hang is a failure
const size_t kListEntries = ZK_HEAP_RANGE_CAPACITY;

uint64_t Random64(std::mt19937& random) { return ((uint64_t)random() << 32) | random(); }

// A mix of whole ranges of the game, random addresses and the lengths the helper must refuse.
void FillRandomRangeList(std::mt19937& random, const Game& game, const DumpRequest& original) {
  std::vector<HeapRange> good(3);
  SIZE_T read = 0;
  ReadProcessMemory(game.process, (LPCVOID)(uintptr_t)original.heapRangeListAddress, good.data(),
                    good.size() * sizeof(HeapRange), &read);
  std::vector<HeapRange> list(kListEntries);
  for (HeapRange& range : list) {
    switch (random() % 5) {
    case 0: range = good[random() % good.size()]; break;
    case 1:
      range.start = Random64(random);
      range.length = ZK_HEAP_RANGE_LENGTH;
      break;
    case 2:
      range.start = random() % 0x20000;
      range.length = random();
      break;
    case 3:
      range.start = good[0].start + random() % 65536;
      range.length = random() % 3000000;
      break;
    default:
      range.start = Random64(random);
      range.length = random();
      range.reserved = random();
    }
  }
  ASSERT_TRUE(WriteGameMemory(game, original.heapRangeListAddress, list.data(),
                              list.size() * sizeof(HeapRange)));
}

// A path the helper may create: in the game folder, or a random relative name (created in the
// helper's current folder, the game folder), sometimes 260 characters with no terminator.
void RandomPath(std::mt19937& random, const std::string& folder, int index, wchar_t* path) {
  static const char kSafe[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  memset(path, 0, ZK_DUMP_PATH_SIZE * sizeof(wchar_t));
  switch (random() % 3) {
  case 0:
    _snwprintf(path, ZK_DUMP_PATH_SIZE, L"%ls\\fuzz_%d.dmp", Wide(folder).c_str(), index);
    break;
  case 1:
    for (int i = 0, length = 1 + random() % 40; i < length; ++i)
      path[i] = kSafe[random() % (sizeof kSafe - 1)];
    break;
  default:
    for (int i = 0; i < ZK_DUMP_PATH_SIZE; ++i) path[i] = kSafe[random() % (sizeof kSafe - 1)];
  }
}

uint64_t OneOf(std::mt19937& random, uint64_t real) {
  switch (random() % 3) {
  case 0: return real;
  case 1: return 0;
  default: return Random64(random);
  }
}

// A random request: raw bytes, or the right identity with random fields, or a request that
// passes the checks with random fields behind them. Returns whether it passes the checks.
bool RandomRequest(std::mt19937& random, const Game& game, const DumpRequest& original,
                   const std::string& folder, int index, DumpRequest* request) {
  for (size_t i = 0; i < sizeof *request; ++i) ((uint8_t*)request)[i] = (uint8_t)random();
  int kind = random() % 10;
  if (kind < 4) {
    // Random bytes; now and then one field right, to reach the later checks.
    if (random() % 4 == 0) memcpy(request->magic, ZK_DUMP_REQUEST_MAGIC, 4);
    if (random() % 4 == 0) request->version = ZK_DUMP_REQUEST_VERSION;
    if (random() % 4 == 0) request->processId = game.processId;
  } else {
    memcpy(request->magic, ZK_DUMP_REQUEST_MAGIC, 4);
    request->version = ZK_DUMP_REQUEST_VERSION;
    request->processId = kind < 6 ? (uint32_t)random() : game.processId;
    if (random() % 2) request->exceptionThreadId = game.faultingThreadId;
    if (random() % 2) request->dumpType = (int32_t)(random() % 4) - 1;
    if (random() % 2) request->exceptionPresent = random() % 2;
    if (random() % 2) request->heapRangeCount = (int32_t)(random() % 7200) - 100;
    request->heapRangeListAddress = OneOf(random, original.heapRangeListAddress);
    request->exceptionRecordAddress = OneOf(random, original.exceptionRecordAddress);
    request->contextAddress = OneOf(random, original.contextAddress);
    RandomPath(random, folder, index, request->dumpPath);
  }
  uint64_t identity;
  memcpy(&identity, request->magic, sizeof identity);
  return identity == ZK_DUMP_REQUEST_ID && request->processId == game.processId;
}

std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  // Wide names: random request paths are UTF-16, and their names have no ANSI spelling.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Wide(folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.insert(Utf8(found.cFileName));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// Files that appeared since `before`, removed so that the next run starts from the same folder.
std::vector<std::string> TakeNewFiles(const std::string& folder,
                                      const std::set<std::string>& before) {
  std::vector<std::string> added;
  for (const std::string& name : FilesIn(folder))
    if (!before.count(name)) {
      added.push_back(name);
      DeleteFileW(Wide(folder + "\\" + name).c_str());
    }
  return added;
}

// The scripted writer appends to its record on every call: an unchanged size means no call.
long long WriterRecordSize(const std::string& folder) {
  return FileSize(folder + "\\dbghelp_standin.log");
}

void ExpectGameAlive(const Game& game, const std::string& what) {
  EXPECT_EQ(WaitForSingleObject(game.process, 0), (DWORD)WAIT_TIMEOUT)
      << what << ": the helper ended the game";
}

// The helper's crash filter reports itself in the log; none of the runs may have needed it.
void ExpectNoHelperCrash(const std::string& folder) {
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ(CountLines(lines, "o proprio ZK_CrashDump falhou", true), 0);
  EXPECT_EQ(CountLines(lines, "tempo total de 170 s estourado", true), 0);
}

bool WholeAndReadableInGame(const Game& game, uint64_t start, uint64_t length) {
  uint64_t address = start;
  while (address < start + length) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQueryEx(game.process, (LPCVOID)(uintptr_t)address, &region, sizeof region) == 0)
      return false;
    if (region.State != MEM_COMMIT || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) ||
        !(region.Protect &
          (PAGE_READONLY | PAGE_READWRITE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE)))
      return false;
    address = (uint64_t)(uintptr_t)region.BaseAddress + region.RegionSize;
  }
  return true;
}

// Every heap range the helper offered the writer, out of random lists, was whole and readable.
void ExpectOfferedRangesReadable(const Game& game, const std::string& folder) {
  std::set<std::pair<uint64_t, uint64_t>> offered;
  for (const std::string& line : StandinRecord(folder)) {
    unsigned long long start = 0;
    unsigned long length = 0;
    if (sscanf(line.c_str(), "range 0x%llX %lu", &start, &length) == 2)
      offered.insert({start, length});
  }
  EXPECT_FALSE(offered.empty()) << "no range was ever offered";
  for (const auto& range : offered) {
    EXPECT_GE(range.first, 0x10000ull);
    EXPECT_GT(range.second, 0ull);
    EXPECT_LE(range.second, 1048576ull);
    EXPECT_TRUE(WholeAndReadableInGame(game, range.first, range.second))
        << "offered 0x" << std::hex << range.first << " " << std::dec << range.second;
  }
}

std::string Hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%llX", (unsigned long long)value);
  return text;
}
} // namespace

class RandomRequests : public testing::TestWithParam<int> {};

TEST_P(RandomRequests, EndCleanlyAndDumpOnlyWhenValid) {
  std::mt19937 random(7000 + GetParam());
  // The scripted writer pulls every heap range the helper offers, then writes a small file.
  std::string folder = MakeHelperFolder("memory 64");
  Game game = StartGame(folder, "exception=1 ranges=good,good,partial", kLongGameMs);
  ASSERT_NE(game.process, nullptr);
  DumpRequest original;
  ASSERT_TRUE(ReadGameRequest(game, &original));
  FillRandomRangeList(random, game, original);

  std::set<std::string> baseline = FilesIn(folder);
  baseline.insert("ZK_CrashLog.log");
  baseline.insert("dbghelp_standin.log");
  DWORD started = GetTickCount();
  int valid = 0, failures = 0;
  std::vector<int> exitCounts(8);
  for (int i = 0; i < kRequestsPerShard && failures < 10; ++i) {
    DumpRequest request;
    bool passes = RandomRequest(random, game, original, folder, i, &request);
    ASSERT_TRUE(WriteGameMemory(game, game.requestAddress, &request, sizeof request));
    long long recordBefore = WriterRecordSize(folder);
    DWORD code = RunWithCommandLine(
        folder, "\"" + folder + "\\ZK_CrashDump.exe\" " + GameArguments(game), kHelperLimitMs);
    std::vector<std::string> added = TakeNewFiles(folder, baseline);
    exitCounts[code < 7 ? code : 7]++;
    std::string what = "request " + std::to_string(i) + (passes ? " (valid)" : " (invalid)");
    if (passes) {
      ++valid;
      EXPECT_TRUE(code <= 2) << what << ": exit " << code;
    } else {
      EXPECT_EQ(code, 4ul) << what;
      EXPECT_EQ(WriterRecordSize(folder), recordBefore) << what << ": the dump writer was called";
      EXPECT_TRUE(added.empty()) << what << ": a file appeared: " << added[0];
    }
    ExpectGameAlive(game, what);
    if (testing::Test::HasFailure()) ++failures;
  }
  ExpectNoHelperCrash(folder);
  ExpectOfferedRangesReadable(game, folder);
  double seconds = (GetTickCount() - started) / 1000.0;
  printf("%d requests (%d valid) in %.1f s, %.3f s per helper run; exit codes 0..5:",
         kRequestsPerShard, valid, seconds, seconds / kRequestsPerShard);
  for (int c = 0; c < 6; ++c) printf(" %d", exitCounts[c]);
  printf("\n");
  EndGame(game);
  // Both kinds of input were met (about four in ten requests pass the checks).
  EXPECT_GT(valid, kRequestsPerShard / 10);
  EXPECT_GT(kRequestsPerShard - valid, kRequestsPerShard / 10);
}

INSTANTIATE_TEST_SUITE_P(HelperFuzz, RandomRequests, testing::Range(0, kRequestShards));

namespace {
// One random argument: numbers of every kind, the game's own values, text, quotes, long runs.
std::string RandomArgument(std::mt19937& random, const Game& game, HANDLE inherited) {
  static const char kText[] = "0123456789abcdefxyzABCDEFXYZ -+.\\\"'\t%$&|<>^*?";
  switch (random() % 12) {
  case 0: return std::to_string(game.processId);
  case 1: return Hex(game.requestAddress);
  case 2: return "0x" + Hex(game.requestAddress);
  case 3: return std::to_string(random());
  case 4: return Hex(Random64(random));
  case 5: return Hex((uint64_t)(uintptr_t)inherited);
  case 6: return random() % 2 ? "0" : "-1";
  case 7: return "\"\"";
  case 8: return std::string(200 + random() % 3000, "9F"[random() % 2]);
  case 9:
    return std::to_string(game.processId) + std::string(1, kText[random() % (sizeof kText - 1)]);
  default: {
    std::string text;
    for (int i = 0, length = 1 + random() % 30; i < length; ++i)
      text += kText[random() % (sizeof kText - 1)];
    return text;
  }
  }
}

// The helper's expected exit code for this command line, from the system's own splitting.
DWORD ExpectedExit(const std::string& line, const Game& game) {
  std::wstring wide(line.begin(), line.end());
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(wide.c_str(), &argc);
  DWORD expected = 5;
  if (argv && argc >= 3) {
    DWORD pid = (DWORD)wcstoull(argv[1], nullptr, 10);
    uint64_t address = wcstoull(argv[2], nullptr, 16);
    expected = pid == game.processId && address == game.requestAddress ? 0 : 4;
  }
  LocalFree(argv);
  return expected;
}

} // namespace

class RandomCommandLines : public testing::TestWithParam<int> {};

TEST_P(RandomCommandLines, EndCleanlyWithTheCodeTheirArgumentsCallFor) {
  std::mt19937 random(9000 + GetParam());
  std::string folder = MakeHelperFolder("write 64");
  Game game = StartGame(folder, "type=2", kLongGameMs);
  ASSERT_NE(game.process, nullptr);
  HANDLE inherited = InheritableGameHandle(game);
  std::string dump = DefaultDumpPath(folder);
  DWORD started = GetTickCount();
  int failures = 0, valid = 0;
  for (int i = 0; i < kCommandLinesPerShard && failures < 10; ++i) {
    std::string line = random() % 8 ? "\"" + folder + "\\ZK_CrashDump.exe\"" : "x";
    // A quarter of the lines name the game and its request first, so that what follows them
    // (a handle, garbage, more arguments) is what varies.
    if (random() % 4 == 0)
      line += " " + std::to_string(game.processId) + " " + (random() % 2 ? "" : "0x") +
              Hex(game.requestAddress);
    for (int a = 0, count = random() % 6; a < count; ++a)
      line += std::string(1 + random() % 2, ' ') + RandomArgument(random, game, inherited);
    DWORD expected = ExpectedExit(line, game);
    DWORD code = RunWithCommandLine(folder, line, kHelperLimitMs);
    std::string what = "command line " + std::to_string(i) + ": " + line.substr(0, 200);
    EXPECT_EQ(code, expected) << what;
    EXPECT_EQ(FileSize(dump) >= 0, code == 0) << what;
    if (code == 0) ++valid;
    DeleteFileA(dump.c_str());
    ExpectGameAlive(game, what);
    if (testing::Test::HasFailure()) ++failures;
  }
  ExpectNoHelperCrash(folder);
  double seconds = (GetTickCount() - started) / 1000.0;
  printf("%d command lines (%d valid) in %.1f s\n", kCommandLinesPerShard, valid, seconds);
  CloseHandle(inherited);
  EndGame(game);
  EXPECT_GT(valid, 0);
}

INSTANTIATE_TEST_SUITE_P(HelperFuzz, RandomCommandLines, testing::Range(0, kCommandLineShards));
