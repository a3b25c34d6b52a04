// The human-readable output: per file, one block per game run, newest last. Called by main.
// Texts from the log are untrusted: decoded to UTF-8, no control character reaches the terminal.
#include "zklog.h"

namespace {
// Limits both C++ rankings that PrintCounts writes, types and origins alike.
const size_t kTopCount = 3;
const unsigned long long kMaxWalkedFrames = 256; // the plug-in's deepest walk, folded runs included
const char kAtLeast[] = "\xE2\x89\xA5"; // U+2265, before a count that is only a lower bound

// The code page of the run being written, for the texts its log lines hold (0 outside a run).
uint32_t runCodePage = 0; // set by PrintRun

// Text from the log decoded, with C0 and C1 controls shown as '?' and line breaks as " / ".
bool IsPrintableAscii(std::string_view text) {
  // A tab or line break also fails this test, so AppendClean takes the slow path for it. Empty
  // text passes.
  for (char c : text)
    if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F) return false;
  return true;
}

void AppendClean(std::string& out, std::string_view text) {
  // Most texts need neither decoding nor cleaning: no copy of them is made.
  if (IsPrintableAscii(text)) {
    out.append(text);
    return;
  }
  std::string decoded;
  // Decoding comes before the control check because a raw byte means nothing without its code
  // page: 0x85 is an ellipsis in 1252, but would look like a C1 control if tested first.
  AppendDecoded(decoded, text, runCodePage);
  for (size_t at = 0; at < decoded.size(); ++at) {
    unsigned char byte = (unsigned char)decoded[at];
    // At the last byte `next` is 0, which is outside the C1 range, so the lookahead never reads
    // past the end.
    unsigned char next = at + 1 < decoded.size() ? (unsigned char)decoded[at + 1] : 0;
    if (byte == '\n') {
      out += " / ";
    } else if (byte == '\t') {
      // Tabs and line breaks have to be handled before the last branch, which would turn them into
      // '?'.
      out += ' ';
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // In UTF-8 a C1 control is two bytes, 0xC2 and then 0x80 to 0x9F. Both are consumed for one
      // '?', since leaving the second would break the encoding. 0xC2 0xA9 falls outside the range
      // and is copied as it is.
      out += '?';
      ++at;
    } else {
      out += (byte < 0x20 || byte == 0x7F) ? '?' : (char)byte;
    }
  }
}

// The result is UTF-8 and must not be cleaned a second time. Under 1252 the byte 0xE9 becomes 0xC3
// 0xA9, and another pass would decode those as two separate characters.
std::string Clean(std::string_view text) {
  std::string out;
  AppendClean(out, text);
  return out;
}

// `capped` wins over `atLeast`: 25 gives "25+" when capped, and the U+2265 sign before 25 when
// only a lower bound. That sign is already UTF-8, so callers append the result directly instead of
// sending it through Line, which would decode it with the run's code page.
std::string CountText(long long count, bool atLeast, bool capped) {
  if (capped) return std::to_string(count) + "+";
  return (atLeast ? std::string(kAtLeast) : std::string()) + std::to_string(count);
}

// Only `text` is cleaned; `label` goes out as it is, so log text with free content belongs in
// `text`. Fixed ASCII words joined to `text` beforehand come through unchanged in any code page.
void Line(std::string& out, std::string_view label, std::string_view text) {
  out.append(label);
  AppendClean(out, text);
  out += '\n';
}

std::string StartText(const RunSummary& run) {
  if (!run.hasBanner) return "nao registrado (o log comeca no meio de um jogo)";
  std::string text = run.date.empty() ? run.startTime : run.date + " " + run.startTime;
  text += ", pid " + std::to_string(run.pid) + ", ZK_CrashLog " + run.version;
  if (!run.game.empty()) text += ", jogo " + run.game + " versao " + run.gameVersion;
  if (!run.windows.empty()) text += ", Windows " + run.windows;
  return text;
}

