// The report block of the latest sample and the two-slot publication that feeds it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/core_internal.h"
#include "e2e.h"
#include "gamecontext/gamecontext.h"
#include "gamecontext/snapshot.h"

namespace {
// The log opens once per process; each case reads only the lines its own call added.
std::string LogFolder() {
  // Stays empty until the first call, so the folder and the open log are shared by the later
  // cases; the lock is set up before the log is opened.
  static std::string folder;
  if (folder.empty()) {
    folder = MakeGameFolder();
    InitLogLock();
    OpenLog(Wide(folder + "\\ZK_CrashLog.log").c_str());
  }
  return folder;
}

std::vector<std::string> ContextLines(const char* label) {
  // The log keeps growing from case to case, so the lines present before the call are counted and
  // skipped in the result.
  size_t before = ReadLogLines(LogFolder()).size();
  LogGameContext(label);
  std::vector<std::string> lines = ReadLogLines(LogFolder());
  return std::vector<std::string>(lines.begin() + before, lines.end());
}

// Publishes a sample built by `fill` and returns the slot it went into.
template <typename Fill>
GameSnapshot* Publish(Fill fill) {
  const GameSnapshot* previous = nullptr;
  // The slot is filled while SnapshotIndex still names the older sample; the new values reach the
  // report through PublishSnapshot, so the fill must come before it.
  GameSnapshot* slot = BeginSnapshot(&previous);
  fill(*slot);
  PublishSnapshot(slot);
  return slot;
}

// Splits "...(label, N ms antes): rest" into N and the line without it.
bool SplitAge(const std::string& line, unsigned long* age, std::string* withoutAge) {
  // The age changes from run to run, so it is cut out before the exact comparison. "(na excecao,
  // 1503 ms antes): pos" gives 1503 and "(na excecao): pos": ms + 9 skips " ms antes" and keeps
  // the closing parenthesis. The label itself must not contain a comma followed by a space, as the
  // first one found is taken as the start of the age.
  size_t comma = line.find(", ");
  size_t ms = line.find(" ms antes)");
  if (comma == std::string::npos || ms == std::string::npos || ms < comma) return false;
  *age = strtoul(line.substr(comma + 2, ms - comma - 2).c_str(), nullptr, 10);
  *withoutAge = line.substr(0, comma) + line.substr(ms + 9);
  return true;
}

class GameContextReport : public ::testing::Test {
 protected:
  // Slots and index are shared by the whole process, so a sample left by an earlier case would
  // show up in the next report. An index of -1 means that nothing has been published yet.
  void SetUp() override {
    LogFolder();
    memset(SnapshotSlots, 0, sizeof SnapshotSlots);
    SnapshotIndex.store(-1);
  }
};
} // namespace

TEST_F(GameContextReport, BeforeTheFirstSampleOneLineSaysSo) {
  std::vector<std::string> lines = ContextLines("no fim");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("  contexto do jogo (no fim): ainda sem retrato", lines[0]);
}

TEST_F(GameContextReport, SampleInAVehicleGivesTheSixLineBlock) {
  // Dating the sample 1500 ms back gives the printed age a known lower limit; no upper limit is
  // checked because the time the test itself takes is added to it.
  DWORD taken = GetTickCount() - 1500;
  Publish([&](GameSnapshot& s) {
    s.tick = taken;
    // Lies exactly halfway between two one-decimal values; the report is expected to print
    // -1021.8.
    s.posX = -1021.75f;
    s.posY = 250.0f;
    s.posZ = 31.5f;
    s.speed = 13.4f;
    s.interiorId = 94722;
    s.clockHour = 7;
    s.clockMinute = 5;
    s.playerModel = 0xD7114C9;
    s.vehicleModel = 0xB779A091;
    strcpy(s.vehicleName, "ADDER");
    s.vehicleCount = 37;
    s.pedCount = 120;
    s.objectCount = 2049;
    s.vehicleModelCount = 2;
    s.vehicleModels[0] = 0xB779A091;
    // A small value shows that models are padded to eight digits: 0x1A must come out as 0000001A.
    s.vehicleModels[1] = 0x1A;
    s.pedModelCount = 1;
    s.pedModels[0] = 0xD7114C9;
    s.newVehicleModelCount = 1;
    s.newVehicleModels[0] = 0x1A;
    s.newPedModelCount = 0;
  });
  std::vector<std::string> lines = ContextLines("na excecao");
  ASSERT_EQ(6u, lines.size());
  unsigned long age = 0;
  std::string first;
  ASSERT_TRUE(SplitAge(lines[0], &age, &first)) << lines[0];
  EXPECT_GE(age, 1500ul);
  EXPECT_EQ(
      "  contexto do jogo (na excecao): pos -1021.8 250.0 31.5 | vel 13.4 m/s | interior 94722 "
      "| hora 07:05 | jogador 0x0D7114C9 | veiculo 0xB779A091 ADDER",
      first);
  EXPECT_EQ("  no mundo: 37 veiculos (2 modelos), 120 peds (1 modelos), 2049 objetos", lines[1]);
  EXPECT_EQ("  modelos de veiculos: B779A091 0000001A ", lines[2]);
  EXPECT_EQ("  modelos de peds: 0D7114C9 ", lines[3]);
  EXPECT_EQ("  veiculos que ACABARAM de aparecer (ultimos 2 s): 0000001A ", lines[4]);
  EXPECT_EQ("  peds que ACABARAM de aparecer (ultimos 2 s): -", lines[5]);
}

