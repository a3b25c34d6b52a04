// zklog: the command line. Reads each log named, one at a time, streaming, and prints its runs.
//   zklog [--json] [--ultima | --resumo | --agrupar] [--desde AAAA-MM-DD] LOG...   ("-": standard
//   input)
// Exit status: 0 when every file was read and all output written, 1 when a file could not be
// opened or read or the output could not be written, 2 for usage.
#include <stdio.h>
#include <string.h>

#include <memory>

#include "zklog.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {
const char kUsage[] =
    "uso: zklog [--json] [--ultima | --resumo | --agrupar] [--desde AAAA-MM-DD] "
    "ZK_CrashLog.log...\n"
    "  para cada jogo do log (mais novo por ultimo): inicio e pid, como terminou, o que o\n"
    "  terminou com pilha e modulo provavel, mods, contagem de excecoes, memoria, contexto e "
    "dump.\n"
    "  -         le a entrada padrao\n"
    "  --json    um documento JSON (um objeto por jogo; campos no README)\n"
    "  --ultima  so o ultimo jogo de cada arquivo\n"
    "  --resumo  uma linha por jogo: arquivo, inicio, fim, codigo, motivo, modulo provavel, dump\n"
    "  --agrupar a mesma falha em varios arquivos: motivo, codigo e quadro provavel, por numero de "
    "jogos\n"
    "  --desde   so jogos iniciados nessa data ou depois\n";

// Output state: a failed write is remembered, and what follows is not attempted.
bool writeFailed = false; // set by Flush

void Flush(std::string& out) {
  if (!writeFailed && !out.empty() && fwrite(out.data(), 1, out.size(), stdout) != out.size())
    writeFailed = true;
  out.clear();
}

bool IsDate(const char* text) {
  if (strlen(text) != 10 || text[4] != '-' || text[7] != '-') return false;
  for (int i = 0; i < 10; ++i)
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return false;
  return true;
}

// --desde: runs started before the date are left out, as are runs whose date the log lacks.
void OmitBefore(LogScan& scan, const char* since) {
  RunSummary scratch;
  for (size_t i = 0; i < scan.runs.size(); ++i) {
    const RunSummary& run = ReadRun(scan, i, scratch);
    if (!run.date.empty() && run.date >= since) continue;
    StoredRun& stored = scan.runs[i];
    RunSummary* marked = stored.live ? stored.live.get() : ThawRun(scan, scan.firstRunId + i);
    marked->omitted = true;
    PackThawedRuns(scan, false);
  }
  PackThawedRuns(scan, true);
}
} // namespace

int main(int argc, char** argv) {
  bool json = false, lastOnly = false, summary = false, groupRuns = false, optionsDone = false;
  const char* since = nullptr;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsDone && strcmp(arg, "--") == 0) optionsDone = true;
    else if (!optionsDone && strcmp(arg, "--json") == 0) json = true;
    else if (!optionsDone && strcmp(arg, "--ultima") == 0) lastOnly = true;
    else if (!optionsDone && strcmp(arg, "--resumo") == 0) summary = true;
    else if (!optionsDone && strcmp(arg, "--agrupar") == 0) groupRuns = true;
    else if (!optionsDone && strcmp(arg, "--desde") == 0) {
      if (i + 1 >= argc || !IsDate(argv[i + 1])) {
        fprintf(stderr, "zklog: --desde pede uma data AAAA-MM-DD\n%s", kUsage);
        return 2;
      }
      since = argv[++i];
    } else if (!optionsDone && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)) {
      fputs(kUsage, stdout);
      return 0;
    } else if (!optionsDone && arg[0] == '-' && arg[1] != '\0') {
      fprintf(stderr, "zklog: opcao desconhecida %s\n%s", arg, kUsage);
      return 2;
    } else paths.push_back(arg);
  }
  if (paths.empty() || (int)lastOnly + (int)summary + (int)groupRuns > 1) {
    fputs(kUsage, stderr);
    return 2;
  }
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
#endif

  int status = 0;
  std::string out;
  CrashGroups groups;
  bool first = true;
  if (json && summary) out += "{\"zklog\":1,\"runs\":[";
  else if (json && !groupRuns) PrintJsonOpening(out);
  for (size_t i = 0; i < paths.size() && !writeFailed; ++i) {
    // One file's runs at a time: a month-long log may hold thousands.
    std::unique_ptr<LogScan> scan(new LogScan());
    ScanFile(paths[i], *scan);
    if (!scan->problems.readError.empty()) status = 1;
    if (since) OmitBefore(*scan, since);
    if (groupRuns) AddToGroups(groups, paths[i], i, *scan);
    else if (summary) PrintSummaryLines(out, paths[i], *scan, json, first);
    else if (json) PrintJsonFile(out, paths[i], *scan, lastOnly, i == 0, Flush);
    else PrintTextFile(out, paths[i], *scan, lastOnly, Flush);
    if ((summary || groupRuns) && !scan->problems.readError.empty())
      fprintf(stderr, "zklog: %s: %s\n", TerminalText(paths[i], 0).c_str(),
              scan->problems.readError.c_str());
    Flush(out);
  }
  if (groupRuns) PrintGroups(out, groups, json);
  else if (json && summary) out += "\n]}\n";
  else if (json) PrintJsonClose(out);
  Flush(out);
  if (fflush(stdout) != 0 || ferror(stdout)) writeFailed = true;
  if (writeFailed) {
    fputs("zklog: nao consegui escrever a saida\n", stderr);
    return 1;
  }
  return status;
}
