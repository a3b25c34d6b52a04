// The settings file as the plug-in reads it: the GPU summary line, the hang watch's own line, the
// forcing of the removal watch, [dump] Tipo, and one line for each value not understood; each case
// a fresh game folder.
#include <gtest/gtest.h>

#include "e2e.h"

namespace {
const char* const kSummaryTail = " (ini [gpu] DRED / DREDFalhaDePagina / VigiaRemocao; [teste] "
                                 "RemoverDeviceApos)";
const char* const kHangWatchTail = " (ini [travamento] Segundos)";
const char* const kAllOff =
    "DRED desligado, falha de pagina desligada, vigia da remocao desligada, teste de remocao desligado";
const char* const kDumpTail = "; ini [dump] Tipo = nenhum | pequeno | medio)";

struct SettingsCase {
  const char* name;
  const char* ini; // null: no settings file at all
  const char* summary;
  const char* dumpType;
  const char* hangWatch = "LIGADA, 30 s";
  const char* notUnderstood = nullptr; // the one "ini: [" line the file earns, if any
};

const SettingsCase kCases[] = {
    {"NoFile", nullptr,
     kAllOff,
     "medio"},
    {"DredAloneForcesTheWatch", "[gpu]\r\nDRED=1\r\n",
     "DRED LIGADO, falha de pagina desligada, vigia da remocao LIGADA, teste de remocao desligado",
     "medio"},
    {"NegativeRemovalDelayCountsAsZero", "[teste]\r\nRemoverDeviceApos=-5\r\n",
     kAllOff,
     "medio"},
    {"RemovalDelayForcesTheWatch", "[teste]\r\nRemoverDeviceApos=30\r\n",
     "DRED desligado, falha de pagina desligada, vigia da remocao LIGADA, teste de remocao LIGADO",
     "medio"},
    {"PageFaultsAloneShowButDoNothing", "[gpu]\r\nDREDFalhaDePagina=1\r\n",
     "DRED desligado, falha de pagina LIGADA, vigia da remocao desligada, teste de remocao desligado",
     "medio"},
    {"WatchAlone", "[GPU]\r\nvigiaremocao=2\r\n",
     "DRED desligado, falha de pagina desligada, vigia da remocao LIGADA, teste de remocao desligado",
     "medio"},
    {"HangWatchOff", "[travamento]\r\nSegundos=0\r\n", kAllOff, "medio", "desligada"},
    {"HangWatchNegativeIsOff", "[travamento]\r\nSegundos=-3\r\n", kAllOff, "medio", "desligada",
     "ini: [travamento] Segundos=-3 nao reconhecido; usando 0"},
    {"HangWatchShort", "[TRAVAMENTO]\r\nsegundos=5\r\n", kAllOff, "medio", "LIGADA, 5 s"},
    {"HangWatchAtMostAnHour", "[travamento]\r\nSegundos=5000000\r\n", kAllOff, "medio", "LIGADA, 3600 s",
     "ini: [travamento] Segundos=5000000 nao reconhecido; usando 3600"},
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
    {"NotANumberIsTheDefault", "[gpu]\r\nDRED=sim\r\n",
     kAllOff,
     "medio", "LIGADA, 30 s", "ini: [gpu] DRED=sim nao reconhecido; usando 0"},
    {"Forca64GBMaybe", "[heap]\r\nForca64GB=talvez\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [heap] Forca64GB=talvez nao reconhecido; usando 1"},
    {"TipoComplete", "[dump]\r\nTipo=completo\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Tipo=completo nao reconhecido; usando medio"},
    {"TipoUnknownMeansMedium", "[dump]\r\nTipo=grande ; maior\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Tipo=grande nao reconhecido; usando medio"},
    // 40 characters arrive cut to 31 and match nothing.
    {"TipoTooLongMeansMedium", "[dump]\r\nTipo=nenhumnenhumnenhumnenhumnenhumnenhum\r\n", nullptr,
     "medio", "LIGADA, 30 s",
     "ini: [dump] Tipo=nenhumnenhumnenhumnenhumnenhumnenhum nao reconhecido; usando medio"},
    {"KeepNegative", "[dump]\r\nManter=-3\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Manter=-3 nao reconhecido; usando 0"},
    {"KeepWords", "[dump]\r\nManter=muitos\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Manter=muitos nao reconhecido; usando 10"},
    {"KeepAboveTheLimit", "[dump]\r\nManter=100000\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [dump] Manter=100000 nao reconhecido; usando 4096"},
    {"LogBoundWords", "[log]\r\nTamanhoMaximoMB=grande\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [log] TamanhoMaximoMB=grande nao reconhecido; usando 20"},
    {"LogBoundNegative", "[log]\r\nTamanhoMaximoMB=-1\r\n", nullptr, "medio", "LIGADA, 30 s",
     "ini: [log] TamanhoMaximoMB=-1 nao reconhecido; usando 0"},
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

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
  }
  // Wine ships dbghelp.dll, so the dump writer is always found here.
  int dump = FindLine(lines, std::string("minidump: pronto (tipo ") + c.dumpType + kDumpTail);
  EXPECT_GT(dump, summary);
  // The hang watch has a line of its own, after the dump line.
  EXPECT_GT(FindLine(lines, std::string("travamento: vigia ") + c.hangWatch + kHangWatchTail),
            dump);
  EXPECT_EQ(CountLines(lines, "ini: [", true), c.notUnderstood ? 1 : 0);
  if (c.notUnderstood) {
    EXPECT_EQ(CountLines(lines, c.notUnderstood), 1) << c.notUnderstood;
  }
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
  EXPECT_GE(FindLine(lines, std::string("minidump: pronto (tipo medio") + kDumpTail), 0);
  EXPECT_EQ(CountLines(lines, "ini: [", true), 0) << "every shipped value is understood";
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
  EXPECT_EQ(CountLines(lines, "foco: OUTRA janela esta em primeiro plano (o jogo esta sem foco)"), 1);
  EXPECT_EQ(CountLines(lines, "foco: ", true), 1);
}
