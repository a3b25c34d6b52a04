// Seeded fuzz test: random bytes, random log-like lines and mutations of the real logs (bytes
// flipped, ranges cut, doubled or swapped, lines of two logs shuffled together, NULs and lone CRs),
// each fed in random chunks. Under the sanitizers any fault ends the test; every output must be
// valid JSON and the text output must hold no control character.
//   zklog_fuzz_test FIXTURES_FOLDER SEED [ROUNDS]
#include <stdlib.h>

#include <random>
#include <vector>

#include "test_support.h"

namespace {
typedef std::mt19937_64 Random;

size_t Below(Random& random, size_t limit) { return limit == 0 ? 0 : (size_t)(random() % limit); }

std::string RandomBytes(Random& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = (char)random();
  return bytes;
}

// Lines made of the log's own pieces, so that the parsers get past their first checks.
std::string LogLikeLines(Random& random, size_t count) {
  static const char* const kTexts[] = {
      "==== ZK_CrashLog 1.5.1 iniciado (pid ",
      "EXCECAO NAO TRATADA 0x",
      "EXCECAO 0xE06D7363 em x (n=",
      "EXCECAO 0xC0000005 em a.exe+0x1 (n=",
      " C++ .?AVa@@ | origem ",
      " (registro ",
      "  C++ lancou: ",
      "  origem: ",
      " (primeira vez",
      "    #0",
      "    #99 ",
      "  memoria: privada ",
      " MB, working set ",
      "  contexto do jogo (",
      " ms antes): pos ",
      " | veiculo 0x",
      "): ainda sem retrato",
      "FIM DO PROCESSO: NtTerminateProcess codigo 0x",
      "MESSAGEBOX [",
      "RaiseFailFastException codigo 0x",
      "GPU REMOVIDA: GetDeviceRemovedReason = 0x",
      "TRAVAMENTO: ",
      "o jogo voltou a responder",
      "  DRED lista ",
      "    NAO concluidas (",
      "): ",
      "minidump: ZK_CrashDump.exe iniciado",
      "minidump gravado: ",
      "dump medio: GRAVADO ",
      " (",
      "pedido lido: pid ",
      "minidump: ZK_CrashDump.exe terminou com codigo ",
      "tela: ",
      " | carregamento ",
      "jogo: pos ",
      " int ",
      "sessao: ",
      ", Windows ",
      ", jogo ",
      " versao ",
      "  0000000140000000 ",
      " KB  ts ",
      "  C:\\windows\\x.dll",
      "log: a pasta do plug-in nao aceita escrita",
      "; log e dumps em ",
      "-",
      "1",
      "4294967295",
      "18446744073709551615",
      "99999999999999999999999",
      "FFFFFFFF",
      " ",
      ")",
      " ====",
  };
  std::string lines;
  for (size_t i = 0; i < count; ++i) {
    char prefix[48];
    if (random() % 8 == 0)
      snprintf(prefix, sizeof prefix, "%02u:%02u:%02u.%03u [ZK_CrashDump] ",
               (unsigned)Below(random, 25), (unsigned)Below(random, 61),
               (unsigned)Below(random, 61), (unsigned)Below(random, 1000));
    else
      snprintf(prefix, sizeof prefix, "%02u:%02u:%02u.%03u [t%u] ", (unsigned)Below(random, 24),
               (unsigned)Below(random, 60), (unsigned)Below(random, 60),
               (unsigned)Below(random, 1000), (unsigned)Below(random, 12));
    lines += prefix;
    for (size_t pieces = 1 + Below(random, 8); pieces > 0; --pieces) {
      lines += kTexts[Below(random, sizeof kTexts / sizeof kTexts[0])];
      if (random() % 3 == 0) lines += std::to_string(random() % 100000);
    }
    lines += random() % 10 == 0 ? "\n" : "\r\n";
  }
  return lines;
}

std::string Mutate(Random& random, std::string bytes, const std::string& other) {
  for (size_t edits = 1 + Below(random, 12); edits > 0 && !bytes.empty(); --edits) {
    size_t at = Below(random, bytes.size());
    size_t length = 1 + Below(random, 200);
    switch (random() % 8) {
    case 0: bytes[at] = (char)random(); break;
    case 1: bytes.erase(at, length); break;
    case 2: bytes.insert(at, bytes.substr(Below(random, bytes.size()), length)); break;
    case 3: bytes.insert(at, RandomBytes(random, length)); break;
    case 4: bytes.insert(at, other.substr(Below(random, other.size()), length * 20)); break;
    case 5: bytes[at] = random() % 2 ? '\0' : '\r'; break;
    case 6: bytes.resize(at); break;
    case 7: bytes.insert(at, LogLikeLines(random, 1 + Below(random, 20))); break;
    }
  }
  return bytes;
}

void Check(const std::string& bytes, Random& random, unsigned long long round) {
  size_t biggest = 1 + Below(random, 9000);
  // Line stops found as fed, or beforehand as the file reader's thread finds them.
  StopsFound stops = (StopsFound)Below(random, 3);
  auto scan = ScanBytes(
      bytes, [&random, biggest] { return 1 + Below(random, biggest); }, stops);
  bool lastOnly = random() % 4 == 0;
  std::string json = RenderJson(*scan, lastOnly);
  std::string text = RenderText(*scan, lastOnly);
  bool ok = IsValidJson(json);
  // However the bytes arrive and wherever their line stops were found, the answer is one.
  if (json != RenderJson(*ScanBytes(bytes), lastOnly)) ok = false;
  for (char c : text)
    if ((unsigned char)c < 0x20 && c != '\n') ok = false;
  if (!ok) {
    // Kept for the developer: zklog on this file shows the fault again.
    std::string name = "zklog_fuzz_failure_" + std::to_string(round) + ".log";
    if (FILE* file = fopen(name.c_str(), "wb")) {
      fwrite(bytes.data(), 1, bytes.size(), file);
      fclose(file);
    }
    fprintf(stderr,
            "round %llu: invalid output, or another in one piece, for an input of %zu bytes (kept "
            "as %s)\n",
            round, bytes.size(), name.c_str());
    ++FailureCount();
  }
}
} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "uso: zklog_fuzz_test FIXTURES SEED [ROUNDS]\n");
    return 2;
  }
  std::string folder = argv[1];
  unsigned long long seed = strtoull(argv[2], nullptr, 10);
  unsigned long long rounds = argc > 3 ? strtoull(argv[3], nullptr, 10) : 600;
  std::vector<std::string> logs;
  for (const char* name :
       {"crash.log", "gpu.log", "failfast.log", "msgbox.log", "killed.log", "two_games.log",
        "same_second.log", "fallback.log", "hang.log", "edge_cpp_and_filter.log", "edge_hang.log",
        "edge_damaged.log", "older/crash.log", "older/gpu.log", "older/two_games.log"})
    logs.push_back(ReadWholeFile(folder + "/" + name));

  Random random(seed);
  for (unsigned long long round = 0; round < rounds && FailureCount() < 10; ++round) {
    std::string input;
    switch (round % 4) {
    case 0: input = RandomBytes(random, Below(random, 20000)); break;
    case 1: input = LogLikeLines(random, Below(random, 400)); break;
    default:
      input = Mutate(random, logs[Below(random, logs.size())], logs[Below(random, logs.size())]);
    }
    Check(input, random, round);
  }
  if (FailureCount() == 0)
    printf("zklog_fuzz_test: %llu rounds from seed %llu: ok\n", rounds, seed);
  return FailureCount() == 0 ? 0 : 1;
}