TEST_F(GameContextReport, OnFootWithoutWorldListsShowsZerosAndEmptyLists) {
  // Fields not set here keep the zeros that BeginSnapshot left in the slot, which is what the
  // expected counts, lists and vehicle rely on.
  Publish([](GameSnapshot& s) {
    s.tick = GetTickCount();
    s.playerModel = 0x9B22DBAF;
  });
  std::vector<std::string> lines = ContextLines("na remocao da GPU");
  ASSERT_EQ(6u, lines.size());
  // The age sits in the middle of this line, so its start and its end are compared separately.
  EXPECT_EQ(0u, lines[0].rfind("  contexto do jogo (na remocao da GPU, ", 0)) << lines[0];
  const std::string footEnd = "| jogador 0x9B22DBAF | veiculo 0x00000000 ";
  ASSERT_GE(lines[0].size(), footEnd.size());
  EXPECT_EQ(footEnd, lines[0].substr(lines[0].size() - footEnd.size()));
  EXPECT_EQ("  no mundo: 0 veiculos (0 modelos), 0 peds (0 modelos), 0 objetos", lines[1]);
  // An empty list of present models leaves the heading with nothing after it, while an empty list
  // of new models is written as "-"; the two kinds must not be mixed up.
  EXPECT_EQ("  modelos de veiculos: ", lines[2]);
  EXPECT_EQ("  modelos de peds: ", lines[3]);
  EXPECT_EQ("  veiculos que ACABARAM de aparecer (ultimos 2 s): -", lines[4]);
  EXPECT_EQ("  peds que ACABARAM de aparecer (ultimos 2 s): -", lines[5]);
}

TEST_F(GameContextReport, FullListsAreWrittenWhole) {
  // The expected lines grow in the same loops that fill the arrays, so they follow kMaxModels and
  // kMaxNewModels when those change. A report line cut short, or an entry lost at the end of a
  // list, makes the comparison fail.
  std::string vehicles = "  modelos de veiculos: ", peds = "  modelos de peds: ";
  std::string newVehicles = "  veiculos que ACABARAM de aparecer (ultimos 2 s): ";
  std::string newPeds = "  peds que ACABARAM de aparecer (ultimos 2 s): ";
  Publish([&](GameSnapshot& s) {
    s.vehicleModelCount = s.pedModelCount = kMaxModels;
    s.newVehicleModelCount = s.newPedModelCount = kMaxNewModels;
    // Needs ten bytes: eight hex digits, the space and the terminator.
    char entry[16];
    for (int i = 0; i < kMaxModels; ++i) {
      s.vehicleModels[i] = 0xF0000000u + i;
      s.pedModels[i] = 0x0E000000u + i;
      snprintf(entry, sizeof entry, "%08X ", 0xF0000000u + i);
      vehicles += entry;
      snprintf(entry, sizeof entry, "%08X ", 0x0E000000u + i);
      peds += entry;
    }
    for (int i = 0; i < kMaxNewModels; ++i) {
      s.newVehicleModels[i] = 0xA0 + i;
      s.newPedModels[i] = 0xB0000 + i;
      snprintf(entry, sizeof entry, "%08X ", 0xA0 + i);
      newVehicles += entry;
      snprintf(entry, sizeof entry, "%08X ", 0xB0000 + i);
      newPeds += entry;
    }
  });
  std::vector<std::string> lines = ContextLines("excecao nao tratada");
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ(vehicles, lines[2]);
  EXPECT_EQ(peds, lines[3]);
  EXPECT_EQ(newVehicles, lines[4]);
  EXPECT_EQ(newPeds, lines[5]);
}

