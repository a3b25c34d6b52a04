// MSVC C++ throws through the first-chance handler, raised by the hand-built records of
// zk_cppfixture.dll: the first entry of a throw site, repeat lines, the per-type sampling after
// 200 throws, the full type table, the full origin table and its 25-line cap, the wil limit,
// _com_error and what() lines, and records that cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exceptions/exceptions_internal.h"
#include "fixture_support.h"
#include "gpu/gpu.h"
#include "unit_log.h"

namespace {
const DWORD kCppCode = 0xE06D7363;
PVOID lastExceptionAddress = nullptr;
ULONG_PTR lastThrowParameters[4] = {};

// Registered after the first-chance handler: lets the program go on after each throw, as a
// catch block would.
LONG CALLBACK ResumeAfterThrow(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != kCppCode) return EXCEPTION_CONTINUE_SEARCH;
  lastExceptionAddress = pointers->ExceptionRecord->ExceptionAddress;
  for (int i = 0; i < 4; ++i)
    lastThrowParameters[i] = pointers->ExceptionRecord->ExceptionInformation[i];
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Every throw of the tests comes through here, so that all of them share one caller and the
// throw site alone tells their origins apart.
__attribute__((noinline)) void ThrowAt(const Fixture& fixture, int type, void* object, int site,
                                       int parameters = 4, DWORD flags = 0) {
  fixture.Throw(type, object, site, parameters, flags);
  static volatile int afterThrow;
  afterThrow = afterThrow + 1; // keeps the call from becoming a jump
}

Fixture Arm() {
  OpenTestLog();
  InitOriginTableLock();
  WatchModuleUnloads(); // as start-up does: repeats then read known image regions unprobed
  AddVectoredExceptionHandler(1, FirstChanceHandler);
  AddVectoredExceptionHandler(0, ResumeAfterThrow);
  return LoadFixture();
}

const char kFirstSuffix[] =
    " (primeira vez desta origem; a pilha so' sai nesta vez. Formato: quem lancou <- quem chamou)";
const char kRuntimeNames[] = ".?AVruntime_error@std@@, .?AVexception@std@@";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Module names compared without case: Wine and Windows spell system modules differently.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         _strnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int count = 0;
  for (const std::string& line : lines) count += StartsWith(line, prefix);
  return count;
}

// The origin text of the first entry's "  origem: " line.
std::string OriginOf(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (StartsWith(line, "  origem: ")) {
      std::string text = line.substr(10);
      return text.substr(0, text.size() - (sizeof kFirstSuffix - 1));
    }
  return "";
}

std::string Headline(LONG n) {
  return "EXCECAO 0xE06D7363 em " + AddressText((uintptr_t)lastExceptionAddress) +
         " (n=" + std::to_string(n) + ")";
}

std::string RepeatLine(LONG n, const std::string& names, const std::string& origin, LONG u) {
  return Headline(n) + " C++ " + names + " | origem " + origin + " (registro " + std::to_string(u) +
         " desta origem; depois de 200 do mesmo tipo so' 1 em cada 32 e' registrada)";
}

std::string FullLine(LONG n, const std::string& names, const std::string& origin) {
  return Headline(n) + " C++ " + names + " | origem " + origin +
         " (tabela de origens cheia: sem pilha)";
}
} // namespace

