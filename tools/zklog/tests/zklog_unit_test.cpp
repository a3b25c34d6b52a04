// Unit cases of zklog that golden files cannot show: the same answer however the bytes arrive
// (LF or CR LF, any chunking), bounded memory for a file without line breaks, the line prefix,
// the run router's decisions, the shared code names, and JSON that stays valid for any bytes.
//   zklog_unit_test FIXTURES_FOLDER
#include <string.h>

#include <random>

#include "test_support.h"

namespace {
std::string fixtures;

std::string Fixture(const char* name) { return ReadWholeFile(fixtures + "/" + name); }

std::string WithoutCarriageReturns(const std::string& bytes) {
  std::string lf;
  for (char c : bytes)
    if (c != '\r') lf += c;
  return lf;
}

void SameAnswerForLfAndCrLf() {
  for (const char* name : {"crash.log", "two_games.log", "edge_hang.log"}) {
    std::string crlf = Fixture(name);
    CHECK(crlf.find("\r\n") != std::string::npos);
    auto a = ScanBytes(crlf), b = ScanBytes(WithoutCarriageReturns(crlf));
    CHECK(RenderText(*a) == RenderText(*b));
    CHECK(RenderJson(*a) == RenderJson(*b));
  }
}

void SameAnswerForAnyChunking() {
  std::mt19937 random(7);
  // What a power cut leaves: a log cut short, zeros, then the next game's lines.
  std::string powerCut = Fixture("crash.log").substr(0, 30000) + std::string(8192, '\0') +
                         Fixture("killed.log") + std::string(3, '\0') + Fixture("gpu.log");
  for (const char* name : {"crash.log", "gpu.log", "edge_damaged.log", "edge_hang.log",
                           "same_second.log", "hang.log", ""}) {
    std::string bytes = *name ? Fixture(name) : powerCut;
    std::string whole = RenderJson(*ScanBytes(bytes));
    CHECK(whole == RenderJson(*ScanBytes(bytes, [] { return (size_t)1; })));
    CHECK(whole == RenderJson(*ScanBytes(bytes, [&random] { return (size_t)(random() % 5000); })));
    for (StopsFound stops : {kStopsAhead, kStopsInWrongState})
      CHECK(whole == RenderJson(*ScanBytes(
                         bytes, [&random] { return (size_t)(random() % 5000); }, stops)));
  }
  // Chunks that end where the zeros start, in the middle of them, and where they end.
  for (size_t cut : {(size_t)30000, (size_t)30001, (size_t)34096, (size_t)38192}) {
    std::string whole = RenderJson(*ScanBytes(powerCut));
    for (StopsFound stops : {kStopsAsFed, kStopsAhead, kStopsInWrongState}) {
      bool first = true;
      auto twoChunks = [&first, cut] {
        bool wasFirst = first;
        first = false;
        return wasFirst ? cut : SIZE_MAX;
      };
      CHECK(whole == RenderJson(*ScanBytes(powerCut, twoChunks, stops)));
    }
  }
}

// Logs one after the other with the damage a power cut leaves (NUL runs, one of them across a
// chunk's end, a single NUL as a chunk's last byte): the file reader, which reads a chunk ahead
// and finds its line stops in a thread of its own, gives the runs the bytes fed in one piece do.
void FileReadAheadGivesTheSameRuns() {
  const size_t kChunk = 1 << 20; // the reader's
  std::string bytes;
  for (int copy = 0; bytes.size() < 3 * kChunk + kChunk / 2; ++copy)
    bytes += Fixture(copy % 2 ? "crash.log" : "two_games.log");
  bytes.replace(kChunk - 5000, 9000, 9000, '\0');
  bytes[2 * kChunk - 1] = '\0';
  bytes.replace(2 * kChunk + 7000, 3, 3, '\0');
  const char* path = "zklog_unit_read_ahead.log";
  FILE* file = fopen(path, "wb");
  CHECK(file && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  if (file) fclose(file);
  LogScan read;
  ScanFile(path, read);
  remove(path);
  CHECK(read.problems.readError.empty());
  auto fed = ScanBytes(bytes);
  CHECK(read.runs.size() > 20);
  CHECK(RenderJson(read) == RenderJson(*fed));
  CHECK(RenderText(read) == RenderText(*fed));
}

void FileWithoutLineBreaksCostsOneLine() {
  LogScan scan;
  std::string block(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    FeedBytes(scan, block.data(), block.size());
    CHECK(scan.pending.size() <= kMaxLineBytes);
  }
  EndScan(scan);
  CHECK(scan.problems.longLines == 1);
  CHECK(scan.problems.unreadableLines == 1);
  CHECK(scan.problems.lastLineCut);
  CHECK(scan.runs.empty());
}

void PrefixCases() {
  struct Case {
    const char* raw;
    bool valid;
    uint64_t thread;
    const char* text;
  } cases[] = {
      {"09:05:03.007 [t812] vivo", true, 812, "vivo"},
      {"23:59:60.999 [t4] x", true, 4, "x"},
      {"00:00:00.000 [ZK_CrashDump] pedido lido", true, kHelperThread, "pedido lido"},
      {"09:05:03.007 [t812] ", true, 812, ""},
      {"24:00:00.000 [t1] x", false, 0, ""},
      {"09:60:00.000 [t1] x", false, 0, ""},
      {"09:05:03.07 [t812] x", false, 0, ""},
      {"09:05:03.007 [t] x", false, 0, ""},
      {"09:05:03.007 [t12]x", false, 0, ""},
      {"09:05:03.007 [t99999999999999999999] x", false, 0, ""},
      {"09:05:03.007 [ZK_CrashDum] x", false, 0, ""},
      {"9:05:03.007 [t1] x", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    LogLine line;
    bool valid = ParseLogLine(c.raw, line);
    CHECK(valid == c.valid);
    if (valid && c.valid) {
      CHECK(line.thread == c.thread);
      CHECK(line.text == c.text);
    }
  }
  // A cut record followed by the next one on the same line: the second is found.
  std::string joined = "10:00:00.000 [t1] EXCECAO NAO TRA10:00:00.001 [t2] vivo";
  CHECK(FindJoinedLine(joined) == 33);
  CHECK(FindJoinedLine("10:00:00.000 [t1]   [RCX] 0xC81622: 00") == std::string_view::npos);
}

std::string Banner(const char* time, int thread, int pid) {
  return std::string(time) + " [t" + std::to_string(thread) +
         "] ==== ZK_CrashLog 1.5.1 iniciado (pid " + std::to_string(pid) + ") ====\r\n";
}

std::string Line(const char* time, int thread, const char* text) {
  return std::string(time) + " [t" + std::to_string(thread) + "] " + text + "\r\n";
}

void RouterDecisions() {
  // A game killed without a word, and the next one 20 s later reusing its loader thread's id:
  // the old run is gone, the id belongs to the new one.
  std::string log = Banner("10:00:00.000", 8, 4) + Line("10:00:00.001", 12, "vivo") +
                    Banner("10:00:20.000", 12, 16) +
                    Line("10:00:21.000", 12, "EXCECAO NAO TRATADA 0xC0000005 em a.exe+0x1");
  auto scan = ScanBytes(log);
  CHECK(scan->runs.size() == 2);
  CHECK(!scan->runs[0].unhandled.present);
  CHECK(scan->runs[1].unhandled.present);
  CHECK(scan->problems.guessedThreads == 0);

  // The same pid again means the first process is gone, even a second later.
  log = Banner("10:00:00.000", 8, 4) + Banner("10:00:01.000", 20, 4) +
        Line("10:00:02.000", 24, "vivo");
  scan = ScanBytes(log);
  CHECK(scan->runs.size() == 2 && scan->runs[0].lines == 1 && scan->runs[1].lines == 2);
  CHECK(scan->problems.guessedThreads == 0);

  // Two games at once: a thread seen first while both run goes to the newer, and is a guess
  // once what it writes changes an answer.
  log = Banner("10:00:00.000", 8, 4) + Banner("10:00:01.000", 20, 16) +
        Line("10:00:02.000", 24, "vivo") + Line("10:00:03.000", 8, "vivo");
  scan = ScanBytes(log);
  CHECK(scan->runs[0].lines == 2 && scan->runs[1].lines == 2);
  CHECK(scan->problems.guessedThreads == 0);
  scan = ScanBytes(log + Line("10:00:04.000", 24, "EXCECAO 0xC0000005 em a.exe+0x1 (n=1)"));
  CHECK(scan->runs[1].lastByCode.size() == 1 && scan->problems.guessedThreads == 1);

  // A game whose end report came 30 s before the next banner is closed: no guess.
  log = Banner("10:00:00.000", 8, 4) +
        Line("10:00:01.000", 8, "FIM DO PROCESSO: NtTerminateProcess codigo 0x00000000 (0)") +
        Banner("10:00:31.000", 20, 16) + Line("10:00:32.000", 24, "vivo");
  scan = ScanBytes(log);
  CHECK(scan->runs[1].lines == 2 && scan->problems.guessedThreads == 0);

  // A guess belongs to the games open when it was made: a later game alone, whose thread has the
  // id a guessed thread had (Windows gives ids again), guesses nothing.
  log = Banner("10:00:00.000", 8, 4) + Banner("10:00:01.000", 20, 16) +
        Line("10:00:02.000", 24, "vivo") + Line("10:00:03.000", 8, "vivo") +
        Banner("10:10:00.000", 30, 40) + Line("10:10:01.000", 24, "vivo") +
        Line("10:10:02.000", 24, "EXCECAO 0xC0000005 em a.exe+0x1 (n=1)") +
        Line("10:10:03.000", 24,
             "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)");
  scan = ScanBytes(log);
  CHECK(scan->runs.size() == 3 && scan->runs[2].ended && scan->runs[2].lastByCode.size() == 1);
  CHECK(scan->problems.guessedThreads == 0);
  CHECK(!scan->runs[2].endGuessed);

  // Time of day wraps at midnight: a game silent for 20 s across it is still open.
  log = Banner("23:59:50.000", 8, 4) + Banner("00:00:10.000", 20, 16) +
        Line("00:00:11.000", 24, "MESSAGEBOX [a] b");
  scan = ScanBytes(log);
  CHECK(scan->problems.guessedThreads == 1);
}

std::string HelperLine(const char* time, const char* text) {
  return std::string(time) + " [ZK_CrashDump] " + text + "\r\n";
}

// Two games of one folder crash together and both helpers run at once: a helper's result line
// carries no pid, but each plug-in writes its "terminou" line right after its own helper exits.
void HelperResultsGoToTheGameTheirHelperServed() {
  const char* kDumpA =
      "dump medio: GRAVADO C:\\jogo\\ZK_CrashLog_20261217_100000.dmp (300 KB, 2000 ms, com a "
      "excecao, 0 faixas de heap)";
  const char* kDumpB =
      "dump medio: GRAVADO C:\\jogo\\ZK_CrashLog_20261217_100000_2.dmp (301 KB, 2100 ms, com a "
      "excecao, 0 faixas de heap)";
  const char* kEnded = "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)";
  std::string start = Banner("10:00:00.000", 8, 4) + Banner("10:00:00.010", 20, 16) +
                      Line("10:00:05.000", 8,
                           "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)") +
                      Line("10:00:05.001", 20,
                           "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)") +
                      Line("10:00:05.010", 8,
                           "minidump: ZK_CrashDump.exe iniciado (pid 30); o resultado sai nas "
                           "linhas [ZK_CrashDump] abaixo") +
                      Line("10:00:05.011", 20,
                           "minidump: ZK_CrashDump.exe iniciado (pid 34); o resultado sai nas "
                           "linhas [ZK_CrashDump] abaixo") +
                      HelperLine("10:00:05.030",
                                 "pedido lido: pid 4, codigo 0xC0000005, tipo medio, com a "
                                 "excecao, 0 faixas de heap; acesso ao jogo por handle herdado") +
                      HelperLine("10:00:05.040",
                                 "pedido lido: pid 16, codigo 0xC0000005, tipo medio, com a "
                                 "excecao, 0 faixas de heap; acesso ao jogo por handle herdado");
  // The first game's helper ends first, then the second's.
  auto scan =
      ScanBytes(start + HelperLine("10:00:07.000", kDumpA) + Line("10:00:07.001", 8, kEnded) +
                HelperLine("10:00:07.100", kDumpB) + Line("10:00:07.101", 20, kEnded));
  CHECK(scan->runs.size() == 2);
  CHECK(AfterLastSeparator(scan->runs[0].dumpPath) == "ZK_CrashLog_20261217_100000.dmp");
  CHECK(AfterLastSeparator(scan->runs[1].dumpPath) == "ZK_CrashLog_20261217_100000_2.dmp");
  CHECK(scan->problems.guessedDumps == 0);
  // The second game's helper ends first.
  scan = ScanBytes(start + HelperLine("10:00:07.000", kDumpB) + Line("10:00:07.001", 20, kEnded) +
                   HelperLine("10:00:07.100", kDumpA) + Line("10:00:07.101", 8, kEnded));
  CHECK(AfterLastSeparator(scan->runs[0].dumpPath) == "ZK_CrashLog_20261217_100000.dmp");
  CHECK(AfterLastSeparator(scan->runs[1].dumpPath) == "ZK_CrashLog_20261217_100000_2.dmp");
  CHECK(scan->problems.guessedDumps == 0);
  // Both results come before either "terminou" line: they are paired in order, and that is a guess.
  scan = ScanBytes(start + HelperLine("10:00:07.000", kDumpA) + HelperLine("10:00:07.001", kDumpB) +
                   Line("10:00:07.002", 8, kEnded) + Line("10:00:07.003", 20, kEnded));
  CHECK(AfterLastSeparator(scan->runs[0].dumpPath) == "ZK_CrashLog_20261217_100000.dmp");
  CHECK(AfterLastSeparator(scan->runs[1].dumpPath) == "ZK_CrashLog_20261217_100000_2.dmp");
  CHECK(scan->problems.guessedDumps == 1);
  CHECK(GuessText(scan->problems).find("dump") != std::string::npos);
  // A result that disagrees with a helper's exit code is not that helper's: code 0 takes the
  // written dump even when the line saying why none was written came first.
  scan = ScanBytes(start + HelperLine("10:00:07.000", "dbghelp.dll indisponivel (erro 126)") +
                   HelperLine("10:00:07.001", kDumpB) + Line("10:00:07.002", 20, kEnded) +
                   Line("10:00:07.003", 8,
                        "minidump: ZK_CrashDump.exe terminou com codigo 2 (nenhum dump gravado)"));
  CHECK(scan->runs[0].dumpPath.empty() &&
        StartsWith(scan->runs[0].dumpProblem, "minidump: ZK_CrashDump.exe terminou com codigo 2"));
  CHECK(AfterLastSeparator(scan->runs[1].dumpPath) == "ZK_CrashLog_20261217_100000_2.dmp");
  CHECK(scan->problems.guessedDumps == 0);
  // Neither plug-in says its helper ended (the helper's watchdog ended both games): the results
  // go to those games once no helper can still be running, never to a later game's helper.
  scan = ScanBytes(start + HelperLine("10:00:07.000", kDumpA) + Banner("10:10:00.000", 40, 44) +
                   Line("10:10:01.000", 40,
                        "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)") +
                   Line("10:10:01.010", 40,
                        "minidump: ZK_CrashDump.exe iniciado (pid 50); o resultado sai nas linhas "
                        "[ZK_CrashDump] abaixo") +
                   HelperLine("10:10:01.020",
                              "pedido lido: pid 44, codigo 0xC0000005, tipo medio, com a excecao, "
                              "0 faixas de heap; acesso ao jogo por handle herdado") +
                   HelperLine("10:10:02.000", "dbghelp.dll indisponivel (erro 126)") +
                   Line("10:10:02.001", 40,
                        "minidump: ZK_CrashDump.exe terminou com codigo 2 (nenhum dump gravado)"));
  CHECK(scan->runs.size() == 3);
  CHECK(scan->runs[2].dumpPath.empty());
  CHECK(scan->runs[0].dumpPath.empty() != scan->runs[1].dumpPath.empty());
  // A file that ends while both helpers run still gives every result line to a game.
  scan = ScanBytes(start + HelperLine("10:00:07.000", kDumpA));
  CHECK(scan->runs[0].dumpPath.empty() != scan->runs[1].dumpPath.empty());
}

// Finished runs are kept packed; a line that reaches one later (its helper's, after the next game
// started) unpacks it, and it is packed again with the line: more runs than stay unpacked at once,
// each with what it had before and the dump its helper wrote.
void FinishedRunsReachedAgainKeepTheirFacts() {
  const int kGames = 20;
  std::string log;
  char time[16];
  for (int game = 0; game <= kGames; ++game) {
    // Each game ends, and the next starts 30 s later: the ended one is closed and packed.
    snprintf(time, sizeof time, "10:%02d:00.000", game);
    log += Banner(time, 8, 100 + game);
    snprintf(time, sizeof time, "10:%02d:01.000", game);
    log += Line(time, 8, "EXCECAO NAO TRATADA 0xC0000005 em a.exe+0x1");
    log += Line(time, 8, ("    #00 mod" + std::to_string(game) + ".asi+0x1234").c_str());
    log += Line(time, 8, "    #01 a.exe+0x10");
    log += Line(time, 8, "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)");
  }
  for (int game = 0; game < kGames; ++game) {
    snprintf(time, sizeof time, "10:30:%02d.000", game);
    std::string request = "pedido lido: pid " + std::to_string(100 + game) +
                          ", codigo 0xC0000005, tipo medio, com a excecao, 0 faixas de heap";
    std::string result = "dump medio: GRAVADO C:\\jogo\\jogo" + std::to_string(game) +
                         ".dmp (300 KB, 2000 ms, com a excecao, 0 faixas de heap)";
    log += HelperLine(time, request.c_str()) + HelperLine(time, result.c_str());
  }
  auto scan = ScanBytes(log);
  CHECK(scan->runs.size() == kGames + 1);
  for (int game = 0; game < kGames && game < (int)scan->runs.size(); ++game) {
    const RunSummary& run = scan->runs[game];
    CHECK(run.pid == (unsigned long long)(100 + game) && run.ended && run.lines == 7);
    CHECK(run.unhandled.frames.size() == 2 &&
          run.unhandled.frames[0] == "mod" + std::to_string(game) + ".asi+0x1234");
    CHECK(AfterLastSeparator(run.dumpPath) == "jogo" + std::to_string(game) + ".dmp");
  }
}

struct ProductName {
  uint32_t value;
  const char* name;
};
// The plug-in's own table, as the plug-in compiles it: zklog must name every row alike.
const ProductName kProductNames[] = {
#include "gpu/result_name_table.inc"
};

void CodeNamesComeFromTheProductTable() {
  for (const ProductName& row : kProductNames) CHECK(strcmp(CodeName(row.value), row.name) == 0);
  CHECK(sizeof kProductNames / sizeof kProductNames[0] >= 24);
  CHECK(strcmp(CodeName(0x887A0005), "DXGI_ERROR_DEVICE_REMOVED") == 0);
  CHECK(strcmp(CodeName(0x00000000), "S_OK") == 0);
  CHECK(strcmp(CodeName(0xC0000005), "STATUS_ACCESS_VIOLATION") == 0);
  CHECK(strcmp(CodeName(0xC0000602), "STATUS_FAIL_FAST_EXCEPTION") == 0);
  CHECK(strcmp(CodeName(0x12345678), "sem nome na tabela") == 0);
  CHECK(KindOfCode(0xE06D7363) == kCppException && KindOfCode(0x40010005) == kOtherException);
}

void JsonStaysValidForAnyBytes() {
  std::string log = Banner("10:00:00.000", 8, 4);
  log +=
      "10:00:01.000 [t8] MESSAGEBOX "
      "[\"\\\x01\x7f\xc3\xa7\xe6\xb8\xb8\xff\xfe\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80] x\r\n";
  log += std::string("\x00\x1b[2J\r\n", 7);
  log += "10:00:02.000 [t8] FIM DO PROCESSO: NtTerminateProcess codigo 0x00000001 (1)\r\n";
  auto scan = ScanBytes(log);
  std::string json = RenderJson(*scan);
  CHECK(IsValidJson(json));
  // Valid UTF-8 (c-cedilla, a CJK character) passes unchanged; the rest is escaped or re-encoded.
  CHECK(json.find("\xc3\xa7\xe6\xb8\xb8") != std::string::npos);
  CHECK(json.find("\\\"\\\\\\u0001\\u007f") != std::string::npos);
  std::string text = RenderText(*scan);
  CHECK(text.find('\x1b') == std::string::npos && text.find('\x01') == std::string::npos);
  for (const char* name : {"crash.log", "gpu.log", "edge_damaged.log", "edge_cpp_and_filter.log",
                           "hang.log", "fallback.log"})
    CHECK(IsValidJson(RenderJson(*ScanBytes(Fixture(name)))));
}

// A log written with [log] Privado on holds placeholders where paths and memory texts named the
// player; they are read like any other text of a path, in both outputs.
void PlaceholdersOfPrivateLogsReadAsPaths() {
  std::string log = Banner("10:00:00.000", 8, 4);
  log += Line("10:00:00.001", 8,
              "log: a pasta do plug-in nao aceita escrita (erro 5); log e dumps em "
              "%USERPROFILE%\\AppData\\Local\\ZK_CrashLog\\");
  log += Line("10:00:01.000", 8, "EXCECAO NAO TRATADA 0xC0000005 em a.exe+0x1");
  log += Line("10:00:01.001", 8, "  RDX = 0000000000A01000 texto \"USERNAME=<usuario> %s %n\"");
  log += Line("10:00:01.002", 8, "-- modulos carregados (no fim) --");
  log += Line("10:00:01.003", 8,
              "  0000000140000000      1024 KB  ts 5F000000  \\\\<computador>\\jogos\\a.exe");
  log += Line("10:00:01.004", 8,
              "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)");
  log +=
      "10:00:02.000 [ZK_CrashDump] dump medio: GRAVADO %USERPROFILE%\\AppData\\Local\\"
      "ZK_CrashLog\\ZK_CrashLog_20261218_100002.dmp (2048 KB, 900 ms, com a excecao, 0 faixas "
      "de heap)\r\n";
  auto scan = ScanBytes(log);
  CHECK(scan->runs.size() == 1);
  const RunSummary& run = scan->runs[0];
  CHECK(run.fallbackFolder == "%USERPROFILE%\\AppData\\Local\\ZK_CrashLog\\");
  CHECK(run.dumpPath ==
        "%USERPROFILE%\\AppData\\Local\\ZK_CrashLog\\ZK_CrashLog_20261218_100002.dmp");
  std::string json = RenderJson(*scan);
  CHECK(IsValidJson(json));
  CHECK(json.find("\"file\":\"ZK_CrashLog_20261218_100002.dmp\"") != std::string::npos);
  CHECK(json.find("%USERPROFILE%") != std::string::npos);
  std::string text = RenderText(*scan);
  CHECK(text.find("dump: ZK_CrashLog_20261218_100002.dmp, gravado") != std::string::npos);
  CHECK(text.find("%USERPROFILE%\\AppData\\Local\\ZK_CrashLog\\") != std::string::npos);
}

// A log of today's plug-in: the verdict line first in the unhandled and end reports, frames with
// the nearest export, module lines ending with the file version.
void VerdictComesFirstAndGivesTheAccessDetail() {
  std::string log = Banner("10:00:00.000", 8, 4);
  log += Line("10:00:00.100", 8, "-- modulos carregados (1 min depois de abrir) --");
  log += Line("10:00:00.100", 8,
              "  0000000170000000      2048 KB  ts 00000000  C:\\windows\\system32\\ntdll.dll  "
              "versao 6.1.7601.24545");
  log +=
      Line("10:00:00.100", 8,
           "  0000000140000000       800 KB  ts 5F000000  Z:\\jogo\\zk_host.exe  sem versao [mod]");
  log += Line("10:00:00.100", 8, "-- 2 modulos --");
  const char* verdict =
      "RESUMO: acesso ESCRITA em 0x0 (ponteiro nulo) em zk_host.exe sem versao +0x44F0";
  log += Line("10:00:01.000", 8, verdict);
  log += Line("10:00:01.000", 8, "EXCECAO NAO TRATADA 0xC0000005 em ntdll.dll+0x100");
  log += Line("10:00:01.000", 8, "    #00 ntdll.dll+0x100 (RtlCopyMemory+0x10)");
  log += Line("10:00:01.000", 8, "    #01 zk_host.exe+0x44F0");
  log += Line("10:00:01.000", 8,
              "  memoria: privada 1 MB, working set 2 MB, pico 3 MB | sistema livre 4 MB de 5 MB, "
              "commit livre 6 MB");
  log += Line("10:00:01.100", 8,
              "RESUMO: acesso LEITURA em 0x8 (ponteiro nulo) em outro.dll sem versao +0x10");
  log += Line("10:00:01.100", 8,
              "FIM DO PROCESSO: NtTerminateProcess codigo 0xC0000005 (-1073741819)");
  auto scan = ScanBytes(log);
  std::string text = RenderText(*scan);
  size_t heading = text.find("-- jogo 1 de 1 --\n");
  CHECK(heading != std::string::npos);
  CHECK(text.compare(heading + 18, strlen(verdict) + 1, std::string(verdict) + "\n") == 0);
  CHECK(text.find("    acesso ESCRITA em 0x0 (ponteiro nulo)\n") != std::string::npos);
  // The version after the path is not part of the module's name: ntdll stays a system module.
  CHECK(text.find("modulo provavel: zk_host.exe (zk_host.exe+0x44F0)") != std::string::npos);
  std::string json = RenderJson(*scan);
  CHECK(IsValidJson(json));
  CHECK(json.find("\"resumo\":\"acesso ESCRITA em 0x0 (ponteiro nulo) em zk_host.exe sem versao "
                  "+0x44F0\"") != std::string::npos);
  CHECK(json.find("\"details\":[\"acesso ESCRITA em 0x0 (ponteiro nulo)\"]") != std::string::npos);
  // A log written before the verdict line has no "resumo" at all; today's has it.
  CHECK(RenderJson(*ScanBytes(Fixture("older/crash.log"))).find("\"resumo\"") == std::string::npos);
  CHECK(RenderJson(*ScanBytes(Fixture("crash.log"))).find("\"resumo\":\"acesso ESCRITA em 0x0 ") !=
        std::string::npos);
}
} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "uso: zklog_unit_test FIXTURES\n");
    return 2;
  }
  fixtures = argv[1];
  SameAnswerForLfAndCrLf();
  SameAnswerForAnyChunking();
  FileReadAheadGivesTheSameRuns();
  FileWithoutLineBreaksCostsOneLine();
  PrefixCases();
  RouterDecisions();
  HelperResultsGoToTheGameTheirHelperServed();
  CodeNamesComeFromTheProductTable();
  JsonStaysValidForAnyBytes();
  PlaceholdersOfPrivateLogsReadAsPaths();
  VerdictComesFirstAndGivesTheAccessDetail();
  FinishedRunsReachedAgainKeepTheirFacts();
  if (FailureCount() == 0) printf("zklog_unit_test: ok\n");
  return FailureCount() == 0 ? 0 : 1;
}
