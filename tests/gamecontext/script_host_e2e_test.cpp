// The plug-in in the stand-in game with the stand-in script host: binding at attach or later,
// the sampler's "tela:" and "jogo:" lines, and what each sample and check costs in natives.
#include <gtest/gtest.h>

#include "script_host_support.h"

namespace {
// These texts are compared with the plug-in's log lines, so a change of wording there has to be
// repeated here.
const char* const kRegistered = "contexto do jogo: registrado no ScriptHookV (worldGetAll: sim)";
const char* const kRunning = "contexto do jogo: script ScriptHookV rodando";
const char* const kNoHost =
    "contexto do jogo: ScriptHookV nao apareceu em 120 s (sem posicao/modelos no log)";
const char* const kMissingExports = "contexto do jogo: exports do ScriptHookV nao encontrados";
// Natives called by one screen check, which runs at every wait, 250 ms apart.
const unsigned long kCheckNatives = 14;
// Fixed cost of one sample, before the one model lookup for each vehicle and ped handle that the
// tests add on top.
const unsigned long kSampleOnFootNatives = 8;
const unsigned long kSampleInVehicleNatives = 10;

std::string Screen(const char* fade, const char* rest) {
  return std::string("tela: ") + fade + " | " + rest;
}
// The state of a calm screen after the fade part. It stops right before the modifier's number,
// which each expected line appends.
const char* const kCalm =
    "carregamento nao | troca de personagem nao | cena nao | pausa nao | "
    "camera de jogo sim | controle do jogador sim | jogador visivel sim | "
    "modificador de timecycle ";

std::string Joined(const std::vector<std::string>& lines) {
  std::string text = "log:\n";
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Checks both the trace text and the counter kept for each wait, so a failure also tells at which
// wait the wrong call was made.
void ExpectNoWrongCalls(const std::string& trace, const std::vector<ScriptWaitRecord>& waits) {
  EXPECT_EQ(std::string::npos, trace.find("shv: chamada errada")) << trace;
  for (const ScriptWaitRecord& w : waits) EXPECT_EQ(0ul, w.wrong) << "wait at " << w.at;
}
} // namespace

TEST(ScriptHost, BoundAtAttachSamplesAndReportsScreenChanges) {
  std::string folder = MakeFolderWithScriptHost(
      "0 player 0x0D7114C9\n"
      "0 vehicles 3 0xB0000 3 0\n"
      "0 peds 2 0xC0000 2 0\n"
      "0 objects 9\n"
      "250 screen 0x70F\n"
      "500 screen 0x70E\n"
      "750 screen 0x70C\n"
      "1000 screen 0x700\n"
      "1250 timecycle 5\n"
      "1500 screen 0x0F0\n"
      "2000 pos 110.4 204.6 30\n"
      "4000 vehicle 77 0xB779A091 ADDER\n"
      "4000 vehicles 5 0xB0000 5 0\n");
  // The wait ends at the line naming new models, which comes from the sample at 4 s. The extra
  // second lets the script reach its next waits before the exit, and the outer limit of 45 s
  // leaves room for the inner one of 30 s.
  HostRun run =
      RunHost(folder, "pre ScriptHookV.dll waitlog \"| novos: \" 30000 sleep 1000 exit 0", 45000);
  ASSERT_FALSE(run.timedOut) << run.output;
  std::string trace = ScriptHostTrace(folder);
  std::vector<std::string> lines = ReadLogLines(folder);
  SCOPED_TRACE(Joined(lines));

  EXPECT_EQ(1, CountLines(lines, kRegistered));
  int registered = FindLine(lines, kRegistered);
  int dumpLine = FindLine(lines, "minidump: ", 0, true);
  ASSERT_GE(dumpLine, 0);
  // The order of the two lines is what tells binding at attach from the later binding by the
  // supervisor.
  EXPECT_LT(registered, dumpLine) << "bound at process attach, before the supervisor's steps";
  EXPECT_EQ(1, CountLines(lines, kRunning));
  EXPECT_EQ(0, CountLines(lines, kMissingExports));
  EXPECT_EQ(0, CountLines(lines, kNoHost));

  // One line for the starting state and one for each of the six screen or timecycle events. The
  // values 0x70F, 0x70E, 0x70C and 0x700 change only the fade part, the timecycle event only the
  // modifier, and 0x0F0 flips the seven states in between.
  std::vector<std::string> expectedScreens = {
      Screen("normal (fade in completo)", (std::string(kCalm) + "0").c_str()),
      Screen("ESCURECIDA (fade out completo)", (std::string(kCalm) + "0").c_str()),
      Screen("ESCURECENDO", (std::string(kCalm) + "0").c_str()),
      Screen("CLAREANDO", (std::string(kCalm) + "0").c_str()),
      Screen("sem estado de fade", (std::string(kCalm) + "0").c_str()),
      Screen("sem estado de fade", (std::string(kCalm) + "5").c_str()), // the modifier alone
      Screen("sem estado de fade",
             "carregamento ATIVO | troca de personagem EM CURSO | cena TOCANDO | pausa ABERTA | "
             "camera de jogo NAO (outra camera) | controle do jogador NAO | jogador visivel NAO | "
             "modificador de timecycle 5"),
  };
  // Compares the whole list, so a repeated line for an unchanged screen fails as well as a missing
  // one.
  EXPECT_EQ(expectedScreens, LinesStartingWith(lines, "tela:"));

  // Nothing new in the first sample (nothing to compare with) nor in the second; two new models
  // in the third; none in the fourth.
  std::vector<std::string> expectedGame = {
      "jogo: pos 110 205 30 int 0 | veic 5 peds 2 objs 9 | novos: V:000B0003 V:000B0004 "};
  // Positions are rounded to whole units here: 110.4 becomes 110 and 204.6 becomes 205. Vehicles
  // go from three models to five, so 0xB0003 and 0xB0004 are the new ones.
  EXPECT_EQ(expectedGame, LinesStartingWith(lines, "jogo:"));

  // The end-of-process report carries the latest sample (the one at 4 s or the one after it).
  int end = FindLine(lines, "  contexto do jogo (no fim, ", 0, true);
  ASSERT_GE(end, 0);
  ASSERT_LT(end + 1, (int)lines.size());
  EXPECT_NE(std::string::npos, lines[end].find("pos 110.4 204.6 30.0 | vel 0.0 m/s | interior 0 | "
                                               "hora 12:00 | jogador 0x0D7114C9 | veiculo "
                                               "0xB779A091 ADDER"))
      << lines[end];
  EXPECT_EQ("  no mundo: 5 veiculos (5 modelos), 2 peds (2 modelos), 9 objetos", lines[end + 1]);

  std::vector<ScriptWaitRecord> waits = ScriptWaits(trace);
  // Waits from 0 to 4000 ms in steps of 250 make 17, the fewest that include the sample taken in
  // the vehicle.
  ASSERT_GE(waits.size(), 17u) << trace;
  ExpectNoWrongCalls(trace, waits);
  // On foot: steps 1-8, one model per vehicle and ped handle, then the first check.
  ScriptWaitRecord first = WaitAt(waits, 0);
  // 8 for the sample, 3 vehicles, 2 peds and 14 for the check make 27 natives.
  EXPECT_EQ(kSampleOnFootNatives + 3 + 2 + kCheckNatives, first.natives);
  EXPECT_EQ(1ul + 3 + 2, first.models);
  EXPECT_EQ(0ul, first.names);
  // The waits between samples, 250 to 1750 and 2250 to 3750, must cost a check and nothing more.
  for (unsigned long at = 250; at < 2000; at += 250) {
    EXPECT_EQ(kCheckNatives, WaitAt(waits, at).natives) << "check at " << at;
    EXPECT_EQ(kCheckNatives, WaitAt(waits, at + 2000).natives) << "check at " << at + 2000;
  }
  // The second sample sees the same world counts, so it costs the same as the first; models
  // already known are looked up again.
  EXPECT_EQ(first.natives, WaitAt(waits, 2000).natives);
  // In the vehicle: steps 9 and 10 too.
  ScriptWaitRecord inVehicle = WaitAt(waits, 4000);
  // 10 for the sample, 5 vehicles, 2 peds and 14 for the check make 31 natives. Being in a vehicle
  // adds one model lookup and the single name lookup.
  EXPECT_EQ(kSampleInVehicleNatives + 5 + 2 + kCheckNatives, inVehicle.natives);
  EXPECT_EQ(2ul + 5 + 2, inVehicle.models);
  EXPECT_EQ(1ul, inVehicle.names);
}

TEST(ScriptHost, OnlyTheBufferfulOfHandlesBecomesModels) {
  std::string folder = MakeFolderWithScriptHost(
      "0 vehicles 5000 0xA000 200 0\n"
      "0 peds 300 0xC000 300 0\n"
      "0 objects 7000\n");
  HostRun run = RunHost(
      folder, "pre ScriptHookV.dll waitlog \"| carregamento \" 20000 sleep 500 exit 0", 40000);
  ASSERT_FALSE(run.timedOut);
  std::string trace = ScriptHostTrace(folder);
  // The trace holds the full counts, although only 4096 of the 5000 vehicles are turned into
  // models below.
  EXPECT_NE(std::string::npos, trace.find("shv: veiculos 5000\n")) << trace;
  EXPECT_NE(std::string::npos, trace.find("shv: objetos 7000\n")) << trace;
  std::vector<ScriptWaitRecord> waits = ScriptWaits(trace);
  ASSERT_FALSE(waits.empty()) << trace;
  ExpectNoWrongCalls(trace, waits);
  EXPECT_EQ(0ul, waits[0].at);
  // 8 + 4096 + 300 + 14 = 4418. The 7000 objects add nothing, since they are counted without
  // asking for their models.
  EXPECT_EQ(kSampleOnFootNatives + 4096 + 300 + kCheckNatives, waits[0].natives);
  EXPECT_EQ(1ul + 4096 + 300, waits[0].models);
}

TEST(ScriptHost, LoadedLaterIsBoundByTheSupervisor) {
  std::string folder = MakeFolderWithScriptHost("");
  // Without the pre step the host is absent when the plug-in attaches; it is loaded three seconds
  // later.
  HostRun run = RunHost(
      folder, "sleep 3000 load ScriptHookV.dll waitlog \"| carregamento \" 20000 exit 0", 40000);
  ASSERT_FALSE(run.timedOut) << run.output;
  std::string trace = ScriptHostTrace(folder);
  EXPECT_NE(std::string::npos, trace.find("shv: script registrado (modulo informado)")) << trace;
  std::vector<std::string> lines = ReadLogLines(folder);
  SCOPED_TRACE(Joined(lines));
  EXPECT_EQ(1, CountLines(lines, kRegistered));
  // The reverse of the order in the attach test: here the supervisor is already at work when the
  // host appears.
  EXPECT_GT(FindLine(lines, kRegistered), FindLine(lines, "minidump: ", 0, true));
  EXPECT_EQ(1, CountLines(lines, kRunning));
  // The empty world never changes the screen, so only the starting state is logged.
  EXPECT_EQ(1u, LinesStartingWith(lines, "tela:").size());
  EXPECT_EQ(0, CountLines(lines, kMissingExports));
}

TEST(ScriptHost, LongerNameSortedFirstIsTheOneBound) {
  // This host also exports ?legacy_nativeCall@@YAPEA_KXZ, ahead of ?nativeCall@@YAPEA_KXZ.
  std::string folder =
      MakeFolderWithScriptHost("0 vehicles 2 0xB0000 2 0\n", "ScriptHookV_longname.dll");
  HostRun run = RunHost(
      folder, "pre ScriptHookV.dll waitlog \"| carregamento \" 20000 sleep 500 exit 0", 40000);
  ASSERT_FALSE(run.timedOut);
  std::string trace = ScriptHostTrace(folder);
  EXPECT_EQ(1, CountLines(ReadLogLines(folder), kRegistered));
  std::vector<ScriptWaitRecord> waits = ScriptWaits(trace);
  ASSERT_FALSE(waits.empty()) << trace;
  ExpectNoWrongCalls(trace, waits);
  for (const ScriptWaitRecord& w : waits) {
    // Without this, a wait with no natives at all would satisfy the equality below as 0 equals 0.
    EXPECT_GT(w.natives, 0ul);
    // The legacy counter keeps pace with the total, which shows that the calls went through the
    // longer name.
    EXPECT_EQ(w.natives, w.legacy) << "wait at " << w.at;
  }
}

TEST(ScriptHost, WithoutWorldListsRegistersWithNao) {
  std::string folder =
      MakeFolderWithScriptHost("0 vehicles 50 0xB0000 5 0\n", "ScriptHookV_noworld.dll");
  HostRun run = RunHost(
      folder, "pre ScriptHookV.dll waitlog \"| carregamento \" 20000 sleep 500 exit 0", 40000);
  ASSERT_FALSE(run.timedOut);
  std::string trace = ScriptHostTrace(folder);
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ(1, CountLines(lines, "contexto do jogo: registrado no ScriptHookV (worldGetAll: nao)"));
  EXPECT_EQ(std::string::npos, trace.find("shv: veiculos")) << trace;
  std::vector<ScriptWaitRecord> waits = ScriptWaits(trace);
  ASSERT_FALSE(waits.empty()) << trace;
  // 8 + 14 = 22: the 50 vehicles of the world add no lookups, because this host offers no list of
  // handles.
  EXPECT_EQ(kSampleOnFootNatives + kCheckNatives, waits[0].natives);
}

TEST(ScriptHost, CrashInsideANativeReportsThePreviousCompleteSample) {
  // The second sample has stored its new position when the speed native faults.
  std::string folder = MakeFolderWithScriptHost(
      "0 player 0x0D7114C9\n"
      "0 pos 1 2 3\n"
      "0 vehicles 3 0xB0000 3 0\n"
      "2000 pos 500 600 700\n"
      "2000 vehicles 4 0xB0000 4 0\n"
      "2000 fault 0xD5037BA82E12416F\n");
  // No dump: the crash ends the game right after its reports, before the host's own exit.
  WriteFile(folder + "\\ZK_CrashLog.ini", "[dump]\r\nTipo=nenhum\r\n");
  // The fault at 2 s should end the process long before the sleep does. The exit code checked
  // below tells the two apart, as the scripted exit would give 0.
  HostRun run = RunHost(folder, "pre ScriptHookV.dll sleep 15000 exit 0", 45000);
  ASSERT_FALSE(run.timedOut) << run.output;
  std::string trace = ScriptHostTrace(folder);
  EXPECT_NE(0ul, run.exitCode);
  EXPECT_NE(std::string::npos, trace.find("shv: falha provocada em 0xD5037BA82E12416F")) << trace;
  std::vector<std::string> lines = ReadLogLines(folder);
  SCOPED_TRACE(Joined(lines));

  // The crash is reported twice, first when the exception is raised and again when nothing has
  // handled it; both reports must show the same sample.
  const char* const labels[] = {"na excecao", "excecao nao tratada"};
  for (const char* label : labels) {
    int block = FindLine(lines, std::string("  contexto do jogo (") + label + ", ", 0, true);
    ASSERT_GE(block, 0) << label;
    // A context block has six lines, so its last one is at block + 5.
    ASSERT_LT(block + 5, (int)lines.size());
    EXPECT_NE(std::string::npos, lines[block].find("pos 1.0 2.0 3.0 | vel 0.0 m/s"))
        << lines[block];
    // Three vehicles and position 1 2 3 belong to the first sample. Four vehicles or position 500
    // 600 700 would mean the half-written second one leaked into the report.
    EXPECT_EQ("  no mundo: 3 veiculos (3 modelos), 0 peds (0 modelos), 0 objetos",
              lines[block + 1]);
  }

  // Both reports ran on the script thread itself, the one that wrote the sampler's lines.
  std::string raw = ReadFileBytes(folder + "\\ZK_CrashLog.log");
  // Returns the bracketed thread tag of the first raw line holding the text, without its closing
  // bracket, or a question mark if the text is absent. The raw file is needed because the tag is
  // part of the line's prefix.
  auto threadOf = [&](const std::string& text) {
    size_t at = raw.find(text);
    if (at == std::string::npos) return std::string("?");
    // On the first line of the file rfind gives npos, and adding 1 wraps it to 0, which is the
    // correct line start.
    size_t lineStart = raw.rfind('\n', at) + 1;
    size_t open = raw.find('[', lineStart), close = raw.find(']', lineStart);
    return raw.substr(open, close - open);
  };
  std::string scriptThread = threadOf("contexto do jogo: script ScriptHookV rodando");
  EXPECT_EQ(scriptThread, threadOf("  contexto do jogo (na excecao, "));
  EXPECT_EQ(scriptThread, threadOf("  contexto do jogo (excecao nao tratada, "));
}

TEST(ScriptHost, EndReportAndHelperAreTheLogsLastWords) {
  // The timecycle modifier changes at every check, so the sampler has a "tela:" line every
  // 250 ms for as long as it runs, also while the helper writes the dump after the crash.
  std::string world = "0 player 0x0D7114C9\n";
  // The modifier alternates 1, 0, 1, 0 from 250 ms on. The schedule lasts 120 s, longer than the
  // 90 s limit of the run, so the changes cannot run out first.
  for (int ms = 250; ms <= 120000; ms += 250)
    world += std::to_string(ms) + " timecycle " + std::to_string(ms / 250 % 2) + "\n";
  std::string folder = MakeFolderWithScriptHost(world);
  // The helper has to be in the game's folder for the dump to be written by it.
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  // One second after the first screen line leaves time for about four more, which the count of at
  // least three below relies on.
  HostRun run = RunHost(
      folder, "pre ScriptHookV.dll waitlog \"tela: \" 30000 sleep 1000 exc-crash av", 90000);
  ASSERT_FALSE(run.timedOut) << run.output;
  std::string raw = ReadFileBytes(folder + "\\ZK_CrashLog.log");
  SCOPED_TRACE(raw);

  // Each raw line's writer: "[tN]" for the plug-in's threads, "[ZK_CrashDump]" for the helper.
  std::vector<std::string> writers, texts;
  for (size_t start = 0, end; start < raw.size(); start = end + 1) {
    end = raw.find('\n', start);
    // The last line may lack a newline; its end is then the end of the text, and the loop stops
    // after it.
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t open = line.find(" ["), close = line.find("] ");
    // Lines without a writer tag are skipped in both lists, so writers[i] and texts[i] keep
    // describing the same line.
    if (open == std::string::npos || close == std::string::npos) continue;
    // The search found the space before the bracket, so this start and length keep both brackets,
    // as in [ZK_CrashDump].
    writers.push_back(line.substr(open + 1, close - open));
    texts.push_back(StripPrefix(line));
  }
  int end = FindLine(texts, "FIM DO PROCESSO: ", 0, true);
  ASSERT_GE(end, 0);
  // Counts only the lines before the end report. Without them the silence checked below would
  // prove nothing, as the sampler might never have run.
  EXPECT_GE(
      CountLines(std::vector<std::string>(texts.begin(), texts.begin() + end), "tela: ", true), 3)
      << "the sampler ran up to the crash";
  int helperLines = 0;
  // Starts at the end report's first line, whose writer is the one plug-in thread still allowed to
  // log. A screen line from the sampler after this point would carry another tag and fail.
  for (size_t i = end; i < texts.size(); ++i) {
    bool helper = writers[i] == "[ZK_CrashDump]";
    helperLines += helper;
    EXPECT_TRUE(helper || writers[i] == writers[end])
        << "after the end report's first line only its thread and the helper write: " << texts[i];
  }
  EXPECT_GT(helperLines, 0) << "the dump was written by the helper, after the end report";
}