TEST(CppException, FirstThrowOfASiteWritesNamesOriginWhatAndFrames) {
  Fixture fixture = Arm();
  ThrowAt(fixture, kFixtureRuntimeError, fixture.StdException("arquivo nao encontrado"), 0);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], Headline(1));
  EXPECT_EQ(lines[1], std::string("  C++ lancou: ") + kRuntimeNames);
  std::string origin = OriginOf(lines);
  EXPECT_EQ(lines[2], "  origem: " + origin + kFirstSuffix);
  EXPECT_EQ(lines[3], "  what(): \"arquivo nao encontrado\"");
  // The thrower is the fixture's call site, the caller this test; the frames ahead of the
  // thrower are the runtime's raise machinery and are listed too.
  size_t arrow = origin.find(" <- ");
  ASSERT_NE(arrow, std::string::npos) << origin;
  std::string thrower = origin.substr(0, arrow);
  EXPECT_TRUE(StartsWith(thrower, "zk_cppfixture.dll+0x")) << origin;
  EXPECT_TRUE(StartsWith(origin.substr(arrow + 4), "cpp_exception_tests.exe+0x")) << origin;
  int throwerFrame = -1;
  for (size_t i = 4; i < lines.size(); ++i) {
    char number[8];
    snprintf(number, sizeof number, "%02d", (int)(i - 4));
    ASSERT_TRUE(StartsWith(lines[i], std::string("    #") + number + " ")) << lines[i];
    // A frame line may go on with the nearest export after the module form: " (name+0x10)".
    if (throwerFrame < 0 &&
        (lines[i].substr(8) == thrower || StartsWith(lines[i].substr(8), thrower + " (")))
      throwerFrame = (int)(i - 4);
  }
  ASSERT_GE(throwerFrame, 0);
  for (int i = 0; i < throwerFrame; ++i) {
    std::string module = lines[4 + i].substr(8);
    // Windows spells it KERNELBASE.dll, Wine kernelbase.dll.
    EXPECT_TRUE(StartsWithNoCase(module, "kernelbase") || StartsWithNoCase(module, "ntdll"))
        << module;
  }
}

TEST(CppException, RepeatsOfASiteWriteUpToTenThenPowersOfTwo) {
  Fixture fixture = Arm();
  void* object = fixture.StdException("repetido");
  std::vector<LONG> written;
  for (int i = 0; i < 150; ++i) ThrowAt(fixture, kFixtureRuntimeError, object, 5);
  std::vector<std::string> lines = TakeLogLines();
  std::string origin = OriginOf(lines);
  ASSERT_FALSE(origin.empty());
  std::vector<std::string> repeats;
  for (const std::string& line : lines)
    if (StartsWith(line, "EXCECAO ") && line.find(" (registro ") != std::string::npos)
      repeats.push_back(line);
  std::vector<std::string> expected;
  for (LONG u : {2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 32, 64, 128})
    expected.push_back(RepeatLine(u, kRuntimeNames, origin, u));
  EXPECT_EQ(repeats, expected);
  EXPECT_EQ(Count(lines, "EXCECAO "), 1 + 13);
}

TEST(CppException, PastTwoHundredThrowsATypeIsLookedAtEvery32nd) {
  Fixture fixture = Arm();
  void* object = fixture.StdException("muitos");
  for (int i = 0; i < 200; ++i) ThrowAt(fixture, kFixtureRuntimeError, object, 0);
  TakeLogLines();
  // A new site of the same type: throws 201 to 223 leave no trace, the 224th is looked at.
  for (int i = 201; i <= 223; ++i) ThrowAt(fixture, kFixtureRuntimeError, object, 1);
  EXPECT_TRUE(TakeLogLines().empty());
  ThrowAt(fixture, kFixtureRuntimeError, object, 1);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], Headline(224));
  EXPECT_EQ(Count(lines, "  origem: "), 1);
}

TEST(CppException, TypesThatFindTheTableFullShareOneCountFrom202) {
  Fixture fixture = Arm();
  for (int t = 0; t < 32; ++t) ThrowAt(fixture, kFixtureFirstNumbered + t, nullptr, 0);
  EXPECT_EQ(Count(TakeLogLines(), "  C++ lancou: "), 32);
  for (int t = 32; t < 54; ++t) ThrowAt(fixture, kFixtureFirstNumbered + t, nullptr, 0);
  EXPECT_TRUE(TakeLogLines().empty()) << "the 1st to 22nd throws of unlisted types";
  ThrowAt(fixture, kFixtureFirstNumbered + 54, nullptr, 0);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], Headline(55));
  EXPECT_EQ(lines[1], "  C++ lancou: .?AVFixtureError54@zk@@");
}

