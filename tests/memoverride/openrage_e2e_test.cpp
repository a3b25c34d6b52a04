// The host with the plug-in loads a stand-in OpenRAGE.asi from a sub-folder after start-up (the
// way a later-loaded module meets the load notification) and asks it what memory it sees.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <sstream>

#include "e2e.h"

namespace {
const size_t kHeapLine =
    3; // start-up's first heap line: after the banner, session and settings file
// The same amount in two units: 2^36 bytes are 2^26 KB, or the 65536 MB named in the log lines.
const unsigned long long k64GiB = 1ull << 36;
const unsigned long long k64GiBInKb = 1ull << 26;
const char kLoading[] = "OpenRAGE.asi carregando: troca da RAM informada para heap 3840 MB";
const char kStatusPatched[] = "IAT OpenRAGE: GlobalMemoryStatusEx trocado";
const char kInstalledPatched[] = "IAT OpenRAGE: GetPhysicallyInstalledSystemMemory trocado";

// Values stay text until Number reads them. Indexing a key that is absent adds an empty string, so
// comparing it with "real" or "1" fails instead of crashing.
typedef std::map<std::string, std::string> Sight;

// Every "<verb>: key=value ..." line of the host's output for `verb`, in order.
std::vector<Sight> Sights(const std::string& output, const std::string& verb) {
  std::vector<Sight> sights;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // The verb must open the line and be followed by its status, so "openrage-ask" does not pick
    // up "openrage-host-ask" lines, and messages of another form are passed over.
    if (line.rfind(verb + ": status=", 0) != 0) continue;
    Sight sight;
    // Skips the verb with its colon and space: for "openrage-ask" that is 14 characters, so the
    // first word is the status pair.
    std::istringstream words(line.substr(verb.size() + 2));
    std::string word;
    // Extraction splits on white space, so a carriage return left at the end of the line does not
    // end up in the last value.
    while (words >> word) {
      size_t equals = word.find('=');
      // Splits at the first equals sign; a key that occurs twice keeps its last value.
      if (equals != std::string::npos) sight[word.substr(0, equals)] = word.substr(equals + 1);
    }
    sights.push_back(sight);
  }
  return sights;
}

unsigned long long Number(const Sight& sight, const char* key) {
  auto found = sight.find(key);
  // A missing key gives the largest 64-bit value, which cannot be mistaken for a printed 0.
  return found == sight.end() ? ~0ull : strtoull(found->second.c_str(), nullptr, 10);
}

// With 32768 megabytes and the head "OpenRAGE pediu a RAM: total " this gives "OpenRAGE pediu a
// RAM: total 32768 MB -> informado 65536 MB".
std::string MegabyteLine(const char* head, unsigned long long megabytes) {
  return std::string(head) + std::to_string(megabytes) + " MB -> informado 65536 MB";
}

// A game folder with the stand-in `standin` copied to mods\`as`.
std::string GameWithStandIn(const std::string& standin, const std::string& as) {
  std::string folder = MakeGameFolder();
  // Has to exist before the copy below, which writes into it.
  CreateDirectoryA((folder + "\\mods").c_str(), nullptr);
  CopyBuildFile(folder, standin, "mods\\" + as);
  return folder;
}

// The quotes keep a path with spaces together as one argument, and the closing space lets the
// caller append the next verb directly.
std::string LoadVerb(const std::string& folder, const std::string& name) {
  return "load \"" + folder + "\\mods\\" + name + "\" ";
}

// The figures the host itself gets; the override needs them below 64 GiB to show.
struct Truth {
  // `total` is in bytes and `kilobytes` in KB, as the two queries report them, hence the different
  // shifts when they are turned into MB.
  unsigned long long total, kilobytes;
  Sight sight;
};

// Wants exactly one host answer. On false `truth` is left unfilled, so callers must assert the
// result before using it.
bool HostTruth(const HostRun& run, Truth* truth) {
  std::vector<Sight> host = Sights(run.output, "openrage-host-ask");
  if (host.size() != 1) return false;
  truth->sight = host[0];
  truth->total = Number(host[0], "total");
  truth->kilobytes = Number(host[0], "kb");
  return true;
}

