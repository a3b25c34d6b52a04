// The device-removal watch in a running host with the stand-in script host and Direct3D 12
// runtime, on the product's real timings (30 s settling, 500 ms polls): each case runs about
// 35 to 65 seconds. The watch thread's lines are told apart by their thread tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "gpu_game.h"

namespace {
const char kStarted[] =
    "gpu: vigia da remocao iniciada (GetDeviceRemovedReason agora = 0x00000000 S_OK; consulta a "
    "cada 500 ms)";
const char kOnlyHolder[] =
    "gpu: ATENCAO: ninguem mais segura este device - pode NAO ser o do jogo. A vigia segue, mas o "
    "DRED pode vir vazio. Avise com esta linha.";
const char kEnd[] = "gpu: fim do relato da remocao (a vigia para aqui)";
// Callers append the pending operations as "[index]NAME " entries; the space after the last one is
// part of the line.
const char kPendingHead[] =
    "    NAO concluidas (a primeira e' a suspeita mais provavel; o contador pode "
    "atrasar e a falha estar algumas adiante): ";

// One log line cut into its parts. The time is wall-clock, so two values can be subtracted only
// within the same day.
struct RawLine {
  double seconds; // since midnight
  std::string thread;
  std::string text;
};

// Expects lines shaped like "01:02:03.500 [7] text": the time fills columns 0 to 11, the bracket
// is at 13 and the thread tag starts at 14. Only text closed by CRLF counts as a line, so an
// unfinished last line is left out.
std::vector<RawLine> RawLog(const std::string& game) {
  std::string bytes = ReadFileBytes(game + "\\ZK_CrashLog.log");
  std::vector<RawLine> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string raw = bytes.substr(start, end - start);
    size_t close = raw.find("] ");
    // Lines of another shape are passed over before std::stoi sees them, as it throws on text that
    // is not a number.
    if (raw.size() < 16 || raw[13] != '[' || close == std::string::npos) continue;
    // For 01:02:03.500 this gives 3600 + 120 + 3 + 0.5 = 3723.5.
    double seconds = std::stoi(raw.substr(0, 2)) * 3600 + std::stoi(raw.substr(3, 2)) * 60 +
                     std::stoi(raw.substr(6, 2)) + std::stoi(raw.substr(9, 3)) / 1000.0;
    lines.push_back({seconds, raw.substr(14, close - 14), raw.substr(close + 2)});
  }
  return lines;
}