TEST(CppException, FullOriginTableWritesOneLineEachUpTo25) {
  Fixture fixture = Arm();
  const int kType = kFixtureFirstNumbered;
  for (int site = 0; site < 48; ++site) ThrowAt(fixture, kType, nullptr, site);
  EXPECT_EQ(Count(TakeLogLines(), "  origem: "), 48);

  ThrowAt(fixture, kType, nullptr, 48);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 1u);
  size_t from = lines[0].find(" | origem ") + 10;
  std::string origin = lines[0].substr(from, lines[0].find(" (tabela") - from);
  EXPECT_EQ(lines[0], FullLine(49, ".?AVFixtureError00@zk@@", origin));
  EXPECT_TRUE(StartsWith(origin, "zk_cppfixture.dll+0x")) << origin;

  // 30 more new origins: 24 more lines, then silence. Known origins still repeat.
  for (int site = 49; site < 64; ++site) ThrowAt(fixture, kType, nullptr, site);
  for (int site = 0; site < 15; ++site) ThrowAt(fixture, kType + 1, nullptr, site);
  lines = TakeLogLines();
  EXPECT_EQ(lines.size(), 24u);
  EXPECT_EQ(Count(lines, "EXCECAO "), 24);
  ThrowAt(fixture, kType, nullptr, 0);
  lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(registro 2 desta origem;"), std::string::npos) << lines[0];
}

TEST(CppException, NinthWilOriginCountsAsAFullTable) {
  Fixture fixture = Arm();
  for (int site = 0; site < 8; ++site) ThrowAt(fixture, kFixtureWilError, nullptr, site);
  EXPECT_EQ(Count(TakeLogLines(), "  origem: "), 8);
  ThrowAt(fixture, kFixtureWilError, nullptr, 8);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" C++ .?AVResultException@wil@@, .?AVexception@std@@ | origem "),
            std::string::npos);
  EXPECT_NE(lines[0].find("(tabela de origens cheia: sem pilha)"), std::string::npos);
  // The table itself still has room for other types.
  ThrowAt(fixture, kFixtureRuntimeError, fixture.StdException("outro"), 8);
  EXPECT_EQ(Count(TakeLogLines(), "  origem: "), 1);
}

TEST(CppException, ComErrorHresultIsNamedOrReportedUnreadable) {
  Fixture fixture = Arm();
  ThrowAt(fixture, kFixtureComError, fixture.ComError((HRESULT)0x887A0005), 0);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "  C++ lancou: .?AV_com_error@@");
  EXPECT_EQ(lines[3], std::string("  _com_error HRESULT 0x887A0005 (") +
                          ResultName((HRESULT)0x887A0005) + ")");

  // An object whose first qword is no module's vftable, and no object at all.
  uint64_t* loose = (uint64_t*)AllocateBlock(0x1000);
  loose[0] = (uintptr_t)loose;
  loose[1] = 0x887A0006;
  ThrowAt(fixture, kFixtureComError, loose, 1);
  ThrowAt(fixture, kFixtureComError, nullptr, 2);
  lines = TakeLogLines();
  EXPECT_EQ(
      Count(lines, "  _com_error: objeto ilegivel ou sem vftable de modulo - HRESULT nao lido"), 2);
  EXPECT_EQ(Count(lines, "  _com_error HRESULT"), 0);
}

TEST(CppException, UnreadableMessageOrRecordsLeaveLinesOut) {
  Fixture fixture = Arm();
  // A std exception whose message pointer leads nowhere: no what() line.
  uint64_t* object = (uint64_t*)AllocateBlock(0x1000);
  object[0] = (uintptr_t)fixture.Vtable();
  object[1] = FreedAddress();
  ThrowAt(fixture, kFixtureRuntimeError, object, 0);
  std::vector<std::string> lines = TakeLogLines();
  EXPECT_EQ(Count(lines, "  C++ lancou: "), 1);
  EXPECT_EQ(Count(lines, "  what(): "), 0);

  // Records that cannot be read give no names; the entry is still counted and written.
  ThrowAt(fixture, kFixtureNoArray, nullptr, 1);
  ThrowAt(fixture, kFixtureTooManyTypes, nullptr, 2);
  lines = TakeLogLines();
  EXPECT_EQ(Count(lines, "  C++ lancou: "), 0);
  EXPECT_EQ(Count(lines, "  origem: "), 2);
  EXPECT_EQ(lines[0], Headline(2));
}

