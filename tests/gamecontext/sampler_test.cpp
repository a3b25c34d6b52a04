// The sampler driven by the stand-in script host inside the test process: the test loads the
// host with a schedule, binds, and reads the report block while the script thread samples.
// Every case binds once, so each needs its own process (ctest runs them so).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "e2e.h"
#include "gamecontext/gamecontext.h"
#include "gamecontext/snapshot.h"
#include "script_host_support.h"
#include "unit_log.h"

namespace {
const DWORD kWaitLimitMs = 30000;
const DWORD kRaisedByTheHost = 0xE0005A4B; // the stand-in's "raise" event, continuable

// Loads the stand-in (as ScriptHookV.dll) from a fresh folder holding `world`, then binds.
void StartScriptHost(const std::string& world, const char* build = "ScriptHookV.dll") {
  OpenTestLog();
  std::string folder = MakeFolderWithScriptHost(world, build);
  PluginModule = GetModuleHandleA(nullptr);
  ASSERT_NE(nullptr, LoadLibraryA((folder + "\\ScriptHookV.dll").c_str()));
  ASSERT_TRUE(BindScriptHookV());
}

// Waits until the sampler has published `count` samples since the previous call.
void WaitForSamples(int count) {
  static int32_t seen = -1;
  DWORD start = GetTickCount();
  while (count > 0) {
    int32_t now = SnapshotIndex.load();
    if (now != seen) {
      seen = now;
      --count;
      continue;
    }
    ASSERT_LT(GetTickCount() - start, kWaitLimitMs) << "the sampler stopped publishing";
    Sleep(10);
  }
}

std::vector<std::string> Block(const char* label) {
  TakeLogLines();
  LogGameContext(label);
  return TakeLogLines();
}

std::string Tail(const std::string& line, size_t length) {
  return line.size() < length ? line : line.substr(line.size() - length);
}

std::string Models(const char* prefix, DWORD first, int count) {
  std::string text;
  char entry[16];
  for (int i = 0; i < count; ++i) {
    snprintf(entry, sizeof entry, "%s%08lX ", prefix, first + i);
    text += entry;
  }
  return text;
}

} // namespace

TEST(SamplerReport, BlockShowsTheSampledWorld) {
  DWORD before = GetTickCount();
  StartScriptHost(
      "0 player 0x0D7114C9\n"
      "0 pos 100.25 -200.5 30\n"
      "0 speed 13.4\n"
      "0 interior 94722\n"
      "0 clock 7 5\n"
      "0 vehicle 77 0xB779A091 ADDER\n"
      "0 vehicles 5 0xB0000 3 0\n"
      "0 peds 4 0xC0000 2 0\n"
      "0 objects 9\n"
      "2000 vehicles 6 0xB0000 5 0\n");
  WaitForSamples(1);
  EXPECT_TRUE(ScriptRan());
  EXPECT_LE(before, ScriptStartTick());
  std::vector<std::string> first = Block("na excecao");
  ASSERT_EQ(6u, first.size());
  EXPECT_EQ(
      "pos 100.3 -200.5 30.0 | vel 13.4 m/s | interior 94722 | hora 07:05 | jogador "
      "0x0D7114C9 | veiculo 0xB779A091 ADDER",
      first[0].substr(first[0].find("pos ")));
  EXPECT_EQ("  no mundo: 5 veiculos (3 modelos), 4 peds (2 modelos), 9 objetos", first[1]);
  EXPECT_EQ("  modelos de veiculos: " + Models("", 0xB0000, 3), first[2]);
  EXPECT_EQ("  modelos de peds: " + Models("", 0xC0000, 2), first[3]);
  EXPECT_EQ("  veiculos que ACABARAM de aparecer (ultimos 2 s): -", first[4]);
  EXPECT_EQ("  peds que ACABARAM de aparecer (ultimos 2 s): -", first[5]);

  WaitForSamples(1);
  std::vector<std::string> second = Block("no fim");
  ASSERT_EQ(6u, second.size());
  EXPECT_EQ("  no mundo: 6 veiculos (5 modelos), 4 peds (2 modelos), 9 objetos", second[1]);
  EXPECT_EQ("  veiculos que ACABARAM de aparecer (ultimos 2 s): " + Models("", 0xB0003, 2),
            second[4]);
  EXPECT_EQ("  peds que ACABARAM de aparecer (ultimos 2 s): -", second[5]);
}