// The lines of the thread that wrote the first line starting with `head`, from that line on.
std::vector<RawLine> ThreadFrom(const std::vector<RawLine>& log, const std::string& head) {
  // While this is empty the loop is still looking for the head; the first match then fixes the
  // thread for the rest. With no match the result stays empty, so callers check its size before
  // indexing.
  std::vector<RawLine> lines;
  for (const RawLine& line : log) {
    if (lines.empty() && line.text.compare(0, head.size(), head) != 0) continue;
    if (lines.empty() || line.thread == lines[0].thread) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Texts(const std::vector<RawLine>& lines, size_t from = 0) {
  std::vector<std::string> texts;
  for (size_t i = from; i < lines.size(); ++i) texts.push_back(lines[i].text);
  return texts;
}

// The result points into `log`, so the vector has to outlive it and stay unchanged; a temporary
// must not be passed. Null means that no line starts with `head`.
const RawLine* Find(const std::vector<RawLine>& log, const std::string& head) {
  for (const RawLine& line : log)
    if (line.text.compare(0, head.size(), head) == 0) return &line;
  return nullptr;
}

// "gpu: device D3D12 <pointer> obtido (N referencias com a nossa); D3D12Core: <game>\D3D12Core.dll"
void ExpectObtained(const std::string& line, int references) {
  const std::string head = "gpu: device D3D12 ";
  const std::string middle =
      " obtido (" + std::to_string(references) + " referencias com a nossa); D3D12Core: ";
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on with its next
  // check.
  ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
  size_t at = line.find(middle);
  ASSERT_EQ(at, head.size() + 16) << line; // %p: 16 hex digits
  const std::string core = "\\D3D12Core.dll";
  EXPECT_EQ(line.substr(line.size() - core.size()), core) << line;
}

// Checks the report from its headline: memory, game context, then `dred` and the end line.
void ExpectReport(const std::vector<RawLine>& watch, size_t headline, const std::string& reason,
                  const std::vector<std::string>& dred) {
  // Guards the fixed offsets below: headline, memory and context, plus at least one line after
  // them.
  ASSERT_LT(headline + 3, watch.size());
  EXPECT_EQ(watch[headline].text, "GPU REMOVIDA: GetDeviceRemovedReason = " + reason);
  EXPECT_EQ(watch[headline + 1].text.compare(0, 11, "  memoria: "), 0) << watch[headline + 1].text;
  EXPECT_EQ(watch[headline + 2].text.compare(0, 38, "  contexto do jogo (na remocao da GPU,"), 0)
      << watch[headline + 2].text;
  // The context block can have a varying number of lines, so the DRED part is found by its prefix.
  // If it is absent, `first` reaches the end and the comparison fails against an empty list.
  size_t first = headline + 3;
  while (first < watch.size() && watch[first].text.compare(0, 6, "  DRED") != 0) ++first;
  std::vector<std::string> expected = dred;
  // The comparison runs to the last line of the thread, so it also proves that the watch logs
  // nothing after its end line.
  expected.push_back(kEnd);
  EXPECT_EQ(Texts(watch, first), expected);
}

std::string MakeWatchGame(const std::string& ini, const std::string& switches = "") {
  std::string game = MakeGpuGame(ini, switches);
  CopyBuildFile(game, "ScriptHookV.dll");
  return game;
}
} // namespace

TEST(RemovalWatch, SharedDeviceRemovedOnRequestIsReportedWithItsDred) {
  std::string game = MakeWatchGame(
      "[gpu]\r\nDRED=1\r\nDREDFalhaDePagina=1\r\n[teste]\r\nRemoverDeviceApos=60\r\n");
  // The game makes its device after DRED is on and holds it, as a real game does.
  HostRun run = RunHost(game,
                        "pre ScriptHookV.dll waitlog \"gpu: DRED ligado\" 20000 d3d12_device "
                        "waitlog \"gpu: fim do relato\" 150000 exit 0",
                        180000);
  ASSERT_FALSE(run.timedOut);
  std::vector<RawLine> log = RawLog(game);
  std::vector<RawLine> watch = ThreadFrom(log, "gpu: device D3D12 ");
  ASSERT_GE(watch.size(), 4u) << run.output;
  // Two references: the one held by the host's d3d12_device step and the watch's own.
  ExpectObtained(watch[0].text, 2);
  EXPECT_EQ(watch[1].text, kStarted);
  EXPECT_EQ(
      watch[2].text,
      "TESTE: [teste] RemoverDeviceApos=60: chamando ID3D12Device5::RemoveDevice AGORA. O jogo "
      "vai fechar com erro de GPU - e' o esperado.");
  // At most eight operations are listed on each side of the stopping point. With 3 of 20 done,
  // that is [0] to [2] completed and [3] to [10] pending; with 20 of 22, it is [12] to [19] and
  // then [20] and [21]. The totals add up as 3 stopped midway + 1 complete + 1 not begun = 5
  // lists.
  ExpectReport(
      watch, 3, "0x887A0005 (DXGI_ERROR_DEVICE_REMOVED)",
      {
          "  DRED lista 00000000000000A1 \"ListaSombras\" na fila 00000000000000B1 \"FilaDireta\": "
          "3 de 20 operacoes concluidas",
          "    ultimas concluidas: [0]BEGINEVENT [1]SETMARKER [2]RESOURCEBARRIER ",
          std::string(kPendingHead) + "[3]DRAWINSTANCED [4]DRAWINDEXEDINSTANCED [5]DISPATCH "
                                      "[6]COPYRESOURCE [7]ENDEVENT [8]PRESENT "
                                      "[9]CLEARRENDERTARGETVIEW [10]EXECUTEINDIRECT ",
          "  DRED lista 00000000000000A2 \"(sem nome)\" na fila 00000000000000B1 \"(sem nome)\": "
          "20 de 22 operacoes concluidas",
          "    ultimas concluidas: [12]BEGINEVENT [13]RESOURCEBARRIER [14]DRAWINSTANCED "
          "[15]DISPATCH "
          "[16]COPYBUFFERREGION [17]DISPATCHRAYS [18]ESTIMATEMOTION [19]ENDEVENT ",
          std::string(kPendingHead) + "[20]? [21]? ",
          "  DRED lista 00000000000000A3 \"P?s-processo\" na fila 00000000000000B2 \"Fila de "
          "c?pia\": 1 de 4 operacoes concluidas",
          "    ultimas concluidas: [0]BEGINEVENT ",
          std::string(kPendingHead) + "[1]DISPATCH [2]DISPATCH [3]ENDEVENT ",
          "  DRED breadcrumbs: 5 listas no total; 3 paradas no meio (detalhadas acima: 3); 1 "
          "concluidas "
          "por inteiro; 1 sem nenhuma operacao concluida (uma delas pode ter parado logo na "
          "primeira)",
          "  DRED falha de pagina: endereco de GPU 0x7FF00123000",
          "    alocacao existente no endereco: RESOURCE \"TexturaDoCeu\"",
          "    alocacao existente no endereco: HEAP \"HeapPrincipal\"",
          "    alocacao LIBERADA ha pouco no endereco: COMMAND_LIST \"(sem nome)\"",
          "    alocacao LIBERADA ha pouco no endereco: ? \"Velho\"",
      });
  EXPECT_EQ(Find(log, kOnlyHolder), nullptr);
  size_t removals = 0;
  // Stepping one past each match keeps the search from finding the same call again.
  for (size_t at = 0; (at = run.output.find("d3d12: RemoveDevice", at)) != std::string::npos; ++at)
    ++removals;
  EXPECT_EQ(removals, 1u) << run.output;
  // Counted from the sampler's start, so never at the first poll 30 s after it.
  const RawLine* sampler = Find(log, "contexto do jogo: script ScriptHookV rodando");
  ASSERT_NE(sampler, nullptr);
  // watch[2] is the line written just before the removal call. A delay counted as over at the
  // first poll would give a difference of about 30 and fail here.
  EXPECT_GE(watch[2].seconds - sampler->seconds, 59.9);
}

// The host only loads d3d12.dll and makes no device, so the watch's reference is the sole one. The
// hang comes after the removal test was skipped, so a report can appear only if polling went on.
TEST(RemovalWatch, OnlyHolderWithoutDevice5WarnsSkipsTheTestAndKeepsPolling) {
  std::string game =
      MakeWatchGame("[gpu]\r\nVigiaRemocao=1\r\n[teste]\r\nRemoverDeviceApos=1\r\n", "no-device5");
  // Nobody holds the device but the watch; later the GPU hangs on its own.
  HostRun run =
      RunHost(game,
              "pre ScriptHookV.dll load d3d12.dll waitlog \"nada feito\" 90000 sleep 2000 "
              "d3d12_hang waitlog \"gpu: fim do relato\" 10000 exit 0",
              120000);
  ASSERT_FALSE(run.timedOut);
  std::vector<RawLine> log = RawLog(game);
  std::vector<RawLine> watch = ThreadFrom(log, "gpu: device D3D12 ");
  ASSERT_GE(watch.size(), 5u) << run.output;
  ExpectObtained(watch[0].text, 1);
  EXPECT_EQ(watch[1].text, kOnlyHolder);
  EXPECT_EQ(watch[2].text, kStarted);
  EXPECT_EQ(watch[3].text,
            "TESTE: [teste] RemoverDeviceApos=1, mas o device nao tem ID3D12Device5 (0x80004002): "
            "nada feito");
  // DRED was never switched on for this device.
  ExpectReport(
      watch, 4, "0x887A0006 (DXGI_ERROR_DEVICE_HUNG)",
      {
          "  DRED breadcrumbs: 0x887A0022 (DXGI_ERROR_NOT_CURRENTLY_AVAILABLE) = o DRED nao estava "
          "ligado quando este device foi criado ([gpu] DRED=1)",
          "  DRED falha de pagina: 0x887A0022 (DXGI_ERROR_NOT_CURRENTLY_AVAILABLE) = desligada "
          "([gpu] "
          "DREDFalhaDePagina=1) ou nao houve",
      });
  EXPECT_EQ(run.output.find("d3d12: RemoveDevice"), std::string::npos) << run.output;
}

// The 5 s delay is already over when the 30 s of settling end, so removal is due at the first
// poll. Without the DRED interface the whole DRED part shrinks to one line.
TEST(RemovalWatch, DeviceWithoutDredInterfaceIsSaidInTheReport) {
  std::string game =
      MakeWatchGame("[gpu]\r\nVigiaRemocao=1\r\n[teste]\r\nRemoverDeviceApos=5\r\n", "no-dred");
  HostRun run = RunHost(
      game, "pre ScriptHookV.dll d3d12_device waitlog \"gpu: fim do relato\" 90000 exit 0", 120000);
  ASSERT_FALSE(run.timedOut);
  std::vector<RawLine> watch = ThreadFrom(RawLog(game), "gpu: device D3D12 ");
  ASSERT_GE(watch.size(), 4u) << run.output;
  ExpectObtained(watch[0].text, 2);
  EXPECT_EQ(watch[1].text, kStarted);
  // The first 38 characters are enough to tell the removal call from the "nada feito" variant; the
  // full sentence is checked in the first test.
  EXPECT_EQ(watch[2].text.compare(0, 38, "TESTE: [teste] RemoverDeviceApos=5: ch"), 0)
      << watch[2].text;
  ExpectReport(watch, 3, "0x887A0005 (DXGI_ERROR_DEVICE_REMOVED)",
               {"  DRED: o device nao entregou a interface (0x80004002 E_NOINTERFACE)"});
}

TEST(RemovalWatch, WatchThatCannotStartSaysWhyOnce) {
  // The first row has d3d12.dll in the folder but never loads it, which shows that the watch does
  // not load it itself. The second loads it and has device creation refused.
  const struct {
    const char* switches;
    const char* hostArgs;
    const char* line;
  } cases[] = {
      {"", "pre ScriptHookV.dll",
       "gpu: d3d12.dll nao esta carregado: vigia da remocao nao iniciada"},
      {"create-fails", "pre ScriptHookV.dll load d3d12.dll",
       "gpu: D3D12CreateDevice devolveu 0x887A0004 (DXGI_ERROR_UNSUPPORTED): vigia da remocao nao "
       "iniciada"},
  };
  for (const auto& c : cases) {
    std::string game = MakeWatchGame("[gpu]\r\nVigiaRemocao=1\r\n", c.switches);
    HostRun run = RunHost(game,
                          std::string(c.hostArgs) +
                              " waitlog \"vigia da remocao nao iniciada\" 90000 sleep 1000 exit 0",
                          120000);
    ASSERT_FALSE(run.timedOut);
    std::vector<std::string> lines = ReadLogLines(game);
    // The host sleeps on after the line appears, so a quick second attempt that logged again would
    // raise this count.
    EXPECT_EQ(CountLines(lines, "gpu: ", true), 2) << c.line; // the settings summary and ours
    EXPECT_EQ(CountLines(lines, c.line), 1) << c.line;
  }
}