// The code is shown in both forms: 0xC0000005 also reads as -1073741819, which is why it is cast
// to a signed 32-bit value first.
std::string EndText(const RunSummary& run) {
  if (!run.ended) return "sem fim registrado";
  return run.endReport.time + ", codigo " + Hex32(run.endCode) + " (" +
         std::to_string((int32_t)run.endCode) + ") " + CodeName(run.endCode);
}

// "x.dll+0x45DD (repetido 37 vezes)" is 37 frames of a recursion: the plug-in numbers the next
// frame by its depth, and so does this output. A count no walk reaches is a damaged line.
unsigned long long FramesStoodFor(std::string_view frame) {
  const std::string_view kFolded = " (repetido ", kTimes = " vezes)";
  size_t at = FindLast(frame, kFolded);
  if (at == std::string_view::npos) return 1;
  std::string_view count = frame.substr(at + kFolded.size());
  unsigned long long frames = 0;
  // ReadDecimal moves `count` past the digits, so "37 vezes)" leaves " vezes)", and the comparison
  // also rejects anything after it. A zero would give the next frame the same number; it counts as
  // one frame, like any other unusable count.
  if (!ReadDecimal(count, frames) || count != kTimes || frames == 0 || frames > kMaxWalkedFrames)
    return 1;
  return frames;
}

void PrintCause(std::string& out, const RunSummary& run) {
  Cause cause = FindCause(run);
  if (!cause.report) {
    // Only a recorded end with code 0 is called a normal exit. A run without an end line also has
    // endCode 0, so `ended` must be tested too.
    out += run.ended && run.endCode == 0 ? "motivo: nenhum: saida normal (codigo 0)\n"
                                         : "motivo: nada no log\n";
    return;
  }
  const Report& report = *cause.report;
  Line(out, "motivo: " + std::string(cause.kind) + " as " + report.time + ": ", report.headline);
  unsigned long long depth = 0;
  for (const std::string& frame : report.frames) {
    out += depth < 10 ? "    #0" : "    #";
    out += std::to_string(depth);
    out += ' ';
    AppendClean(out, frame);
    if (IsVideoDriverModule(ModuleOfFrame(frame))) out += " (driver de video)";
    out += '\n';
    // The number advances by what the frame stands for: a frame #03 repeated 37 times is followed
    // by #40.
    depth += FramesStoodFor(frame);
  }
  for (const std::string& detail : report.details) Line(out, "    ", detail);
  // Without a stack, the line saying that no frame lies outside the system would be misleading, so
  // both module lines are skipped.
  if (report.frames.empty()) return;
  std::string probable = ProbableFrame(run, report);
  if (probable.empty()) out += "modulo provavel: nenhum quadro fora do sistema\n";
  else Line(out, "modulo provavel: ", ModuleOfFrame(probable) + " (" + probable + ")");
  std::string mod = FirstModFrame(run, report);
  if (!mod.empty()) Line(out, "primeiro quadro de mod: ", ModuleOfFrame(mod) + " (" + mod + ")");
}

void PrintCounts(std::string& out, const RunSummary& run) {
  std::string counts;
  for (int kind = 0; kind < kKindCount; ++kind)
    if (run.kindCounts[kind] > 0) {
      // One flag, two notations: C++ repeats are sampled, so their count gets the lower-bound
      // sign, while the other kinds stop being written at a limit and get "+".
      bool bound = KindCountIsBound(run, kind);
      counts += (counts.empty() ? "" : ", ") + std::string(KindName(kind)) + " " +
                CountText(run.kindCounts[kind], bound && kind == kCppException,
                          bound && kind != kCppException);
    }
  out += "excecoes: " + (counts.empty() ? std::string("nenhuma") : counts) + "\n";
  if (run.hangsReported > 0)
    out += "travamentos: " + std::to_string(run.hangsReported) + " relatados, " +
           std::to_string(run.hangsRecovered) + " voltaram a responder\n";
  if (run.cppOrigins.empty()) return;
  const char* const labels[2] = {"C++ tipos mais frequentes: ", "C++ origens mais frequentes: "};
  // The rankings are in the same order as `labels`, and the loop pairs them by index.
  std::vector<Tally> tops[2] = {TopCppTypes(run, kTopCount), TopCppOrigins(run, kTopCount)};
  for (int i = 0; i < 2; ++i) {
    std::string text;
    for (const Tally& tally : tops[i])
      text += (text.empty() ? "" : ", ") + Clean(tally.name) + " " +
              CountText(tally.count, tally.atLeast, false);
    out += labels[i] + text + "\n";
  }
}