// One stand-in per way of importing the two queries, loaded under the name OpenRAGE.asi.
struct ImportCase {
  const char* standin;
  bool statusByName;
  bool installedByName;
};
void PrintTo(const ImportCase& c, std::ostream* out) { *out << c.standin; }

class OpenRageImports : public testing::TestWithParam<ImportCase> {};

TEST_P(OpenRageImports, NamedImportsSeeRaisedFiguresEverythingElseTheTruth) {
  const ImportCase& c = GetParam();
  std::string folder = GameWithStandIn(c.standin, "OpenRAGE.asi");
  HostRun run = RunHost(
      folder, LoadVerb(folder, "OpenRAGE.asi") + "openrage-ask OpenRAGE.asi openrage-host-ask");
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  Truth truth;
  ASSERT_TRUE(HostTruth(run, &truth)) << run.output;
  EXPECT_EQ(truth.sight["statusfn"], "real");
  EXPECT_EQ(truth.sight["installedfn"], "real");
  // Checked only after the host's function pointers, so those two expectations hold on large
  // machines too.
  if (truth.total >= k64GiB || truth.kilobytes >= k64GiBInKb)
    GTEST_SKIP() << "this machine has 64 GiB or more: there is nothing to raise";

  std::vector<Sight> standin = Sights(run.output, "openrage-ask");
  ASSERT_EQ(standin.size(), 1u) << run.output;
  Sight& seen = standin[0];
  EXPECT_EQ(seen["status"], "1");
  EXPECT_EQ(seen["installed"], "1");
  // openrage_ordinal.dll expects the true total but 67108864 KB installed: each query is judged on
  // its own.
  EXPECT_EQ(Number(seen, "total"), c.statusByName ? k64GiB : truth.total);
  EXPECT_EQ(Number(seen, "kb"), c.installedByName ? k64GiBInKb : truth.kilobytes);
  // The module's own process attach already met the replacements.
  EXPECT_EQ(Number(seen, "attachtotal"), Number(seen, "total"));
  EXPECT_EQ(Number(seen, "attachkb"), Number(seen, "kb"));
  EXPECT_EQ(seen["statusfn"], c.statusByName ? "other" : "real");
  EXPECT_EQ(seen["installedfn"], c.installedByName ? "other" : "real");
  // The rest of the record is the system's (these figures hold still between the two asks).
  EXPECT_EQ(seen["length"], truth.sight["length"]);
  EXPECT_EQ(seen["pagefile"], truth.sight["pagefile"]);
  EXPECT_EQ(seen["virtual"], truth.sight["virtual"]);

  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_GE(lines.size(), kHeapLine + 1u);
  EXPECT_EQ(lines[kHeapLine], "heap: aguardando OpenRAGE.asi");
  int loading = FindLine(lines, kLoading);
  // Stops here because the order checks below compare against this index, and -1 would let them
  // pass.
  ASSERT_GE(loading, 0);
  EXPECT_EQ(CountLines(lines, kLoading), 1);
  EXPECT_EQ(CountLines(lines, kStatusPatched), c.statusByName ? 1 : 0);
  EXPECT_EQ(CountLines(lines, kInstalledPatched), c.installedByName ? 1 : 0);
  // Counts by the shared opening, so a refusal line would break the sum: 2 for byname, 1 for
  // ordinal, 0 for noimport.
  EXPECT_EQ(CountLines(lines, "IAT OpenRAGE: ", true), c.statusByName + c.installedByName);
  if (c.statusByName) {
    EXPECT_GT(FindLine(lines, kStatusPatched), loading);
  }
  if (c.installedByName) {
    EXPECT_GT(FindLine(lines, kInstalledPatched), loading);
  }
  // The lines tell the true figures, in whole MB.
  // Two asks each: the module's process attach and the openrage-ask verb.
  EXPECT_EQ(CountLines(lines, MegabyteLine("OpenRAGE pediu a RAM: total ", truth.total >> 20)),
            c.statusByName ? 2 : 0);
  // KB to MB takes a shift by 10, where the byte total above takes 20.
  std::string installedLine =
      MegabyteLine("OpenRAGE pediu a RAM instalada: ", truth.kilobytes >> 10);
  EXPECT_EQ(CountLines(lines, installedLine), c.installedByName ? 2 : 0);
  // 4, 2 or 0 lines. Together with the exact counts above, this rules out a request logged with
  // different figures.
  EXPECT_EQ(CountLines(lines, "OpenRAGE pediu", true), 2 * (c.statusByName + c.installedByName));
}

