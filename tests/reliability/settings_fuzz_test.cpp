// Random settings files, generated from fixed seeds: whatever the file holds, every key falls
// back to its default or reads as the rules say, every value not understood is named in one line,
// and the game runs on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "e2e.h"

namespace {
// One key's value: absent, a decimal number, or text that is no number.
struct NumberKey {
  bool present;
  std::string text;
  int value; // what the key reads as
  bool understood;
};

NumberKey RandomNumberKey(std::mt19937& random, int fallback) {
  switch (random() % 4) {
  case 0: return {false, "", fallback, true};
  case 1: {
    // Text that is no number counts as the key's default, and its line says so.
    const char* const words[] = {"sim", "ligado", "on", "x1"};
    return {true, words[random() % 4], fallback, false};
  }
  default: {
    int value = (int)(random() % 201) - 100;
    // An inline comment is not part of the value.
    std::string comment = random() % 2 ? " ; comentario" : "";
    return {true, std::to_string(value) + comment, value, true};
  }
  }
}

std::string RandomCase(std::mt19937& random, std::string word) {
  for (char& c : word)
    if (random() % 2) c = (char)toupper((unsigned char)c);
  return word;
}

struct Expectation {
  std::string ini;
  std::string heapLine;
  std::string summary;
  std::string hangLine;
  std::string dumpType;
  std::vector<std::string> notUnderstood; // the "ini: " lines for values not understood
};

Expectation RandomSettings(unsigned seed) {
  std::mt19937 random(seed);
  Expectation e;
  NumberKey heap = RandomNumberKey(random, 1);
  NumberKey dred = RandomNumberKey(random, 0);
  NumberKey pageFaults = RandomNumberKey(random, 0);
  NumberKey watch = RandomNumberKey(random, 0);
  NumberKey removal = RandomNumberKey(random, 0);
  std::string tipo;
  bool tipoPresent = random() % 5 != 0;
  e.dumpType = "medio";
  if (tipoPresent) {
    int kind = random() % 5;
    switch (kind) {
    case 0:
      tipo = RandomCase(random, "nenhum");
      e.dumpType = "nenhum";
      break;
    case 1:
      tipo = RandomCase(random, "pequeno");
      e.dumpType = "pequeno";
      break;
    case 2: tipo = RandomCase(random, "medio"); break;
    case 3: tipo = "nenhum" + std::string(30 + random() % 10, 'x'); break; // cut, matches nothing
    default: tipo = std::string(1 + random() % 31, (char)('a' + random() % 26)); break;
    }
    if (kind > 2)
      e.notUnderstood.push_back("ini: [dump] Tipo=" + tipo + " nao reconhecido; usando medio");
  }
  NumberKey hang =
      RandomNumberKey(random, 30); // drawn last: the other keys' draws stay as they were
  auto key = [&](const char* name, const NumberKey& k) {
    return k.present ? std::string(name) + "=" + k.text + "\r\n" : std::string();
  };
  e.ini = "[heap]\r\n" + key("Forca64GB", heap) + "[gpu]\r\n" + key("DRED", dred) +
          key("DREDFalhaDePagina", pageFaults) + key("VigiaRemocao", watch) + "[teste]\r\n" +
          key("RemoverDeviceApos", removal) + "[dump]\r\n" +
          (tipoPresent ? "Tipo=" + tipo + "\r\n" : std::string()) + "[travamento]\r\n" +
          key("Segundos", hang);

  auto complaint = [&](const char* section, const char* name, const NumberKey& k) {
    if (!k.understood)
      e.notUnderstood.push_back(std::string("ini: [") + section + "] " + name + "=" + k.text +
                                " nao reconhecido; usando " + std::to_string(k.value));
  };
  complaint("heap", "Forca64GB", heap);
  complaint("gpu", "DRED", dred);
  complaint("gpu", "DREDFalhaDePagina", pageFaults);
  complaint("gpu", "VigiaRemocao", watch);
  complaint("teste", "RemoverDeviceApos", removal);
  complaint("travamento", "Segundos", hang);
  // A negative hang watch or removal test is out of its range: it reads as 0 (off), and its line
  // says so.
  if (hang.understood && hang.present && hang.value < 0)
    e.notUnderstood.push_back("ini: [travamento] Segundos=" + std::to_string(hang.value) +
                              " fora do intervalo de 0 a 3600; usando 0");
  if (removal.understood && removal.present && removal.value < 0)
    e.notUnderstood.push_back("ini: [teste] RemoverDeviceApos=" + std::to_string(removal.value) +
                              " fora do intervalo de 0 a 999999999; usando 0");
  e.heapLine = heap.value != 0 ? "heap: aguardando OpenRAGE.asi" : "heap: Forca64GB=0 (desligado)";
  bool removalTest = removal.value > 0;
  bool watchOn = watch.value != 0 || dred.value != 0 || removalTest;
  e.summary = std::string("gpu: DRED ") + (dred.value ? "LIGADO" : "desligado") +
              ", falha de pagina " +
              (!pageFaults.value ? "desligada"
               : dred.value      ? "LIGADA"
                                 : "sem efeito (so com [gpu] DRED=1)") +
              ", vigia da remocao " + (watchOn ? "LIGADA" : "desligada") + ", teste de remocao " +
              (removalTest ? "LIGADO" : "desligado") +
              " (ini [gpu] DRED / DREDFalhaDePagina / VigiaRemocao; [teste] RemoverDeviceApos)";
  e.hangLine = std::string("travamento: vigia ") +
               (hang.value > 0 ? "LIGADA, " + std::to_string(hang.value) + " s" : "desligada") +
               " (ini [travamento] Segundos)";
  return e;
}

class RandomSettingsFile : public testing::TestWithParam<unsigned> {};
} // namespace

TEST_P(RandomSettingsFile, EveryKeyReadsAsTheRulesSay) {
  Expectation e = RandomSettings(GetParam());
  std::string game = MakeGameFolder();
  WriteFile(game + "\\ZK_CrashLog.ini", e.ini);
  // The hang watch's line is the supervisor's last settings line: once it is written, all are.
  HostRun run = RunHost(game, "waitlog \"travamento: vigia \" 20000 exit 3", 40000);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 3u);
  std::vector<std::string> lines = ReadLogLines(game);
  SCOPED_TRACE(e.ini);
  EXPECT_GE(FindLine(lines, e.heapLine), 0);
  EXPECT_GE(FindLine(lines, e.summary), 0);
  EXPECT_GE(FindLine(lines, e.hangLine), 0);
  EXPECT_GE(FindLine(lines, "minidump: pronto (tipo " + e.dumpType +
                                "; ini [dump] Tipo = nenhum | pequeno | medio)"),
            0);
  for (const std::string& line : e.notUnderstood) EXPECT_EQ(CountLines(lines, line), 1) << line;
  EXPECT_EQ(CountLines(lines, "ini: [", true), (int)e.notUnderstood.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSettingsFile, testing::Range(1u, 25u));