TEST(CppException, ThreeParametersMeanNoTypeAndNoNames) {
  Fixture fixture = Arm();
  for (int i = 0; i < 2; ++i)
    ThrowAt(fixture, kFixtureRuntimeError, fixture.StdException("sem tipo"), 3, 3);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], Headline(1));
  EXPECT_TRUE(StartsWith(lines[1], "  origem: zk_cppfixture.dll+0x")) << lines[1];
  EXPECT_EQ(Count(lines, "  C++ lancou: "), 0);
  EXPECT_EQ(Count(lines, "  what(): "), 0);
  EXPECT_EQ(lines.back(), RepeatLine(2, "?", OriginOf(lines), 2));
}

TEST(CppException, NonContinuableThrowSaysSo) {
  Fixture fixture = Arm();
  ThrowAt(fixture, kFixtureRuntimeError, fixture.StdException("fim"), 0, 4,
          EXCEPTION_NONCONTINUABLE);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], Headline(1) + " NAO-CONTINUAVEL");
}

namespace {
// Throws from `depth` more frames of this program, always from the same call places, so that
// throws of different sites share every frame from ThrowAt's on.
__attribute__((noinline)) void ThrowFromDepth(const Fixture& fixture, int type, int site,
                                              int depth) {
  if (depth > 0) {
    ThrowFromDepth(fixture, type, site, depth - 1);
    static volatile int afterCall;
    afterCall = afterCall + 1; // keeps the recursion a call
    return;
  }
  ThrowAt(fixture, type, nullptr, site);
}

__attribute__((noinline)) int SequenceSite(int i, int repeats) { return i <= repeats ? 10 : 11; }

// `repeats` + 1 throws of site 10, then one of site 11, all from one call place.
__attribute__((noinline)) void ThrowSequence(const Fixture& fixture, int type, int depth,
                                             int repeats) {
  static volatile int afterCall;
  for (int i = 0; i <= repeats + 1; ++i) {
    ThrowFromDepth(fixture, type, SequenceSite(i, repeats), depth);
    afterCall = afterCall + 1; // no call of the loop becomes a jump
  }
}

std::vector<std::string> FrameLines(const std::vector<std::string>& lines) {
  std::vector<std::string> frames;
  for (const std::string& line : lines)
    if (StartsWith(line, "    #")) frames.push_back(line);
  return frames;
}
} // namespace

// A repeat walks only as far as its origin and caller; the first sighting of a new origin,
// even after hundreds of such repeats, still walks on and writes every frame: to the end of the
// thread's stack, or 40 frames from a deep one.
TEST(CppException, FirstSightingAfterManyRepeatsWritesEveryFrame) {
  Fixture fixture = Arm();
  struct Case {
    int depth, type;
  } cases[] = {{0, kFixtureFirstNumbered + 20}, {45, kFixtureFirstNumbered + 21}};
  for (const Case& c : cases) {
    ThrowSequence(fixture, c.type, c.depth, 189);
    std::vector<std::string> lines = TakeLogLines();
    size_t repeatsFrom = 0, laterFrom = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(" (registro ") != std::string::npos && repeatsFrom == 0) repeatsFrom = i;
      if (StartsWith(lines[i], "EXCECAO ")) laterFrom = i;
    }
    ASSERT_GT(repeatsFrom, 0u);
    std::vector<std::string> first(lines.begin(), lines.begin() + repeatsFrom);
    std::vector<std::string> repeats(lines.begin() + repeatsFrom, lines.begin() + laterFrom);
    std::vector<std::string> later(lines.begin() + laterFrom, lines.end());
    std::string origin = OriginOf(first);
    std::vector<std::string> expected;
    for (LONG u : {2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 32, 64, 128})
      expected.push_back(" C++ .?AVFixtureError" + std::to_string(c.type - kFixtureFirstNumbered) +
                         "@zk@@ | origem " + origin + " (registro " + std::to_string(u) + " ");
    ASSERT_EQ(repeats.size(), expected.size()) << "depth " << c.depth;
    for (size_t i = 0; i < repeats.size(); ++i)
      EXPECT_NE(repeats[i].find(expected[i]), std::string::npos) << repeats[i];

    ASSERT_EQ(Count(later, "  origem: "), 1) << "depth " << c.depth;
    std::vector<std::string> firstFrames = FrameLines(first), laterFrames = FrameLines(later);
    ASSERT_EQ(laterFrames.size(), firstFrames.size()) << "depth " << c.depth;
    // Frames #00 and #01 are the raise and the fixture's call site; from #02 on the stacks are one.
    for (size_t i = 2; i < laterFrames.size(); ++i) EXPECT_EQ(laterFrames[i], firstFrames[i]);
    if (c.depth == 45) {
      EXPECT_EQ(laterFrames.size(), 40u);
    } else {
      ASSERT_GT(laterFrames.size(), 4u);
      // The walk reached the thread's start, in the system's modules (either case of name).
      std::string last = laterFrames.back().substr(8);
      for (char& ch : last) ch = (char)tolower((unsigned char)ch);
      EXPECT_TRUE(StartsWith(last, "ntdll") || StartsWith(last, "kernel32")) << last;
    }
  }
}