const ImportCase kImportCases[] = {
    {"openrage_byname.dll", true, true},
    {"openrage_ordinal.dll", false, true}, // GlobalMemoryStatusEx by ordinal
    {"openrage_noimport.dll", false, false},
};

INSTANTIATE_TEST_SUITE_P(StandIns, OpenRageImports, testing::ValuesIn(kImportCases),
                         [](const testing::TestParamInfo<ImportCase>& info) {
                           std::string name = info.param.standin;
                           // Cuts the extension, since a dot is not allowed in a test name:
                           // "openrage_byname.dll" becomes "openrage_byname".
                           return name.substr(0, name.find('.'));
                         });

// The base name decides, letter case aside, and it must be exactly twelve characters.
struct NameCase {
  const char* label;
  const char* name;
  bool patched;
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class OpenRageNames : public testing::TestWithParam<NameCase> {};

TEST_P(OpenRageNames, OnlyTheExactNameAnyCaseIsPatched) {
  const NameCase& c = GetParam();
  std::string folder = GameWithStandIn("openrage_byname.dll", c.name);
  HostRun run =
      RunHost(folder, LoadVerb(folder, c.name) + "openrage-ask " + c.name + " openrage-host-ask");
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  Truth truth;
  ASSERT_TRUE(HostTruth(run, &truth)) << run.output;
  if (truth.total >= k64GiB) GTEST_SKIP() << "this machine has 64 GiB or more";
  std::vector<Sight> standin = Sights(run.output, "openrage-ask");
  ASSERT_EQ(standin.size(), 1u) << run.output;
  EXPECT_EQ(Number(standin[0], "total"), c.patched ? k64GiB : truth.total);
  EXPECT_EQ(Number(standin[0], "kb"), c.patched ? k64GiBInKb : truth.kilobytes);

  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ(CountLines(lines, kLoading), c.patched ? 1 : 0);
  EXPECT_EQ(CountLines(lines, "IAT OpenRAGE: ", true), c.patched ? 2 : 0);
}

// Each wrong name is a single character off: 13 characters with one added in front or behind, 11
// with the last one missing.
const NameCase kNameCases[] = {
    {"OtherCase", "openrage.ASI", true},
    {"Prefixed", "xOpenRAGE.asi", false},
    {"Suffixed", "OpenRAGE.asix", false},
    {"Shorter", "OpenRAGE.as", false},
};

INSTANTIATE_TEST_SUITE_P(Names, OpenRageNames, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& info) {
                           return std::string(info.param.label);
                         });

// Unloading discards the module along with its patched slots, so the second load starts from fresh
// imports and needs a notification and a swap of its own.
TEST(OpenRageLoad, AReloadIsPatchedAgain) {
  std::string folder = GameWithStandIn("openrage_byname.dll", "OpenRAGE.asi");
  std::string load = LoadVerb(folder, "OpenRAGE.asi");
  HostRun run = RunHost(folder, load + "openrage-ask OpenRAGE.asi openrage-unload OpenRAGE.asi " +
                                    load + "openrage-ask OpenRAGE.asi openrage-host-ask");
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  // If the module had stayed loaded, the second load would only raise its reference count and
  // announce nothing, so the unload must have succeeded.
  ASSERT_NE(run.output.find("openrage-unload: OpenRAGE.asi ok"), std::string::npos) << run.output;
  Truth truth;
  ASSERT_TRUE(HostTruth(run, &truth)) << run.output;
  if (truth.total >= k64GiB) GTEST_SKIP() << "this machine has 64 GiB or more";
  std::vector<Sight> standin = Sights(run.output, "openrage-ask");
  ASSERT_EQ(standin.size(), 2u) << run.output;
  for (Sight& seen : standin) {
    EXPECT_EQ(Number(seen, "total"), k64GiB);
    EXPECT_EQ(Number(seen, "kb"), k64GiBInKb);
  }
  std::vector<std::string> lines = ReadLogLines(folder);
  int first = FindLine(lines, kLoading);
  // Starts one past the first match, otherwise the same line would be found again.
  int second = FindLine(lines, kLoading, first + 1);
  ASSERT_GE(first, 0);
  ASSERT_GT(second, first);
  // Each load writes its own three lines, in order.
  for (int at : {first, second}) {
    // Guards the two reads below, which go up to at + 2.
    ASSERT_LT(at + 2, (int)lines.size());
    EXPECT_EQ(lines[at + 1], kStatusPatched);
    EXPECT_EQ(lines[at + 2], kInstalledPatched);
  }
  EXPECT_EQ(CountLines(lines, kLoading), 2);
}

