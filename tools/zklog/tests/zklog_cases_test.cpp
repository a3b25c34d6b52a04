// Logs as players really produce them, where a reading once went wrong: power-cut bytes and junk
// before a game's lines, a cut end line, system modules without a module list, sampled counts,
// code pages, and memory that must stay bounded. Built from the real fixtures where they fit.
//   zklog_cases_test FIXTURES_FOLDER
#include <string.h>

#include <algorithm>

#include "test_support.h"

namespace {
std::string fixtures;

std::string Fixture(const char* name) { return ReadWholeFile(fixtures + "/" + name); }

std::string Line(const char* time, int thread, const std::string& text) {
  return std::string(time) + " [t" + std::to_string(thread) + "] " + text + "\r\n";
}

std::string Banner(const char* time, int thread, int pid) {
  return Line(time, thread,
              "==== ZK_CrashLog 1.5.1 iniciado (pid " + std::to_string(pid) + ") ====");
}

// A power cut while a game appends: the file was extended, its bytes never written (zeros), then
// the next game appends after them. Junk of any kind joined to a line does the same.
void BytesOfAPowerCutKeepTheNextGame() {
  std::string crash = Fixture("crash.log").substr(0, 30000), killed = Fixture("killed.log");
  const std::string gaps[] = {std::string(8192, '\0'), std::string(5000, 'x'),
                              std::string(100, '\0'),
                              std::string(3000, '\0') + std::string(6000, '\xff')};
  for (const std::string& gap : gaps) {
    auto scan = ScanBytes(crash + gap + killed);
    CHECK(scan->runs.size() == 2);
    if (scan->runs.size() != 2) continue;
    const RunSummary& first = scan->runs[0];
    const RunSummary& second = scan->runs[1];
    CHECK(second.hasBanner && second.pid == 492);
    CHECK(second.memoryTime == "06:42:40.932");
    CHECK(first.memoryTime != "06:42:40.932");
    CHECK(second.lines == (long long)std::count(killed.begin(), killed.end(), '\n'));
    CHECK(scan->problems.guessedThreads == 0);
  }
}

// The end line cut inside its code: no code is invented from the digits that made it.
void CutEndLineInventsNoCode() {
  const char* cuts[] = {"FIM DO PROCESSO: NtTerminateProcess codigo 0xC00",
                        "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005",
                        "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-10737",
                        "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (1)",
                        "FIM DO PROCESSO: NtTerminateProcess codigo 0xC00000050 (-1073741819)"};
  for (const char* cut : cuts) {
    auto scan = ScanBytes(Banner("10:00:00.000", 8, 4) + Line("10:00:01.000", 8, cut));
    CHECK(scan->runs.size() == 1 && !scan->runs[0].ended);
  }
  auto whole =
      ScanBytes(Banner("10:00:00.000", 8, 4) +
                Line("10:00:01.000", 8,
                     "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)"));
  CHECK(whole->runs[0].ended && whole->runs[0].endCode == 0xC0000005);
  auto cutException =
      ScanBytes(Banner("10:00:00.000", 8, 4) + Line("10:00:01.000", 8, "EXCECAO 0xC00"));
  CHECK(cutException->runs[0].lastByCode.empty());
}

std::string HangReport(const char* firstFrame) {
  return Banner("10:00:00.000", 8, 4) +
         Line("10:00:40.000", 9, "TRAVAMENTO: a janela do jogo nao responde ha 30 s (thread 8)") +
         Line("10:00:40.000", 9, std::string("    #00 ") + firstFrame) +
         Line("10:00:40.000", 9, "    #01 kernelbase.dll+0x75AEC") +
         Line("10:00:40.000", 9, "    #02 GTA5.exe+0x1234") +
         Line("10:00:40.001", 9,
              "  memoria: privada 1 MB, working set 1 MB, pico 1 MB | sistema livre 1 MB de 2 MB, "
              "commit livre 1 MB");
}

// Without a module list (a hang report, a game killed) the system's and the graphics drivers'
// DLLs are known by their names; a driver's frame is named as one.
void SystemModulesByNameWithoutAList() {
  for (const char* frame :
       {"dxgi.dll+0x1F00", "D3D12Core.dll+0x10", "nvwgf2umx.dll+0x1A2B3C", "gdi32.dll+0x10"}) {
    auto scan = ScanBytes(HangReport(frame));
    const RunSummary& run = scan->runs[0];
    Cause cause = FindCause(run);
    CHECK(cause.report == &run.hang);
    CHECK(ProbableFrame(run, run.hang) == "GTA5.exe+0x1234");
  }
  auto scan = ScanBytes(HangReport("nvwgf2umx.dll+0x1A2B3C"));
  std::string text = RenderText(*scan);
  CHECK(text.find("driver de video") != std::string::npos);
  CHECK(RenderText(*ScanBytes(HangReport("dxgi.dll+0x1F00"))).find("driver de video") ==
        std::string::npos);
}

// Counts the plug-in samples are shown as bounds: a kind stops at 25 lines, C++ repeats are
// written at powers of two past the tenth.
void SampledCountsAreBounds() {
  std::string log = Banner("10:00:00.000", 8, 4);
  for (int n = 1; n <= 25; ++n)
    log +=
        Line("10:00:01.000", 8, "EXCECAO 0xC0000005 em a.exe+0x10 (n=" + std::to_string(n) + ")");
  log += Line("10:00:02.000", 8,
              "EXCECAO 0xE06D7363 em KERNELBASE.dll+0x1 (n=40) C++ .?AVruntime_error@std@@ | "
              "origem a.exe+0x20 <- a.exe+0x30 (registro 32 desta origem; 40 do tipo)");
  log += Line("10:00:02.000", 8,
              "EXCECAO 0xE06D7363 em KERNELBASE.dll+0x1 (n=41) C++ .?AVbad_alloc@std@@ | "
              "origem a.exe+0x40 <- a.exe+0x50 (registro 3 desta origem; 3 do tipo)");
  std::string text = RenderText(*ScanBytes(log));
  CHECK(text.find("violacao de acesso 25+") != std::string::npos);
  CHECK(text.find("std::runtime_error \xe2\x89\xa5"
                  "32") != std::string::npos);
  CHECK(text.find("std::bad_alloc 3") != std::string::npos);
  CHECK(text.find("std::bad_alloc \xe2\x89\xa5") == std::string::npos);
}
// Paths in the game machine's ANSI code page, named on the start line: valid UTF-8 out, and no
// C0 or C1 control reaches a terminal. The stand-in game wrote cp1252.log in Wine's Western
// page; a Windows-1251 machine (which this Wine cannot be made to use) is built by hand.
void CodePagesDecoded() {
  auto western = ScanBytes(Fixture("cp1252.log"));
  CHECK(western->runs.size() == 1 && western->runs[0].codePage == 1252);
  std::string json = RenderJson(*western);
  CHECK(IsValidJson(json) && json.find("cp1252-A\xC3\xA7\xC3\xA3o") != std::string::npos);

  const std::string session =
      "sessao: 2026-12-18, Windows 10.0.19045, jogo GTA5.exe versao 1.0.3095.0, pagina de codigo "
      "ANSI ";
  std::string cyrillic =
      Banner("10:00:00.000", 8, 4) + Line("10:00:00.000", 8, session + "1251") +
      Line("10:00:01.000", 8, "MESSAGEBOX [\xCE\xF8\xE8\xE1\xEA\xE0] \x9B\x85\x1B[2J") +
      Line("10:00:02.000", 8, "FIM DO PROCESSO: NtTerminateProcess codigo 0x00000001 (1)");
  auto scan = ScanBytes(cyrillic);
  std::string text = RenderText(*scan);
  // "Ошибка", then 0x9B (a single-byte CSI in Windows-1252 terms, U+203A here) and 0x85 (U+2026).
  CHECK(text.find("\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0") != std::string::npos);
  CHECK(text.find("\xE2\x80\xBA\xE2\x80\xA6?[2J") != std::string::npos);
  CHECK(IsValidJson(RenderJson(*scan)));
  // Unknown code page (an older plug-in): UTF-8 where it is valid, else Windows-1252; C1 controls
  // that valid UTF-8 holds are shown as '?' and escaped in JSON.
  std::string old =
      Banner("10:00:00.000", 8, 4) +
      Line("10:00:01.000", 8,
           "MESSAGEBOX [a] \xC2\x9B"
           "31m \xE7\x80") +
      Line("10:00:02.000", 8, "FIM DO PROCESSO: NtTerminateProcess codigo 0x00000001 (1)");
  scan = ScanBytes(old);
  text = RenderText(*scan);
  CHECK(text.find("\xC2\x9B") == std::string::npos &&
        text.find("?31m \xC3\xA7\xE2\x82\xAC") != std::string::npos);
  json = RenderJson(*scan);
  CHECK(IsValidJson(json) && json.find("\\u009b31m") != std::string::npos);
}
// A log whose runs each hold 16 first-chance reports of 48 long frames: a finished run keeps the
// frames of its cause alone, so that a gigabyte of such runs stays small (the benchmark measures
// the resident memory; the old reader held 1.3 GB).
void FinishedRunsKeepOnlyWhatIsShown() {
  std::string log, name(400, 'm');
  for (int run = 0; run < 3; ++run) {
    log += Banner("10:00:00.000", 8, 100 + run);
    for (int code = 0; code < 16; ++code) {
      char headline[64];
      snprintf(headline, sizeof headline, "EXCECAO 0xC00000%02X em a.exe+0x1 (n=1)", code);
      log += Line("10:00:01.000", 8, headline);
      for (int frame = 0; frame < 48; ++frame)
        log += Line("10:00:01.000", 8,
                    std::string(frame < 10 ? "    #0" : "    #") + std::to_string(frame) + " " +
                        name + ".dll+0x1");
    }
    log += Line("10:00:01.500", 8,
                "FIM DO PROCESSO: NtTerminateProcess codigo 0xC000000F (-1073741809)");
  }
  auto scan = ScanBytes(log);
  CHECK(scan->runs.size() == 3);
  for (const RunSummary& run : scan->runs) {
    Cause cause = FindCause(run);
    CHECK(cause.report && cause.report->code == 0xC000000F &&
          cause.report->frames.size() == kMaxFrames);
    size_t withFrames = 0;
    for (const Report& report : run.lastByCode) withFrames += report.frames.empty() ? 0 : 1;
    CHECK(withFrames == 1);
    CHECK(run.bytes > 0 && run.bytes < 64 * 1024);
    CHECK(cause.report->frames[0].size() <= kMaxFrameBytes);
  }
  CHECK(scan->keptBytes <= kMaxKeptRunBytes);
}

// What ended the game is read from what its ending thread wrote last; the one-line summary the
// plug-in writes just before its end report is part of that report, not something in between.
void SummaryLineKeepsWhatTheEndingThreadWroteLast() {
  struct Case {
    const char* before; // what thread 8 wrote before the end
    const char* kind;   // the cause zklog gives
  };
  const Case cases[] = {
      {"MESSAGEBOX [Erro fatal] Falha ao carregar o mod", "message_box"},
      {"EXCECAO 0xC0000409 em a.exe+0x10 (n=1)", "exception_with_end_code"},
  };
  const char* endCode = "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000409 (-1073740791)";
  for (const Case& c : cases) {
    for (bool summary : {false, true}) {
      std::string log = Banner("10:00:00.000", 8, 4) + Line("10:00:01.000", 8, c.before) +
                        Line("10:00:01.000", 8, "    #00 a.exe+0x10");
      if (summary)
        log += Line("10:00:01.100", 8, "RESUMO: fim com codigo 0xC0000409 em a.exe +0x10");
      log += Line("10:00:01.100", 8, endCode);
      auto scan = ScanBytes(log);
      CHECK(scan->runs.size() == 1 && strcmp(FindCause(scan->runs[0]).key, c.kind) == 0);
    }
  }
}

// Today's frames carry the nearest export, and a recursion is one line "(repetido N vezes)" whose
// next frame keeps its depth; module lines end with the version and "[mod]". The module and the
// offset are read as before, the mod list is whole, and the frames keep the log's numbers.
std::string NamedFramesLog(bool withSessionLine) {
  return Banner("10:00:00.000", 8, 4) +
         (withSessionLine ? Line("10:00:00.000", 8,
                                 "sessao: 2026-12-18, Windows 10.0.19045, jogo GTA5.exe versao "
                                 "1.0.3095.0, pagina de codigo ANSI 1252")
                          : std::string()) +
         Line("10:00:00.100", 8, "-- modulos carregados (1 min depois de abrir) --") +
         Line("10:00:00.100", 8,
              "  0000000140000000     80000 KB  ts 5F000000  C:\\Jogos\\GTA5\\GTA5.exe  versao "
              "1.0.3095.0 [mod]") +
         Line("10:00:00.100", 8,
              "  0000000190000000       200 KB  ts 62000000  C:\\Jogos\\GTA5\\scripts\\Meu Mod "
              "(v2).asi  sem versao [mod]") +
         Line("10:00:00.100", 8,
              "  0000000170000000      2048 KB  ts 00000000  C:\\windows\\system32\\ntdll.dll  "
              "versao "
              "10.0.19041.1") +
         Line("10:00:00.100", 8, "-- 3 modulos --") +
         Line("10:00:01.000", 8,
              "RESUMO: estouro de pilha em Meu Mod (v2).asi sem versao +0x45DD (Recurse+0x1D)") +
         Line("10:00:01.000", 8, "EXCECAO NAO TRATADA 0xC00000FD em ntdll.dll+0x100") +
         Line("10:00:01.000", 8, "    #00 ntdll.dll+0x100 (RtlCopyMemory+0x10)") +
         Line("10:00:01.000", 8,
              "    #01 Meu Mod (v2).asi+0x45DD (Recurse+0x1D) (repetido 37 vezes)") +
         Line("10:00:01.000", 8, "    #38 GTA5.exe+0x1234") +
         Line("10:00:01.100", 8,
              "FIM DO PROCESSO: NtTerminateProcess codigo 0xC00000FD (-1073741571)");
}

void FoldedAndNamedFramesReadAsLogged() {
  auto scan = ScanBytes(NamedFramesLog(true));
  CHECK(scan->runs.size() == 1);
  if (scan->runs.size() != 1) return;
  const RunSummary& run = scan->runs[0];
  CHECK(run.unhandled.frames.size() == 3);
  std::string probable = ProbableFrame(run, run.unhandled);
  CHECK(probable == "Meu Mod (v2).asi+0x45DD (Recurse+0x1D) (repetido 37 vezes)");
  CHECK(ModuleOfFrame(probable) == "Meu Mod (v2).asi");
  std::vector<const LoadedModule*> mods = ModsOf(run);
  CHECK(mods.size() == 1 && mods[0]->name == "Meu Mod (v2).asi" && mods[0]->stamp == 0x62000000);
  std::string text = RenderText(*scan);
  CHECK(text.find("    #01 Meu Mod (v2).asi+0x45DD (Recurse+0x1D) (repetido 37 vezes)\n") !=
        std::string::npos);
  CHECK(text.find("    #38 GTA5.exe+0x1234\n") != std::string::npos);
  CrashGroups groups;
  AddToGroups(groups, "a.log", 0, *scan);
  CHECK(groups.groups.size() == 1 && groups.groups[0].module == "Meu Mod (v2).asi" &&
        groups.groups[0].offset == "0x45DD");
}

// Without the "sessao:" line (a plug-in before it, or the line lost) the game's name is unknown:
// its executable, the one .exe of the module list, is still no mod.
void GameExecutableIsNoModWithoutASessionLine() {
  auto scan = ScanBytes(NamedFramesLog(false));
  CHECK(scan->runs.size() == 1);
  if (scan->runs.size() != 1) return;
  CHECK(scan->runs[0].game.empty());
  std::vector<const LoadedModule*> mods = ModsOf(scan->runs[0]);
  CHECK(mods.size() == 1 && mods[0]->name == "Meu Mod (v2).asi");
  CHECK(RenderText(*scan).find("GTA5.exe (ts") == std::string::npos);
}

// Two games at once, and a thread first seen while both ran (given to the newer) ends the older:
// the summary line it wrote just before its end goes with that end wherever the evidence moves
// it, and the newer game keeps its own. The stand-in game wrote two_games_late_thread.log so.
void SummaryLineMovesWithAGuessedEnd() {
  const std::string banners = Banner("10:00:00.000", 8, 4) + Banner("10:00:01.000", 20, 16);
  const std::string olderEnd =
      Line("10:00:02.000", 24, "RESUMO: fim com erro 0xC0000005 em a.exe sem versao +0x10") +
      Line("10:00:02.000", 24,
           "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)");
  const std::string newerEnd =
      Line("10:00:05.000", 20, "RESUMO: fim com codigo 0 em a.exe sem versao +0x20") +
      Line("10:00:05.000", 20, "FIM DO PROCESSO: NtTerminateProcess codigo 0x00000000 (0)");
  const std::string helperNamesTheOlder =
      "10:00:03.000 [ZK_CrashDump] pedido lido: pid 4, codigo 0xC0000005, tipo medio, com o "
      "marcador do fim, 0 faixas de heap; acesso ao jogo por handle herdado\r\n";
  const std::string logs[] = {
      // The helper names the older game's pid before the newer game ends.
      banners + olderEnd + helperNamesTheOlder + newerEnd,
      // The newer game's own end is a second end in the run the guess gave the first to.
      banners + olderEnd + newerEnd,
      // The newer game ends first; the guessed thread's end then cannot be the newer game's.
      banners + Line("10:00:01.500", 24, "contexto do jogo: script ScriptHookV rodando") +
          newerEnd + olderEnd,
  };
  for (const std::string& log : logs) {
    auto scan = ScanBytes(log);
    CHECK(scan->runs.size() == 2);
    if (scan->runs.size() != 2) continue;
    const RunSummary& older = scan->runs[0];
    const RunSummary& newer = scan->runs[1];
    CHECK(older.ended && older.endCode == 0xC0000005);
    CHECK(older.verdict == "fim com erro 0xC0000005 em a.exe sem versao +0x10");
    CHECK(newer.ended && newer.endCode == 0);
    CHECK(newer.verdict == "fim com codigo 0 em a.exe sem versao +0x20");
  }
}
} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "uso: zklog_cases_test FIXTURES\n");
    return 2;
  }
  fixtures = argv[1];
  BytesOfAPowerCutKeepTheNextGame();
  CutEndLineInventsNoCode();
  SystemModulesByNameWithoutAList();
  SampledCountsAreBounds();
  CodePagesDecoded();
  FinishedRunsKeepOnlyWhatIsShown();
  SummaryLineKeepsWhatTheEndingThreadWroteLast();
  SummaryLineMovesWithAGuessedEnd();
  FoldedAndNamedFramesReadAsLogged();
  GameExecutableIsNoModWithoutASessionLine();
  if (FailureCount() == 0) printf("zklog_cases_test: ok\n");
  return FailureCount() == 0 ? 0 : 1;
}
