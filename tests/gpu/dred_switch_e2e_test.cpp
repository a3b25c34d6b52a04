// DRED switch-on in a running host: the lines it writes, what it asks of the runtime, and each
// way it can fail while the game goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "gpu_game.h"

namespace {
const char kSummaryPrefix[] = "gpu: DRED ";
const char kOnBreadcrumbs[] =
    "gpu: DRED ligado (breadcrumbs). Vale para todo device D3D12 criado depois desta linha.";
const char kOnBoth[] =
    "gpu: DRED ligado (breadcrumbs + falha de pagina). Vale para todo device D3D12 "
    "criado depois desta linha.";
const char kLateWarning[] =
    "gpu: ATENCAO: o D3D12Core.dll ja' estava carregado antes de ligar o DRED - se o device do "
    "jogo "
    "ja' existia, o DRED nao vale para ele (o relato da remocao dira').";

// Missing leaves the folder without a d3d12.dll, so the load fails with Windows error 126 (module
// not found). WithoutExports puts an empty DLL there under that name: the load works and the
// lookup of the function fails with 127 (procedure not found).
enum class D3d12File { StandIn, Missing, WithoutExports };

struct SwitchCase {
  // Also used as the suffix of the test's name, so it has to be unique and limited to letters,
  // digits and underscores.
  const char* name;
  const char* ini;
  const char* standinSwitches;
  D3d12File d3d12;
  // Set only in StandIn rows, since the other two kinds leave D3D12Core.dll out of the folder.
  bool coreLoadedFirst;
  // Lines right after the settings summary, in order.
  std::vector<std::string> linesAfterSummary;
  std::vector<std::string> standinCalls;  // must appear in the host's output
  std::vector<std::string> standinAbsent; // must not
};

const SwitchCase kCases[] = {
    {"BreadcrumbsOnly",
     "[gpu]\r\nDRED=1\r\n",
     "",
     D3d12File::StandIn,
     false,
     {kOnBreadcrumbs, "minidump: "},
     {"d3d12: SetAutoBreadcrumbsEnablement(2)"},
     {"SetPageFaultEnablement", "SetWatsonDumpEnablement"}},
    {"BreadcrumbsAndPageFaults",
     "[gpu]\r\nDRED=1\r\nDREDFalhaDePagina=1\r\n",
     "",
     D3d12File::StandIn,
     false,
     {kOnBoth, "minidump: "},
     {"d3d12: SetAutoBreadcrumbsEnablement(2)", "d3d12: SetPageFaultEnablement(2)"},
     {"SetWatsonDumpEnablement"}},
    {"RuntimeCoreAlreadyLoaded",
     "[gpu]\r\nDRED=1\r\n",
     "",
     D3d12File::StandIn,
     true,
     {kOnBreadcrumbs, kLateWarning, "minidump: "},
     {"d3d12: SetAutoBreadcrumbsEnablement(2)"},
     {}},
    {"D3d12Missing",
     "[gpu]\r\nDRED=1\r\nDREDFalhaDePagina=1\r\n",
     "",
     D3d12File::Missing,
     false,
     {"gpu: DRED nao ligado: d3d12.dll/D3D12GetDebugInterface indisponivel (erro 126)",
      "minidump: "},
     {},
     {"d3d12:"}},
    {"D3d12WithoutTheExport",
     "[gpu]\r\nDRED=1\r\n",
     "",
     D3d12File::WithoutExports,
     false,
     {"gpu: DRED nao ligado: d3d12.dll/D3D12GetDebugInterface indisponivel (erro 127)",
      "minidump: "},
     {},
     {"d3d12:"}},
    {"InterfaceRefused",
     "[gpu]\r\nDRED=1\r\nDREDFalhaDePagina=1\r\n",
     "refuse-settings",
     D3d12File::StandIn,
     true,
     {"gpu: DRED nao ligado: D3D12GetDebugInterface devolveu 0x80004002 (E_NOINTERFACE)",
      "minidump: "},
     {},
     {"Enablement"}},
    {"PageFaultsWithoutDredDoNothing",
     "[gpu]\r\nDREDFalhaDePagina=1\r\n",
     "",
     D3d12File::StandIn,
     true,
     {"minidump: "},
     {},
     {"d3d12:"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SwitchCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

class DredSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(DredSwitch, WritesItsLinesAndAsksTheRuntime) {
  const SwitchCase& c = GetParam();
  std::string game = MakeGpuGame(c.ini, c.standinSwitches, c.d3d12 == D3d12File::StandIn);
  if (c.d3d12 == D3d12File::WithoutExports) CopyBuildFile(game, "zk_empty.dll", "d3d12.dll");
  std::string args = c.coreLoadedFirst ? "pre D3D12Core.dll " : "";
  // The dump line comes right after the DRED step; once it is there the step is over.
  args += "waitlog \"minidump: \" 20000 exit 0";
  HostRun run = RunHost(game, args, 40000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_NE(run.output.find("host: waitlog found"), std::string::npos) << run.output;

  std::vector<std::string> lines = ReadLogLines(game);
  int summary = FindLine(lines, kSummaryPrefix, 0, true);
  ASSERT_GE(summary, 0);
  // The focus watch starts after the DRED step, so its first line can only come after ours.
  int at = summary + 1;
  for (const std::string& expected : c.linesAfterSummary) {
    // Focus lines are skipped only while a non-gpu line is expected. One that lands between two
    // DRED lines therefore fails the comparison.
    while (at < (int)lines.size() && lines[at].compare(0, 5, "foco:") == 0 &&
           expected.compare(0, 5, "gpu: ") != 0)
      ++at;
    ASSERT_LT(at, (int)lines.size()) << expected;
    EXPECT_EQ(lines[at].substr(0, expected.size()), expected);
    // An entry that ends in a space, such as "minidump: ", is a prefix whose rest varies; other
    // entries must match the whole line.
    if (expected.back() != ' ') {
      EXPECT_EQ(lines[at], expected);
    }
    ++at;
  }
  // A list longer than the lone minidump entry means DRED was requested, so exactly one outcome
  // line is due, either on or not on. The late warning counts as neither: RuntimeCoreAlreadyLoaded
  // has three entries and still expects 1.
  EXPECT_EQ(
      CountLines(lines, "gpu: DRED ligado", true) + CountLines(lines, "gpu: DRED nao ligado", true),
      c.linesAfterSummary.size() > 1 ? 1 : 0);
  for (const std::string& call : c.standinCalls)
    EXPECT_NE(run.output.find(call), std::string::npos) << call << "\n" << run.output;
  for (const std::string& call : c.standinAbsent)
    EXPECT_EQ(run.output.find(call), std::string::npos) << call << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, DredSwitch, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SwitchCase>& info) {
                           return info.param.name;
                         });
} // namespace
