// ZK_CrashDump's checks of its input, fuzzed in-process: a million random and mutated requests
// and a million random and mutated command lines, through the very library the helper links.
// Every case draws from its own seed, so a failure names the seed that replays it alone:
// ZK_FUZZ_SEED=<seed> ctest -R HelperCheckFuzz --output-on-failure
#include <windows.h>
#include <shellapi.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "request_check.h"

namespace {
const uint64_t kRequestSeeds = 1000000;
const uint64_t kArgumentLineSeeds = 500000;
const uint64_t kMutatedLineSeeds = 500000;
// Each kind of case has its own range of seeds, so that a seed names one case of one test.
const uint64_t kRequestFirstSeed = 0;
const uint64_t kArgumentLineFirstSeed = 1ull << 32;
const uint64_t kMutatedLineFirstSeed = 2ull << 32;
const int kFailuresShown = 5;

// SplitMix64: the whole generator is one 64-bit state, started at the case's seed.
uint64_t Next(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
uint32_t Below(uint64_t& state, uint32_t bound) { return (uint32_t)(Next(state) % bound); }

// The seeds a test runs: its whole range, or only the one named by ZK_FUZZ_SEED.
std::vector<uint64_t> SeedsToRun(uint64_t first, uint64_t count) {
  char text[32];
  DWORD length = GetEnvironmentVariableA("ZK_FUZZ_SEED", text, sizeof text);
  if (length > 0 && length < sizeof text) return {strtoull(text, nullptr, 0)};
  std::vector<uint64_t> seeds(count);
  for (uint64_t i = 0; i < count; ++i) seeds[i] = first + i;
  return seeds;
}

std::string Hex(const void* bytes, size_t size) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < size; ++i) {
    snprintf(pair, sizeof pair, "%02X", ((const uint8_t*)bytes)[i]);
    text += pair;
  }
  return text;
}

// ---- Requests ----

// Little-endian fields read straight from the bytes, apart from the record's own declaration.
uint32_t Field32(const uint8_t* bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         (uint32_t)bytes[offset + 3] << 24;
}
uint64_t Field64(const uint8_t* bytes, size_t offset) {
  return Field32(bytes, offset) | (uint64_t)Field32(bytes, offset + 4) << 32;
}

const size_t kPathOffset = offsetof(DumpRequest, dumpPath);
const size_t kPathUnit = sizeof(DumpRequest::dumpPath[0]);
const size_t kPathLastUnit = kPathOffset + sizeof(DumpRequest::dumpPath) - kPathUnit;

// A valid request for `game` with random fields behind the identity, or random bytes; then a
// few mutations aimed at the fields the checks read and at their edge values.
void RandomRequest(uint64_t& random, DWORD game, uint8_t* bytes) {
  for (size_t i = 0; i < sizeof(DumpRequest); ++i) bytes[i] = (uint8_t)Next(random);
  if (Below(random, 4) != 0) {
    DumpRequest valid;
    memcpy(&valid, bytes, sizeof valid);
    memcpy(valid.magic, ZK_DUMP_REQUEST_MAGIC, 4);
    valid.version = ZK_DUMP_REQUEST_VERSION;
    valid.processId = game;
    memcpy(bytes, &valid, sizeof valid);
  }
  const uint32_t edges[] = {0u,
                            1u,
                            0xFFFFFFFFu,
                            0x7FFFFFFFu,
                            0x80000000u,
                            ZK_HEAP_RANGE_CAPACITY,
                            ZK_HEAP_RANGE_CAPACITY + 1,
                            ZK_DUMP_REQUEST_VERSION - 1,
                            ZK_DUMP_REQUEST_VERSION,
                            ZK_DUMP_REQUEST_VERSION + 1,
                            game,
                            game + 1,
                            game ^ 0x80000000u,
                            Field32((const uint8_t*)ZK_DUMP_REQUEST_MAGIC, 0)};
  for (uint32_t n = Below(random, 6); n > 0; --n) {
    // Half of the mutations land in the first 40 bytes, where the checked fields are.
    size_t at = Below(random, 2) ? Below(random, 40) : Below(random, sizeof(DumpRequest));
    switch (Below(random, 5)) {
    case 0: bytes[at] ^= (uint8_t)(1u << Below(random, 8)); break;
    case 1: bytes[at] = (uint8_t)Next(random); break;
    case 2: {
      uint32_t value = edges[Below(random, sizeof edges / sizeof edges[0])];
      size_t field = at & ~(size_t)3;
      if (field + 4 <= sizeof(DumpRequest)) memcpy(bytes + field, &value, 4);
      break;
    }
    case 3: bytes[at] = (uint8_t)(bytes[at] ^ 0x20); break; // the magic's letters in other case
    default: memset(bytes + at, 0, Below(random, (uint32_t)(sizeof(DumpRequest) - at)) + 1);
    }
  }
}

