// zklog: the command line. Reads each log named, one at a time, streaming, and prints its runs.
//   zklog [--json] [--ultima] LOG...
// Exit status: 0 when every file was read, 1 when one could not be opened or read, 2 for usage.
#include <stdio.h>
#include <string.h>

#include <memory>

#include "zklog.h"

namespace {
const char kUsage[] =
    "uso: zklog [--json] [--ultima] ZK_CrashLog.log...\n"
    "  para cada jogo do log (mais novo por ultimo): inicio e pid, como terminou, o que o\n"
    "  terminou com pilha e modulo provavel, contagem de excecoes, memoria, contexto e dump.\n"
    "  --json    um documento JSON (um objeto por jogo; campos no README)\n"
    "  --ultima  so o ultimo jogo de cada arquivo\n";

void Write(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }
} // namespace

int main(int argc, char** argv) {
  bool json = false, lastOnly = false, optionsDone = false;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsDone && strcmp(arg, "--") == 0) optionsDone = true;
    else if (!optionsDone && strcmp(arg, "--json") == 0) json = true;
    else if (!optionsDone && strcmp(arg, "--ultima") == 0) lastOnly = true;
    else if (!optionsDone && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)) {
      fputs(kUsage, stdout);
      return 0;
    } else if (!optionsDone && arg[0] == '-' && arg[1] != '\0') {
      fprintf(stderr, "zklog: opcao desconhecida %s\n%s", arg, kUsage);
      return 2;
    } else paths.push_back(arg);
  }
  if (paths.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }

  int status = 0;
  std::string out;
  if (json) PrintJsonOpening(out);
  for (size_t i = 0; i < paths.size(); ++i) {
    // One file's runs at a time: a month-long log may hold thousands.
    std::unique_ptr<LogScan> scan(new LogScan());
    ScanFile(paths[i], *scan);
    if (!scan->problems.readError.empty()) status = 1;
    if (json) PrintJsonFile(out, paths[i], *scan, lastOnly, i == 0);
    else PrintTextFile(out, paths[i], *scan, lastOnly);
    Write(out);
    out.clear();
  }
  if (json) PrintJsonClose(out);
  Write(out);
  return status;
}