namespace {
// A throw through a C runtime's _CxxThrowException, from fixture call site `site`.
__attribute__((noinline)) void ThrowThroughAt(const Fixture& fixture, const char* runtime, int type,
                                              void* object, int site) {
  fixture.ThrowThrough(runtime, type, object, site);
  static volatile int afterThrow;
  afterThrow = afterThrow + 1;
}

// The stand-in runtime from the test program's folder (not a runtime of the system's own).
HMODULE LoadRuntimeStandIn(const char* name) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  folder = folder.substr(0, folder.rfind('\\') + 1);
  HMODULE module = LoadLibraryA((folder + name).c_str());
  if (!module) return nullptr;
  // Its _CxxThrowException must be its own code, not a system runtime's taking its place.
  HMODULE owner = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      (LPCSTR)(void*)GetProcAddress(module, "_CxxThrowException"), &owner);
  return owner == module ? module : nullptr;
}

std::vector<std::string> FrameTexts(const std::vector<std::string>& lines) {
  std::vector<std::string> frames;
  for (const std::string& line : lines)
    if (StartsWith(line, "    #")) frames.push_back(line.substr(8));
  return frames;
}

class ThrowThroughRuntime : public testing::TestWithParam<const char*> {};

// Code linked against VCRUNTIME140, msvcrt or an older msvcr1xx raises through that runtime's
// _CxxThrowException: its frame lies between the system's raise and the code that threw.
TEST_P(ThrowThroughRuntime, OriginIsTheCodeThatThrewNotTheRuntime) {
  Fixture fixture = Arm();
  const char* runtime = GetParam();
  ASSERT_NE(LoadRuntimeStandIn(runtime), nullptr) << runtime;
  int type = kFixtureFirstNumbered + 50 + (runtime[0] == 'm'); // a type of its own per runtime
  std::string names = ".?AVFixtureError" + std::to_string(50 + (runtime[0] == 'm')) + "@zk@@";
  std::vector<std::string> origins;
  for (int site = 0; site < 2; ++site) {
    ThrowThroughAt(fixture, runtime, type, nullptr, site);
    std::vector<std::string> lines = TakeLogLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "  C++ lancou: " + names);
    std::string origin = OriginOf(lines);
    size_t arrow = origin.find(" <- ");
    ASSERT_NE(arrow, std::string::npos) << origin;
    EXPECT_TRUE(StartsWith(origin, "zk_cppfixture.dll+0x")) << origin;
    EXPECT_TRUE(StartsWith(origin.substr(arrow + 4), "cpp_exception_tests.exe+0x")) << origin;
    // The runtime's frame was there, ahead of the thrower, and was passed over.
    std::vector<std::string> frames = FrameTexts(lines);
    size_t runtimeFrame = frames.size(), thrower = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
      if (runtimeFrame == frames.size() &&
          StartsWithNoCase(frames[i], std::string(runtime) + "+0x"))
        runtimeFrame = i;
      if (thrower == frames.size() && (frames[i] == origin.substr(0, arrow) ||
                                       StartsWith(frames[i], origin.substr(0, arrow) + " (")))
        thrower = i;
    }
    EXPECT_LT(runtimeFrame, thrower);
    EXPECT_LT(thrower, frames.size());
    origins.push_back(origin);
  }
  // Two throw sites are two origins, not one merged in the runtime.
  EXPECT_NE(origins[0], origins[1]);
}