// What the helper must decide for these bytes, from the rules alone.
struct RequestVerdict {
  bool accepted;
  LONG rangesToCopy;
};

RequestVerdict ExpectedVerdict(const uint8_t* bytes, DWORD game) {
  bool accepted = memcmp(bytes, ZK_DUMP_REQUEST_MAGIC, 4) == 0 &&
                  Field32(bytes, 4) == ZK_DUMP_REQUEST_VERSION &&
                  Field32(bytes, offsetof(DumpRequest, processId)) == game;
  int32_t count = (int32_t)Field32(bytes, offsetof(DumpRequest, heapRangeCount));
  uint64_t list = Field64(bytes, offsetof(DumpRequest, heapRangeListAddress));
  LONG ranges = count <= 0 || list == 0          ? 0
                : count < ZK_HEAP_RANGE_CAPACITY ? count
                                                 : ZK_HEAP_RANGE_CAPACITY;
  return {accepted, ranges};
}

// The request sits at the very end of a readable page: a read or write past it faults.
DumpRequest* RequestAtPageEnd() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  uint8_t* pages = (uint8_t*)VirtualAlloc(nullptr, 2 * system.dwPageSize, MEM_RESERVE | MEM_COMMIT,
                                          PAGE_READWRITE);
  if (!pages) return nullptr;
  DWORD old;
  VirtualProtect(pages + system.dwPageSize, system.dwPageSize, PAGE_NOACCESS, &old);
  return (DumpRequest*)(pages + system.dwPageSize - sizeof(DumpRequest));
}

// ---- Command lines ----

// wcstoull as the helper's runtime documents it: leading blanks, a sign, "0x" in base 16, digits
// until the first that is not one; too large gives the largest value. For a negative number that
// overflows Windows' runtime gives the largest value too, where Wine's negates it: the generator
// never writes one, and `runtimesDiffer` marks one that a mutation made.
uint64_t ReferenceNumber(const std::wstring& text, int base, bool* runtimesDiffer) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  if (base == 16 && i + 1 < text.size() && text[i] == L'0' && (text[i + 1] | 0x20) == L'x') i += 2;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    wchar_t c = text[i];
    int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                : c >= L'a' && c <= L'z' ? c - L'a' + 10
                : c >= L'A' && c <= L'Z' ? c - L'A' + 10
                                         : 99;
    if (digit >= base) break;
    if (value > (UINT64_MAX - digit) / base) overflow = true;
    value = value * base + digit;
  }
  if (overflow && negative) *runtimesDiffer = true;
  if (overflow) return UINT64_MAX;
  return negative ? 0 - value : value;
}

std::wstring Digits(uint64_t value, int base, bool upper) {
  const wchar_t* digits = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  std::wstring text;
  do text.insert(text.begin(), digits[value % base]);
  while ((value /= base) != 0);
  return text;
}

// One argument: numbers of every form and size, the game's own values, or text with quotes,
// backslashes, blanks and characters beyond ASCII (none of them a digit in any script).
std::wstring RandomArgument(uint64_t& random, DWORD game, uint64_t address) {
  static const wchar_t kText[] =
      L"0123456789abcdefxXzZ -+.\\\"'\t%$&|<>^*?\u00E9\u00E7\u03A9\u6E38";
  uint64_t value = Below(random, 3) == 0 ? Next(random) : Next(random) >> Below(random, 64);
  std::wstring sign = Below(random, 6) == 0 ? L"+" : L"";
  switch (Below(random, 10)) {
  case 0: return Digits(game, 10, true);
  case 1: return (Below(random, 2) ? L"0x" : L"") + Digits(address, 16, Below(random, 2));
  case 2: return sign + std::wstring(Below(random, 3), L'0') + Digits(value, 10, true);
  case 3: return sign + (Below(random, 2) ? L"0X" : L"") + Digits(value, 16, Below(random, 2));
  case 4: // small enough not to overflow in either base
    return L"-" + (Below(random, 2) ? Digits(value % 10000000000000000ull, 10, true)
                                    : Digits(value, 16, true));
  case 5: return Digits(Next(random), 10, true) + Digits(Next(random), 10, true); // too large
  case 6: return std::wstring(Below(random, 3), L' ') + Digits(value, 16, true) + L"\t";
  case 7: return L"";
  default: {
    std::wstring text;
    for (uint32_t n = Below(random, 30); n > 0; --n)
      text += kText[Below(random, sizeof kText / sizeof kText[0] - 1)];
    return text;
  }
  }
}