TEST(OpenRageLoad, AModuleLoadedBeforeThePlugInIsNotPatched) {
  // The plug-in goes to a sub-folder so that the host loads it after the stand-in, not at start.
  std::string folder = GameWithStandIn("openrage_byname.dll", "OpenRAGE.asi");
  ASSERT_TRUE(DeleteFileA((folder + "\\ZK_CrashLog.asi").c_str()));
  CreateDirectoryA((folder + "\\plugin").c_str(), nullptr);
  CopyBuildFile(folder, "ZK_CrashLog.asi", "plugin\\ZK_CrashLog.asi");
  HostRun run = RunHost(folder, LoadVerb(folder, "OpenRAGE.asi") + "load \"" + folder +
                                    "\\plugin\\ZK_CrashLog.asi\" openrage-ask OpenRAGE.asi "
                                    "openrage-host-ask");
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  Truth truth;
  ASSERT_TRUE(HostTruth(run, &truth)) << run.output;
  std::vector<Sight> standin = Sights(run.output, "openrage-ask");
  ASSERT_EQ(standin.size(), 1u) << run.output;
  // The true figures are expected whatever the machine has, so no skip for 64 GiB is needed.
  EXPECT_EQ(Number(standin[0], "total"), truth.total);
  EXPECT_EQ(Number(standin[0], "kb"), truth.kilobytes);

  // The log is looked for beside the plug-in, which now lives in the sub-folder.
  std::vector<std::string> lines = ReadLogLines(folder + "\\plugin");
  ASSERT_GE(lines.size(), kHeapLine + 2u);
  EXPECT_EQ(lines[kHeapLine], "heap: aguardando OpenRAGE.asi");
  // Follows the waiting line: the plug-in still waits for a later load, but leaves the module it
  // found as it is.
  EXPECT_EQ(lines[kHeapLine + 1], "heap: OpenRAGE ja estava carregado antes (sem efeito)");
  EXPECT_EQ(CountLines(lines, kLoading), 0);
  EXPECT_EQ(CountLines(lines, "IAT OpenRAGE: ", true), 0);
  EXPECT_EQ(CountLines(lines, "OpenRAGE pediu", true), 0);
}

TEST(OpenRageLoad, SwitchedOffNothingIsRegistered) {
  std::string folder = GameWithStandIn("openrage_byname.dll", "OpenRAGE.asi");
  // Written before the run, because the settings are read during start-up, ahead of the first heap
  // line.
  WriteFile(folder + "\\ZK_CrashLog.ini", "[heap]\r\nForca64GB=0\r\n");
  HostRun run = RunHost(
      folder, LoadVerb(folder, "OpenRAGE.asi") + "openrage-ask OpenRAGE.asi openrage-host-ask");
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  Truth truth;
  ASSERT_TRUE(HostTruth(run, &truth)) << run.output;
  std::vector<Sight> standin = Sights(run.output, "openrage-ask");
  ASSERT_EQ(standin.size(), 1u) << run.output;
  EXPECT_EQ(Number(standin[0], "total"), truth.total);
  EXPECT_EQ(Number(standin[0], "kb"), truth.kilobytes);

  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_GE(lines.size(), kHeapLine + 1u);
  EXPECT_EQ(lines[kHeapLine], "heap: Forca64GB=0 (desligado)");
  // The switched-off line is the only heap line, so the waiting line of the other tests did not
  // appear.
  EXPECT_EQ(CountLines(lines, "heap: ", true), 1);
  EXPECT_EQ(CountLines(lines, kLoading), 0);
  EXPECT_EQ(CountLines(lines, "IAT OpenRAGE: ", true), 0);
}
} // namespace