INSTANTIATE_TEST_SUITE_P(StandIns, ThrowThroughRuntime,
                         testing::Values("VCRUNTIME140.dll", "msvcr120.dll"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

// Decorated type names begin with "." and are at least two characters: a thrown int is ".H".
struct TypeNameCase {
  int type;
  const char* shown; // null: the names are not known
};
void PrintTo(const TypeNameCase& c, std::ostream* out) { *out << c.type; }

class TypeNameRule : public testing::TestWithParam<TypeNameCase> {};

TEST_P(TypeNameRule, NamesBeginWithADotAndHaveTwoCharactersAtLeast) {
  Fixture fixture = Arm();
  static int thrown = 7;
  for (int i = 0; i < 2; ++i) ThrowAt(fixture, GetParam().type, &thrown, 6);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_GE(lines.size(), 3u);
  if (GetParam().shown) {
    EXPECT_EQ(lines[1], std::string("  C++ lancou: ") + GetParam().shown);
  } else {
    EXPECT_EQ(Count(lines, "  C++ lancou: "), 0);
  }
  std::string shown = GetParam().shown ? GetParam().shown : "?";
  EXPECT_EQ(lines.back(), RepeatLine(2, shown, OriginOf(lines), 2));
}

const TypeNameCase kTypeNameCases[] = {
    {kFixtureInt, ".H"}, {kFixtureDotOnly, nullptr}, {kFixtureNoDot, nullptr}};
const char* const kTypeNameLabels[] = {"Int", "DotOnly", "NoDot"};

INSTANTIATE_TEST_SUITE_P(Names, TypeNameRule, testing::ValuesIn(kTypeNameCases),
                         [](const testing::TestParamInfo<TypeNameCase>& info) {
                           return std::string(kTypeNameLabels[info.index]);
                         });

// A copy of the fixture DLL under `name` (the file in `copy`), loaded beside the original, so that
// it can be unloaded while the original stays. Null when it could not be made.
HMODULE LoadFixtureCopy(const Fixture& fixture, const char* name, char* copy) {
  char folder[MAX_PATH];
  GetModuleFileNameA(fixture.module, folder, MAX_PATH);
  snprintf(copy, MAX_PATH, "%s", folder);
  strcpy(strrchr(copy, '\\') + 1, name);
  return CopyFileA(folder, copy, FALSE) ? LoadLibraryA(copy) : nullptr;
}

// Unloads `module` and maps its whole range again, unreadable (a module loaded at the same
// address is the same case on Windows). Returns the new mapping, at the module's address when
// the range was free again.
void* UnloadAndMapUnreadable(HMODULE module) {
  MEMORY_BASIC_INFORMATION image;
  size_t imageSize = 0;
  for (uintptr_t at = (uintptr_t)module;; at += image.RegionSize) {
    if (VirtualQuery((LPCVOID)at, &image, sizeof image) == 0 || image.AllocationBase != module)
      break;
    imageSize += image.RegionSize;
  }
  if (!FreeLibrary(module)) return nullptr;
  return VirtualAlloc(module, imageSize, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
}
} // namespace

// A repeat reads the records and unwind data from image regions an earlier throw probed, without
// probing them again, only while no module has been unloaded since. Here a module is unloaded and
// the range it occupied is mapped again, unreadable, before a throw whose records point there: the
// records must be probed afresh and found unreadable (no names), not read through the old answer
// (a fault inside the report). A module loaded at the same address is the same case on Windows.
__attribute__((noinline)) void RaiseWithRecords(const ULONG_PTR* parameters) {
  RaiseException(kCppCode, 0, 4, parameters);
  static volatile int afterRaise;
  afterRaise = afterRaise + 1;
}

TEST(CppException, RecordsOfAnUnloadedModuleAreProbedAgain) {
  Fixture fixture = Arm();
  char copy[MAX_PATH];
  HMODULE module = LoadFixtureCopy(fixture, "zk_cppfixture_unloaded.dll", copy);
  ASSERT_NE(module, nullptr);
  FixtureThrowFn throwFromCopy = (FixtureThrowFn)(void*)GetProcAddress(module, "FixtureThrow");
  ASSERT_NE(throwFromCopy, nullptr);
  const int kType = kFixtureFirstNumbered + 60;
  for (int i = 0; i < 2; ++i) throwFromCopy(kType, nullptr, 9, 4, 0);
  ULONG_PTR parameters[4];
  memcpy(parameters, lastThrowParameters, sizeof parameters);
  // The second throw reads the records from the regions the first one probed.
  std::vector<std::string> lines = TakeLogLines();
  EXPECT_EQ(Count(lines, "  C++ lancou: .?AVFixtureError60@zk@@"), 2);
  EXPECT_EQ(Count(lines, "EXCECAO "), 2);

  void* remapped = UnloadAndMapUnreadable(module);
  ASSERT_EQ(remapped, (void*)module) << "the range of the unloaded module is free again";

  RaiseWithRecords(parameters);
  lines = TakeLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], Headline(3));
  EXPECT_TRUE(StartsWith(lines[1], "  origem: cpp_exception_tests.exe+0x")) << lines[1];
  EXPECT_EQ(Count(lines, "  C++ lancou: "), 0);
  EXPECT_EQ(Count(lines, "EXCECAO "), 1);
  VirtualFree(remapped, 0, MEM_RELEASE);
  DeleteFileA(copy);
}