// Quoted so that the system's splitting gives `argument` back: backslashes double only before a
// quote, and a quote inside is escaped.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// A program path as the plug-in writes it (quoted, any folder name) or bare, then the arguments.
std::wstring CommandLine(uint64_t& random, const std::vector<std::wstring>& arguments) {
  static const wchar_t kPathText[] = L"abcXYZ019 _-.\\:\u00E7\u00E3\u6E38\u6232";
  std::wstring path;
  for (uint32_t n = 1 + Below(random, 40); n > 0; --n)
    path += kPathText[Below(random, sizeof kPathText / sizeof kPathText[0] - 1)];
  std::wstring line;
  if (Below(random, 4) == 0) {
    for (wchar_t& c : path)
      if (c == L' ') c = L'_';
    line = path;
  } else {
    line = L"\"" + path + L"\"";
  }
  for (const std::wstring& argument : arguments)
    line += (Below(random, 4) ? L" " : L" \t") + Quoted(argument);
  if (Below(random, 4) == 0) line += L"  ";
  return line;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += (char)c;
    } else {
      char escape[12];
      snprintf(escape, sizeof escape, "\\u%04X", (unsigned)c);
      out += escape;
    }
  }
  return out;
}

// What the helper must read from a line split into `arguments` (the program first).
struct ExpectedArguments {
  bool usable;
  HelperArguments values;
  bool runtimesDiffer[3]; // per value: the runtimes disagree, so it is not compared
};

ExpectedArguments FromArguments(const std::vector<std::wstring>& arguments) {
  ExpectedArguments expected = {arguments.size() >= 3, {}, {}};
  if (!expected.usable) return expected;
  expected.values.processId = (DWORD)ReferenceNumber(arguments[1], 10, &expected.runtimesDiffer[0]);
  expected.values.requestAddress = ReferenceNumber(arguments[2], 16, &expected.runtimesDiffer[1]);
  if (arguments.size() > 3)
    expected.values.handleValue = ReferenceNumber(arguments[3], 16, &expected.runtimesDiffer[2]);
  return expected;
}

// Checks one line; returns false (after one failure message) when the helper reads it otherwise.
bool HelperReadsLineAs(uint64_t seed, const std::wstring& line, const ExpectedArguments& expected) {
  HelperArguments read;
  memset(&read, 0xCC, sizeof read);
  bool usable = ParseHelperCommandLine(line.c_str(), &read);
  const HelperArguments& want = expected.values;
  const bool* differ = expected.runtimesDiffer;
  if (usable == expected.usable && (differ[0] || read.processId == want.processId) &&
      (differ[1] || read.requestAddress == want.requestAddress) &&
      (differ[2] || read.handleValue == want.handleValue))
    return true;
  ADD_FAILURE() << "seed " << seed << ": line [" << Narrow(line) << "] read as "
                << (usable ? "usable" : "unusable") << " pid " << read.processId << " address 0x"
                << std::hex << read.requestAddress << " handle 0x" << read.handleValue
                << "; expected " << (expected.usable ? "usable" : "unusable") << " pid " << std::dec
                << want.processId << " address 0x" << std::hex << want.requestAddress
                << " handle 0x" << want.handleValue;
  return false;
}

// A line changed a few characters at a time, most of them the ones splitting cares about.
std::wstring Mutated(uint64_t& random, std::wstring line) {
  static const wchar_t kTricky[] = L"\"\\ \t0x9Ff-+\u00E9\u6E38";
  for (uint32_t n = 1 + Below(random, 4); n > 0 && !line.empty(); --n) {
    size_t at = Below(random, (uint32_t)line.size());
    wchar_t c = kTricky[Below(random, sizeof kTricky / sizeof kTricky[0] - 1)];
    switch (Below(random, 4)) {
    case 0: line.insert(line.begin() + at, c); break;
    case 1: line[at] = c; break;
    case 2: line.erase(at, 1 + Below(random, 4)); break;
    default: line.insert(at, line.substr(at, Below(random, 12)));
    }
  }
  return line;
}