void PrintMods(std::string& out, const RunSummary& run) {
  // Two empty lists mean the log held no module list. That differs from a list in which ModsOf
  // finds no mod, which is reported further down.
  if (run.otherModules.empty() && run.systemModules.empty()) {
    out += "mods: sem lista de modulos no log\n";
    return;
  }
  std::string text;
  for (const LoadedModule* mod : ModsOf(run))
    text +=
        (text.empty() ? "" : ", ") + Clean(mod->name) + " (ts " + Hex32(mod->stamp).substr(2) + ")";
  out += "mods: " + (text.empty() ? std::string("nenhum fora da pasta do Windows") : text) + "\n";
}

void PrintMemory(std::string& out, const RunSummary& run) {
  if (!run.hasMemory) {
    out += "memoria no fim: nenhuma linha\n";
    return;
  }
  // The slots follow the order given at RunSummary's `memory` field, so commit livre is slot 5
  // although it is printed first.
  const unsigned long long* mb = run.memory;
  out += "memoria no fim: commit livre " + std::to_string(mb[5]) + " MB (" + run.memoryTime +
         ": privada " + std::to_string(mb[0]) + " MB, working set " + std::to_string(mb[1]) +
         " MB, pico " + std::to_string(mb[2]) + " MB, sistema livre " + std::to_string(mb[3]) +
         " MB de " + std::to_string(mb[4]) + " MB)\n";
}

void PrintContext(std::string& out, const RunSummary& run) {
  const GameContext& context = ContextAtEnd(run);
  std::string text;
  if (!context.present) {
    text = "nenhum";
  } else {
    text = context.time + " (" + context.label + "): ";
    if (!context.hasSample) {
      text += "ainda sem retrato";
    } else {
      text += "pos";
      for (const std::string& value : context.position) text += " " + (value.empty() ? "?" : value);
      // The label "jogo" marks the sampler's line, which carries no vehicle. It is tested first so
      // that a missing model is not taken for a player on foot, which only the model 0x00000000
      // means. Any other context with an empty model says nothing about a vehicle.
      if (context.label == "jogo") text += ", veiculo nao informado nesta linha";
      else if (context.vehicleModel == "0x00000000") text += ", a pe";
      else if (!context.vehicleModel.empty())
        text += ", veiculo " + context.vehicleModel + " " + context.vehicleName;
    }
  }
  // The screen state is added even when there is no context, giving "nenhum; tela ...".
  if (!run.screen.empty())
    text += "; tela " + run.screen + ", carregamento " + run.loading + " (" + run.screenTime + ")";
  Line(out, "contexto no fim: ", text);
}

void PrintDump(std::string& out, const RunSummary& run) {
  if (run.dumpPath.empty()) {
    Line(out, "dump: nenhum: ", DumpAbsence(run));
    return;
  }
  // Any writer other than "helper" is reported as the game's own process.
  const char* writer =
      run.dumpWriter == "helper" ? "pelo ZK_CrashDump.exe" : "de dentro do processo";
  std::string detail = run.dumpDetail + (run.dumpOfHang ? ", no travamento" : "");
  Line(out,
       "dump: ", AfterLastSeparator(run.dumpPath) + ", gravado " + writer + " (" + detail + ")");
}