struct NameCase {
  const char* label;
  const char* world;
  const char* lineEnd;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

class SamplerVehicleName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SamplerVehicleName, FirstLineEndsWithTheName) {
  StartScriptHost(GetParam().world);
  WaitForSamples(1);
  std::vector<std::string> lines = Block("na excecao");
  ASSERT_EQ(6u, lines.size());
  std::string end = GetParam().lineEnd;
  EXPECT_EQ(end, Tail(lines[0], end.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplerVehicleName,
    ::testing::Values(
        NameCase{"Named", "0 vehicle 12 0x2 ADDER\n", "| veiculo 0x00000002 ADDER"},
        NameCase{"NegativeHandle", "0 vehicle -12 0x3 FAGGIO\n", "| veiculo 0x00000003 FAGGIO"},
        NameCase{"UnreadableName", "0 vehicle 12 0xB779A091 -unreadable\n",
                 "| jogador 0x00000000 | veiculo 0xB779A091 "},
        NameCase{"NullName", "0 vehicle 12 0xB779A091 -null\n",
                 "| jogador 0x00000000 | veiculo 0xB779A091 "},
        NameCase{"LongNameCut", "0 vehicle 12 0x7 ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n",
                 "| veiculo 0x00000007 ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
        NameCase{"OnFoot", "0 vehicle 0\n", "| jogador 0x00000000 | veiculo 0x00000000 "}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(SamplerReport, WithoutWorldListsCountsAndListsStayEmpty) {
  StartScriptHost("0 vehicles 30 0xB0000 3 0\n0 peds 30 0xC0000 3 0\n0 objects 9\n",
                  "ScriptHookV_noworld.dll");
  WaitForSamples(2);
  std::vector<std::string> log = TakeLogLines();
  EXPECT_EQ(1, CountLines(log, "contexto do jogo: registrado no ScriptHookV (worldGetAll: nao)"));
  std::vector<std::string> lines = Block("na remocao da GPU");
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("  no mundo: 0 veiculos (0 modelos), 0 peds (0 modelos), 0 objetos", lines[1]);
  EXPECT_EQ("  modelos de veiculos: ", lines[2]);
  EXPECT_EQ("  modelos de peds: ", lines[3]);
  EXPECT_EQ("  veiculos que ACABARAM de aparecer (ultimos 2 s): -", lines[4]);
  EXPECT_EQ("  peds que ACABARAM de aparecer (ultimos 2 s): -", lines[5]);
}

TEST(SamplerReport, ModelListsKeepTheFirst160MetAndOnly4096Handles) {
  // 5000 handles over 200 models; handles past the buffer's 4096 are never turned into models.
  // Each block is taken on the script thread when the speed native raises in the middle of the
  // next sample, so it shows exactly the sample before, however late this thread runs on a
  // loaded machine (read from here, a sample published meanwhile would take its place).
  static std::vector<std::string> blocks[2];
  static volatile LONG taken = 0;
  AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS* e) -> LONG {
    if (e->ExceptionRecord->ExceptionCode != kRaisedByTheHost) return EXCEPTION_CONTINUE_SEARCH;
    if (taken < 2) {
      blocks[taken] = Block("na excecao");
      InterlockedIncrement(&taken);
    }
    return EXCEPTION_CONTINUE_EXECUTION;
  });
  StartScriptHost(
      "0 vehicles 5000 0xA000 200 0\n"
      "0 peds 4500 0xC000 4500 0\n"
      "2000 vehicles 5000 0xA000 200 160\n"
      "2000 raise 0xD5037BA82E12416F\n"
      "4000 raise 0xD5037BA82E12416F\n");
  DWORD start = GetTickCount();
  while (taken < 2 && GetTickCount() - start < kWaitLimitMs) Sleep(10);
  ASSERT_EQ(2, taken) << "the sampler stopped before its third sample";

  const std::vector<std::string>& first = blocks[0];
  ASSERT_EQ(6u, first.size());
  EXPECT_EQ("  no mundo: 5000 veiculos (160 modelos), 4500 peds (160 modelos), 0 objetos",
            first[1]);
  EXPECT_EQ("  modelos de veiculos: " + Models("", 0xA000, 160), first[2]);
  EXPECT_EQ("  modelos de peds: " + Models("", 0xC000, 160), first[3]);

  // Rotated: models 0xA0A0.. did not fit the previous list, so they count as new now.
  const std::vector<std::string>& second = blocks[1];
  ASSERT_EQ(6u, second.size());
  EXPECT_EQ("  modelos de veiculos: " + Models("", 0xA0A0, 40) + Models("", 0xA000, 120),
            second[2]);
  EXPECT_EQ("  veiculos que ACABARAM de aparecer (ultimos 2 s): " + Models("", 0xA0A0, 40),
            second[4]);
  EXPECT_EQ("  peds que ACABARAM de aparecer (ultimos 2 s): -", second[5]);
}

TEST(SamplerGameLine, NewModelsTextStopsAfter599Characters) {
  StartScriptHost(
      "0 pos 1.4 -2.6 3\n"
      "0 interior 7\n"
      "0 objects 2\n"
      "2000 vehicles 40 0xA000 40 0\n"
      "2000 peds 100 0xC000 100 0\n");
  WaitForSamples(3);
  std::vector<std::string> game = LinesStartingWith(TakeLogLines(), "jogo:");
  ASSERT_EQ(1u, game.size())
      << "the first sample has nothing to compare with; the third adds nothing";
  // 40 vehicle entries (440 characters), then ped entries while the text is at most 599 long.
  EXPECT_EQ("jogo: pos 1 -3 3 int 7 | veic 40 peds 100 objs 2 | novos: " +
                Models("V:", 0xA000, 40) + Models("P:", 0xC000, 15),
            game[0]);
}

TEST(SamplerReport, ReportOnTheScriptThreadMidSampleShowsThePreviousSample) {
  // The second sample has written its new position when the speed native raises.
  static std::vector<std::string> reportedThere;
  static DWORD scriptThread = 0;
  AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS* e) -> LONG {
    if (e->ExceptionRecord->ExceptionCode != 0xE0005A4B) return EXCEPTION_CONTINUE_SEARCH;
    scriptThread = GetCurrentThreadId();
    TakeLogLines();
    LogGameContext("na excecao");
    reportedThere = TakeLogLines();
    return EXCEPTION_CONTINUE_EXECUTION;
  });
  StartScriptHost(
      "0 pos 1 2 3\n"
      "2000 pos 500 600 700\n"
      "2000 vehicles 3 0xB0000 3 0\n"
      "2000 raise 0xD5037BA82E12416F\n");
  WaitForSamples(2);
  ASSERT_EQ(6u, reportedThere.size());
  EXPECT_NE(GetCurrentThreadId(), scriptThread);
  EXPECT_NE(std::string::npos, reportedThere[0].find("pos 1.0 2.0 3.0 |")) << reportedThere[0];
  EXPECT_EQ("  no mundo: 0 veiculos (0 modelos), 0 peds (0 modelos), 0 objetos", reportedThere[1]);
  std::vector<std::string> after = Block("no fim");
  ASSERT_EQ(6u, after.size());
  EXPECT_NE(std::string::npos, after[0].find("pos 500.0 600.0 700.0 |")) << after[0];
}