// The system's own splitting of a line, for lines no generator knows the arguments of.
std::vector<std::wstring> SplitBySystem(const std::wstring& line) {
  int count = 0;
  wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> arguments;
  for (int i = 0; split && i < count; ++i) arguments.push_back(split[i]);
  if (split) LocalFree(split);
  return arguments;
}

DWORD RandomGame(uint64_t& random) {
  return Below(random, 2) ? 4 * (1 + Below(random, 20000)) : (DWORD)Next(random);
}
} // namespace

TEST(HelperCheckFuzz, MillionRequestsAreAcceptedExactlyWhenIdentityAndProcessMatch) {
  DumpRequest* request = RequestAtPageEnd();
  ASSERT_NE(request, nullptr);
  uint8_t bytes[sizeof(DumpRequest)];
  int failures = 0, accepted = 0;
  std::vector<uint64_t> seeds = SeedsToRun(kRequestFirstSeed, kRequestSeeds);
  for (uint64_t seed : seeds) {
    uint64_t random = seed;
    DWORD game = RandomGame(random);
    RandomRequest(random, game, bytes);
    RequestVerdict expected = ExpectedVerdict(bytes, game);
    memcpy(request, bytes, sizeof bytes);
    bool accepts = AcceptRequest(request, game);
    LONG ranges = HeapRangesToCopy(request);
    // Accepted: only the path's last character may have changed, to 0. Refused: nothing.
    uint8_t after[sizeof(DumpRequest)];
    memcpy(after, bytes, sizeof after);
    if (expected.accepted) memset(after + kPathLastUnit, 0, kPathUnit);
    bool right = accepts == expected.accepted && ranges == expected.rangesToCopy &&
                 memcmp(request, after, sizeof after) == 0;
    if (!right) {
      ADD_FAILURE() << "seed " << seed << ": game " << game << ", request "
                    << Hex(bytes, sizeof bytes) << "\n  " << (accepts ? "accepted" : "refused")
                    << " with " << ranges << " ranges to copy; expected "
                    << (expected.accepted ? "accepted" : "refused") << " with "
                    << expected.rangesToCopy << "; record after the check "
                    << (memcmp(request, after, sizeof after) == 0 ? "as expected" : "differs");
      if (++failures == kFailuresShown) break;
    }
    accepted += accepts;
  }
  // Both answers were met often enough to mean something.
  if (seeds.size() == kRequestSeeds) {
    EXPECT_GT(accepted, (int)kRequestSeeds / 10);
    EXPECT_LT(accepted, (int)kRequestSeeds * 9 / 10);
  }
}

TEST(HelperCheckFuzz, CommandLinesBuiltFromArgumentsGiveThoseArguments) {
  int failures = 0, usable = 0;
  std::vector<uint64_t> seeds = SeedsToRun(kArgumentLineFirstSeed, kArgumentLineSeeds);
  for (uint64_t seed : seeds) {
    uint64_t random = seed;
    DWORD game = RandomGame(random);
    uint64_t address = Next(random) >> Below(random, 24);
    std::vector<std::wstring> arguments = {L"program"};
    for (uint32_t n = Below(random, 6); n > 0; --n)
      arguments.push_back(RandomArgument(random, game, address));
    std::wstring line =
        CommandLine(random, std::vector<std::wstring>(arguments.begin() + 1, arguments.end()));
    ExpectedArguments expected = FromArguments(arguments);
    usable += expected.usable;
    if (!HelperReadsLineAs(seed, line, expected) && ++failures == kFailuresShown) break;
  }
  if (seeds.size() == kArgumentLineSeeds) {
    EXPECT_GT(usable, (int)kArgumentLineSeeds / 4);
  }
}

TEST(HelperCheckFuzz, MutatedCommandLinesAreReadFromTheSystemsSplitting) {
  int failures = 0;
  std::vector<uint64_t> seeds = SeedsToRun(kMutatedLineFirstSeed, kMutatedLineSeeds);
  for (uint64_t seed : seeds) {
    uint64_t random = seed;
    DWORD game = RandomGame(random);
    std::vector<std::wstring> arguments;
    for (uint32_t n = 2 + Below(random, 3); n > 0; --n)
      arguments.push_back(RandomArgument(random, game, Next(random)));
    std::wstring line = Mutated(random, CommandLine(random, arguments));
    // An empty line splits into the running program's own path: nothing the helper can use.
    ExpectedArguments expected = FromArguments(SplitBySystem(line));
    if (!HelperReadsLineAs(seed, line, expected) && ++failures == kFailuresShown) break;
  }
}