void PrintRun(std::string& out, const RunSummary& run, size_t number, size_t total) {
  // Must come before the first text of the run, because AppendClean reads this variable instead of
  // taking a parameter. Being a plain global, it allows only one thread at a time to write text.
  runCodePage = run.codePage;
  out += "\n-- jogo " + std::to_string(number) + " de " + std::to_string(total) + " --\n";
  if (!run.verdict.empty()) Line(out, "RESUMO: ", run.verdict);
  Line(out, "inicio: ", StartText(run));
  if (!run.fallbackFolder.empty()) Line(out, "pasta do log e dos dumps: ", run.fallbackFolder);
  Line(out, "fim: ", EndText(run));
  PrintCause(out, run);
  PrintCounts(out, run);
  PrintMods(out, run);
  PrintMemory(out, run);
  PrintContext(out, run);
  PrintDump(out, run);
  // Back to 0 so that the next file's path and problem lines are not decoded with this run's page.
  runCodePage = 0;
}
} // namespace

std::string TerminalText(std::string_view text, uint32_t codePage) {
  // The earlier page is saved and restored, so a call made while a run is being printed does not
  // disturb the rest of that run.
  uint32_t outer = runCodePage;
  runCodePage = codePage;
  std::string clean = Clean(text);
  runCodePage = outer;
  return clean;
}

// The parts are joined uncleaned; PrintTextFile cleans the whole when it passes it to Line.
std::string ProblemsText(const ScanProblems& problems) {
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if (!problems.readError.empty()) add(problems.readError);
  if (problems.unreadableLines > 0)
    add(std::to_string(problems.unreadableLines) + " linhas sem o formato do log ignoradas");
  if (problems.longLines > 0)
    add(std::to_string(problems.longLines) + " linhas longas demais cortadas em " +
        std::to_string(kMaxLineBytes) + " bytes");
  if (problems.lastLineCut) add("a ultima linha termina sem quebra de linha (cortada)");
  if (problems.runsDropped > 0)
    add(std::to_string(problems.runsDropped) + " jogos mais antigos omitidos (limite de " +
        std::to_string(kMaxRunsKept) + " jogos ou " + std::to_string(kMaxKeptRunBytes >> 20) +
        " MB)");
  return text;
}

// Kept apart from ProblemsText because these lines were read, but their run was inferred.
std::string GuessText(const ScanProblems& problems) {
  std::string text;
  if (problems.guessedThreads > 0)
    text = std::to_string(problems.guessedThreads) +
           " threads novas com dois jogos abertos atribuidas ao jogo mais recente";
  if (problems.guessedDumps > 0)
    text += (text.empty() ? "" : "; ") + std::to_string(problems.guessedDumps) +
            " resultados de dump com dois ZK_CrashDump.exe ao mesmo tempo atribuidos pela ordem";
  return text;
}

void PrintTextFile(std::string& out, std::string_view path, const LogScan& scan, bool lastOnly,
                   OutputSink sink) {
  // Dropped runs still count: with firstRunId 5 and 20 runs kept, the total is 25 and the first
  // one shown is "jogo 6 de 25".
  size_t total = scan.firstRunId + scan.runs.size();
  out += "== ";
  AppendClean(out, path);
  out += ": " + std::to_string(total) + (total == 1 ? " jogo ==\n" : " jogos ==\n");
  std::string problems = ProblemsText(scan.problems);
  if (!problems.empty()) Line(out, "nao li: ", problems);
  std::string guesses = GuessText(scan.problems);
  if (!guesses.empty()) Line(out, "suposicao: ", guesses);
  // When every run is omitted LastShownRun gives runs.size(), and the loop does not run.
  size_t first = lastOnly ? LastShownRun(scan) : 0;
  RunSummary scratch; // the runs are unpacked one at a time into the same strings
  for (size_t i = first; i < scan.runs.size(); ++i) {
    // `run` may refer to `scratch`, so it is valid only until the next ReadRun.
    const RunSummary& run = ReadRun(scan, i, scratch);
    // An omitted run keeps its number, so the numbers printed may have gaps.
    if (run.omitted) continue;
    PrintRun(out, run, scan.firstRunId + i + 1, total);
    // The sink is expected to empty `out`. What is added after its last call stays there for the
    // caller to write.
    if (sink && out.size() >= kOutputChunk) sink(out);
  }
  out += '\n';
}
