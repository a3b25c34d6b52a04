// The settings file as the plug-in reads it: the GPU summary line, the hang watch's own line, the
// forcing of the removal watch, [dump] Tipo, and one line for each value not understood; each case
// a fresh game folder.
#include <gtest/gtest.h>

#include "e2e.h"

namespace {
const char* const kSummaryTail =
    " (ini [gpu] DRED / DREDFalhaDePagina / VigiaRemocao; [teste] "
    "RemoverDeviceApos)";
const char* const kHangWatchTail = " (ini [travamento] Segundos)";
const char* const kAllOff =
    "DRED desligado, falha de pagina desligada, vigia da remocao desligada, teste de remocao "
    "desligado";
const char* const kDumpTail = "; ini [dump] Tipo = nenhum | pequeno | medio)";

struct SettingsCase {
  const char* name;
  const char* ini; // null: no settings file at all
  const char* summary;
  const char* dumpType;
  const char* hangWatch = "LIGADA, 30 s";
  const char* notUnderstood = nullptr; // the one "ini: " line on a name or value, if any
  const char* privateLog = "LIGADA";
};

const SettingsCase kCases[] = {
    {"NoFile", nullptr, kAllOff, "medio"},
    {"DredAloneForcesTheWatch", "[gpu]\r\nDRED=1\r\n",
     "DRED LIGADO, falha de pagina desligada, vigia da remocao LIGADA, teste de remocao desligado",
     "medio"},
    {"NegativeRemovalDelayCountsAsZero", "[teste]\r\nRemoverDeviceApos=-5\r\n", kAllOff, "medio",
     "LIGADA, 30 s",
     "ini: [teste] RemoverDeviceApos=-5 fora do intervalo de 0 a 999999999; usando 0"},
    {"RemovalDelayForcesTheWatch", "[teste]\r\nRemoverDeviceApos=30\r\n",
     "DRED desligado, falha de pagina desligada, vigia da remocao LIGADA, teste de remocao LIGADO",
     "medio"},
    {"PageFaultsAloneSayTheyDoNothing", "[gpu]\r\nDREDFalhaDePagina=1\r\n",
     "DRED desligado, falha de pagina sem efeito (so com [gpu] DRED=1), vigia da remocao "
     "desligada, teste de remocao desligado",
     "medio"},
    {"PageFaultsWithDred", "[gpu]\r\nDRED=1\r\nDREDFalhaDePagina=1\r\n",
     "DRED LIGADO, falha de pagina LIGADA, vigia da remocao LIGADA, teste de remocao desligado",
     "medio"},
    {"WatchAlone", "[GPU]\r\nvigiaremocao=2\r\n",
     "DRED desligado, falha de pagina desligada, vigia da remocao LIGADA, teste de remocao "
     "desligado",
     "medio"},
    {"HangWatchOff", "[travamento]\r\nSegundos=0\r\n", kAllOff, "medio", "desligada"},
    {"HangWatchNegativeIsOff", "[travamento]\r\nSegundos=-3\r\n", kAllOff, "medio", "desligada",
     "ini: [travamento] Segundos=-3 fora do intervalo de 0 a 3600; usando 0"},
    {"HangWatchShort", "[TRAVAMENTO]\r\nsegundos=5\r\n", kAllOff, "medio", "LIGADA, 5 s"},
    {"HangWatchAtMostAnHour", "[travamento]\r\nSegundos=5000000\r\n", kAllOff, "medio",
     "LIGADA, 3600 s",
     "ini: [travamento] Segundos=5000000 fora do intervalo de 0 a 3600; usando 3600"},
    {"TipoUpperCase", "[dump]\r\nTipo=NENHUM\r\n", nullptr, "nenhum"},
    {"TipoMixedCase", "[dump]\r\nTipo=Nenhum\r\n", nullptr, "nenhum"},
    {"TipoSmall", "[dump]\r\nTipo=pequeno\r\n", nullptr, "pequeno"},
    {"TipoMedium", "[dump]\r\nTipo=medio\r\n", nullptr, "medio"},
    // An inline comment is not part of the value.
    {"TipoWithComment", "[dump]\r\nTipo=pequeno ; menor\r\n", nullptr, "pequeno"},
    {"NumberWithComment", "[gpu]\r\nDRED=1 ; liga\r\n",
     "DRED LIGADO, falha de pagina desligada, vigia da remocao LIGADA, teste de remocao desligado",
     "medio"},
    // Values not understood: each named with what is used instead, which is the key's default.
    {"NotANumberIsTheDefault", "[gpu]\r\nDRED=sim\r\n", kAllOff, "medio", "LIGADA, 30 s",
     "ini: [gpu] DRED=sim nao reconhecido; usando 0"},
    {"Forca64GBMaybe", "[heap]\r\nForca64GB=talvez\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [heap] Forca64GB=talvez nao reconhecido; usando 1"},
    {"TipoComplete", "[dump]\r\nTipo=completo\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Tipo=completo nao reconhecido; usando medio"},
    {"TipoUnknownMeansMedium", "[dump]\r\nTipo=grande ; maior\r\n", nullptr, "medio",
     "LIGADA, 30 s", "ini: [dump] Tipo=grande nao reconhecido; usando medio"},
    // 40 characters arrive cut to 31 and match nothing.
    {"TipoTooLongMeansMedium", "[dump]\r\nTipo=nenhumnenhumnenhumnenhumnenhumnenhum\r\n", nullptr,
     "medio", "LIGADA, 30 s",
     "ini: [dump] Tipo=nenhumnenhumnenhumnenhumnenhumnenhum nao reconhecido; usando medio"},
    {"KeepNegative", "[dump]\r\nManter=-3\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Manter=-3 fora do intervalo de 0 a 4096; usando 0"},
    {"KeepWords", "[dump]\r\nManter=muitos\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Manter=muitos nao reconhecido; usando 10"},
    {"KeepAboveTheLimit", "[dump]\r\nManter=100000\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Manter=100000 fora do intervalo de 0 a 4096; usando 4096"},
    {"LogBoundWords", "[log]\r\nTamanhoMaximoMB=grande\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [log] TamanhoMaximoMB=grande nao reconhecido; usando 20"},
    {"LogBoundNegative", "[log]\r\nTamanhoMaximoMB=-1\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [log] TamanhoMaximoMB=-1 fora do intervalo de 0 a 1048576; usando 0"},
    // Names the plug-in does not read: one line each, with the nearest it does read; the value
    // under them changes nothing.
    {"UnknownSection", "[dunp]\r\nTipo=nenhum\r\nTpo=nenhum\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dunp] nao e uma secao conhecida (quis dizer [dump]?); ignorada"},
    {"UnknownKey", "[dump]\r\nTpo=nenhum\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Tpo nao e uma chave conhecida (quis dizer Tipo?); ignorada"},
    {"UnknownKeyNearAnother", "[travamento]\r\nSegudos=0\r\n", kAllOff, "medio", "LIGADA, 30 s",
     "ini: [travamento] Segudos nao e uma chave conhecida (quis dizer Segundos?); ignorada"},
    {"KeyUnderAnotherSection", "[gpu]\r\nTipo=nenhum\r\n", kAllOff, "medio", "LIGADA, 30 s",
     "ini: [gpu] Tipo nao e uma chave conhecida (quis dizer [dump] Tipo?); ignorada"},
    {"KeyBeforeAnySection", "Tipo=nenhum\r\n[dump]\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: Tipo (antes de toda secao) nao e uma chave conhecida (quis dizer [dump] Tipo?); "
     "ignorada"},
    {"LineWithoutEquals", "[dump]\r\nTipo nenhum\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Tipo nenhum nao e uma chave conhecida (quis dizer Tipo?); ignorada"},
    // The reader takes the first section of a name and the first key of a name in it.
    {"SectionRepeated", "[dump]\r\nManter=3\r\n[gpu]\r\nDRED=0\r\n[dump]\r\nTipo=nenhum\r\n",
     nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] repetida; so a primeira [dump] vale, esta e ignorada"},
    {"KeyRepeated", "[dump]\r\nTipo=pequeno\r\nTipo=nenhum\r\n", nullptr, "pequeno", "LIGADA, 30 s",
     "ini: [dump] Tipo repetida; so a primeira vale, esta e ignorada"},
    // Known names in any case, comments and blank lines earn nothing.
    {"KnownNamesInAnyCaseAndComments",
     "; [dunp]\r\n\r\n[ Dump ]\r\n; Tpo=1\r\n  MANTER = 3\r\ntipo=pequeno\r\n", nullptr, "pequeno"},
    {"PrivateOff", "[log]\r\nPrivado=0 ; meu PC\r\n", kAllOff, "medio", "LIGADA, 30 s", nullptr,
     "desligada"},
    // A value not understood keeps the names hidden.
    {"PrivateWords", "[log]\r\nPrivado=nao\r\n", kAllOff, "medio", "LIGADA, 30 s",
     "ini: [log] Privado=nao nao reconhecido; usando 1"},
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

// The "ini: " lines on names and values, beside the one on the file itself.
int NameAndValueLines(const std::vector<std::string>& lines) {
  const std::string kRead = "ini: configuracoes lidas de ", kNone = " nao existe; valem os padroes";
  int count = 0;
  for (const std::string& line : lines)
    if (line.compare(0, 5, "ini: ") == 0 && line.compare(0, kRead.size(), kRead) != 0 &&
        line.find(kNone) == std::string::npos)
      ++count;
  return count;
}

class SettingsFile : public testing::TestWithParam<SettingsCase> {};
} // namespace

TEST_P(SettingsFile, SummaryAndDumpLinesFollowTheFile) {
  const SettingsCase& c = GetParam();
  std::string game = MakeGameFolder();
  if (c.ini) WriteFile(game + "\\ZK_CrashLog.ini", c.ini);
  ASSERT_FALSE(RunHost(game, "sleep 1500").timedOut);
  std::vector<std::string> lines = ReadLogLines(game);

  int summary = FindLine(lines, "gpu: ", 0, true);
  ASSERT_GE(summary, 0);
  if (c.summary) {
    EXPECT_EQ(lines[summary], std::string("gpu: ") + c.summary + kSummaryTail);
    EXPECT_GE(FindLine(lines, std::string("privacidade: ") + c.privateLog + " (ini [log] Privado)"),
              0);
  }
  // Wine ships dbghelp.dll, so the dump writer is always found here.
  int dump = FindLine(lines, std::string("minidump: pronto (tipo ") + c.dumpType + kDumpTail);
  EXPECT_GT(dump, summary);
  // The hang watch has a line of its own, after the dump line.
  EXPECT_GT(FindLine(lines, std::string("travamento: vigia ") + c.hangWatch + kHangWatchTail),
            dump);
  EXPECT_EQ(NameAndValueLines(lines), c.notUnderstood ? 1 : 0);
  if (c.notUnderstood) {
    EXPECT_EQ(CountLines(lines, c.notUnderstood), 1) << c.notUnderstood;
  }
}

TEST(SettingsNames, AFileOfUnknownNamesEarnsBoundedLines) {
  std::string game = MakeGameFolder();
  std::string ini = "[dump]\r\n";
  for (int i = 0; i < 25; ++i) ini += "Chave" + std::to_string(i) + "=1\r\n";
  WriteFile(game + "\\ZK_CrashLog.ini", ini);
  ASSERT_FALSE(RunHost(game, "sleep 1500").timedOut);
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_EQ(CountLines(lines, "ini: [dump] Chave", true), 20);
  EXPECT_EQ(CountLines(lines,
                       "ini: [dump] Chave19 nao e uma chave conhecida (quis dizer Manter?); "
                       "ignorada"),
            1);
  EXPECT_EQ(CountLines(lines, "ini: e mais 5 nomes desconhecidos, tambem ignorados"), 1);
  EXPECT_EQ(NameAndValueLines(lines), 21);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFile, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SettingsCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ShippedSettings, FileHoldsEveryDefault) {
  std::string game = MakeGameFolder();
  WriteFile(game + "\\ZK_CrashLog.ini", ReadFileBytes(ZK_SOURCE_DIR "/ZK_CrashLog.ini"));
  RunHost(game, "sleep 1500");
  std::vector<std::string> lines = ReadLogLines(game);
  EXPECT_GE(FindLine(lines, "heap: aguardando OpenRAGE.asi"), 0);
  EXPECT_GE(FindLine(lines, std::string("gpu: ") + kAllOff + kSummaryTail), 0);
  EXPECT_GE(FindLine(lines, std::string("travamento: vigia LIGADA, 30 s") + kHangWatchTail), 0);
  EXPECT_GE(FindLine(lines, "privacidade: LIGADA (ini [log] Privado)"), 0);
  EXPECT_GE(FindLine(lines, std::string("minidump: pronto (tipo medio") + kDumpTail), 0);
  EXPECT_EQ(NameAndValueLines(lines), 0) << "every shipped name and value is understood";
}

TEST(Supervisor, FirstLinesComeInStepOrder) {
  std::string game = MakeGameFolder();
  RunHost(game, "sleep 1500");
  std::vector<std::string> lines = ReadLogLines(game);
  // Banner, session, settings file and heap lines from start-up, then the supervisor: summary,
  // (focus), dump line.
  std::vector<std::string> supervisor;
  for (size_t i = 4; i < lines.size(); ++i)
    if (lines[i].compare(0, 6, "foco: ") != 0) supervisor.push_back(lines[i]);
  ASSERT_GE(supervisor.size(), 2u);
  EXPECT_EQ(supervisor[0].compare(0, 5, "gpu: "), 0) << supervisor[0];
  EXPECT_EQ(supervisor[1].compare(0, 10, "minidump: "), 0) << supervisor[1];
}

TEST(FocusWatch, FirstCheckAlwaysWritesALine) {
  std::string game = MakeGameFolder();
  RunHost(game, "sleep 1500");
  std::vector<std::string> lines = ReadLogLines(game);
  // Wine without a display has no foreground window, so the game counts as out of focus;
  // on Windows the first line names whichever state holds. Either way it is written once.
  EXPECT_EQ(CountLines(lines, "foco: OUTRA janela esta em primeiro plano (o jogo esta sem foco)"),
            1);
  EXPECT_EQ(CountLines(lines, "foco: ", true), 1);
}