TEST_F(GameContextReport, UnterminatedVehicleNameIsCutAt31Characters) {
  // Fills the whole array and leaves no terminator, so the report has to limit the length by
  // itself. The name ends the line, so comparing the tail also catches a 32nd character, which
  // would shift the text by one.
  Publish([](GameSnapshot& s) { memset(s.vehicleName, 'N', sizeof s.vehicleName); });
  std::vector<std::string> lines = ContextLines("no fim");
  ASSERT_EQ(6u, lines.size());
  const std::string end = "| veiculo 0x00000000 " + std::string(31, 'N');
  EXPECT_EQ(end, lines[0].substr(lines[0].size() - end.size()));
}

TEST_F(GameContextReport, HalfFilledSampleIsNeverShown) {
  GameSnapshot* first = Publish([](GameSnapshot& s) {
    s.posX = 1.0f;
    s.vehicleCount = 3;
  });
  // Between this BeginSnapshot and the PublishSnapshot below, the second slot holds values that
  // are not published, as when a report is asked for in the middle of a sample.
  const GameSnapshot* previous = nullptr;
  GameSnapshot* filling = BeginSnapshot(&previous);
  EXPECT_EQ(first, previous);
  EXPECT_NE(first, filling);
  filling->posX = 999.0f;
  filling->vehicleCount = 500;

  // The report must still give 1.0 and 3 from the first sample, although 999.0 and 500 are already
  // in the other slot.
  std::vector<std::string> during = ContextLines("na excecao");
  ASSERT_EQ(6u, during.size());
  EXPECT_NE(std::string::npos, during[0].find("pos 1.0 0.0 0.0 |")) << during[0];
  EXPECT_EQ(0u, during[1].rfind("  no mundo: 3 veiculos", 0)) << during[1];

  PublishSnapshot(filling);
  std::vector<std::string> after = ContextLines("na excecao");
  ASSERT_EQ(6u, after.size());
  EXPECT_NE(std::string::npos, after[0].find("pos 999.0 0.0 0.0 |")) << after[0];
}

TEST(GameContextSlots, EachSampleGoesIntoTheOtherSlotZeroFilled) {
  SnapshotIndex.store(-1);
  // Starts as a non-null pointer, so the check for nullptr proves that BeginSnapshot writes it
  // when no sample exists, and does not just leave it alone.
  const GameSnapshot* previous = &SnapshotSlots[1];
  GameSnapshot* slot = BeginSnapshot(&previous);
  EXPECT_EQ(&SnapshotSlots[0], slot);
  EXPECT_EQ(nullptr, previous);
  for (int sample = 1; sample <= 4; ++sample) {
    // Marks the last array entry before publishing. From the second round on, the slot handed out
    // next is one marked earlier, so reading zero there shows that the old contents were cleared
    // up to the end of the array.
    slot->vehicleModels[kMaxModels - 1] = 0xDEAD;
    PublishSnapshot(slot);
    // Odd samples lie in slot 0 and even ones in slot 1. After sample 3 the index is 0 and the
    // next slot is number 3 % 2 = 1.
    EXPECT_EQ(sample % 2 == 1 ? 0 : 1, SnapshotIndex.load());
    GameSnapshot* next = BeginSnapshot(&previous);
    EXPECT_EQ(slot, previous);
    EXPECT_EQ(&SnapshotSlots[sample % 2], next);
    EXPECT_EQ(0u, next->vehicleModels[kMaxModels - 1]) << "sample " << sample;
    // Clearing the next slot must leave the published one untouched, since a report may be reading
    // it.
    EXPECT_EQ(0xDEADu, previous->vehicleModels[kMaxModels - 1]);
    slot = next;
  }
}

// Expected ages are differences modulo 2^32. 0xFFFFFF9C is 2^32 - 100, so a sample taken there and
// read at 100 is 100 + 100 = 200 ms old; a signed or wider subtraction would give a wrong age.
TEST(GameContextAge, CountsAcrossTheTickCounterWrap) {
  struct Case {
    DWORD now, tick, age;
  } cases[] = {
      {5000, 3000, 2000},
      {100, 0xFFFFFF9Cu, 200}, // taken 100 ms before the counter wrapped
      {0, 0xFFFFFFFFu, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.age, SnapshotAgeMs(c.now, c.tick)) << c.now << " " << c.tick;
}