// A repeat's function-table lookups are answered from earlier ones of the same module-unload
// generation. After an unload, with the module's range mapped again unreadable (a module loaded
// at the same address is the same case on Windows), the same code address must be looked up
// afresh and found in no module, not answered with the unloaded image's entry.
TEST(CppException, FunctionEntriesOfAnUnloadedModuleAreLookedUpAgain) {
  Fixture fixture = Arm();
  char copy[MAX_PATH];
  HMODULE module = LoadFixtureCopy(fixture, "zk_cppfixture_entries.dll", copy);
  ASSERT_NE(module, nullptr);
  DWORD64 code = (DWORD64)(uintptr_t)GetProcAddress(module, "FixtureThrow");
  ASSERT_NE(code, 0u);
  DWORD64 base = 0, rememberedBase = 0;
  PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(code, &base, nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(LookupFunctionEntryRemembered(code, &rememberedBase), entry);
  EXPECT_EQ(LookupFunctionEntryRemembered(code, &rememberedBase), entry) << "now remembered";
  EXPECT_EQ(rememberedBase, base);

  void* remapped = UnloadAndMapUnreadable(module);
  ASSERT_EQ(remapped, (void*)module) << "the range of the unloaded module is free again";
  EXPECT_EQ(LookupFunctionEntryRemembered(code, &rememberedBase), nullptr);
  VirtualFree(remapped, 0, MEM_RELEASE);
  DeleteFileA(copy);
}

// Type names are kept per thrown type only when every byte was read from a module image. Records
// in private memory (here built by hand, as a script engine's raise could) may change between two
// throws of the same records: the names are read again each time.
TEST(CppException, TypeNamesInPrivateMemoryAreReadEachTime) {
  Arm();
  BYTE* records = (BYTE*)VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(records, nullptr);
  *(DWORD*)(records + 0x100 + 12) = 0x200; // throw info: catchable type array
  *(DWORD*)(records + 0x200) = 1;          // one catchable type
  *(DWORD*)(records + 0x204) = 0x300;
  *(DWORD*)(records + 0x300 + 4) = 0x400; // its type descriptor; the name 16 bytes in
  strcpy((char*)records + 0x410, ".?AVPrivateA@zk@@");
  ULONG_PTR parameters[4] = {0x19930520, 0, (ULONG_PTR)(records + 0x100), (ULONG_PTR)records};
  for (volatile int i = 0; i < 2; i = i + 1) RaiseWithRecords(parameters); // one call site
  std::vector<std::string> lines = TakeLogLines();
  EXPECT_EQ(Count(lines, "  C++ lancou: .?AVPrivateA@zk@@"), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" C++ .?AVPrivateA@zk@@ | origem "), std::string::npos)
      << "the repeat line: " << lines.back();

  records[0x410 + 11] = 'B';
  RaiseWithRecords(parameters);
  lines = TakeLogLines();
  EXPECT_EQ(Count(lines, "  C++ lancou: .?AVPrivateB@zk@@"), 1);
  for (const std::string& line : lines) EXPECT_EQ(line.find("PrivateA"), std::string::npos) << line;
  VirtualFree(records, 0, MEM_RELEASE);
}
