// MeasurePrologue on a million random byte strings, each placed so that it ends exactly where a
// readable page meets an unreadable one: the measure never faults, answers 0 or a length within
// its range, and the page edge can only turn an answer into 0, never into another length.
#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_internal.h"
#include "e2e.h"
#include "hooks/hook_engine.h"

namespace {
const int kStrings = 1000000;
const unsigned kSeed = 20261217;
const int kLongestString = 24;
const int kLoudEvery = 997; // one measure in this many is not quiet and must log its failure

// Bytes that start or continue the known prologue forms; drawing half of the bytes from them
// makes long runs of known instructions common enough to reach the edge of the page.
const uint8_t kPrologueBytes[] = {0x40, 0x41, 0x45, 0x48, 0x4C, 0x50, 0x53, 0x55, 0x57, 0x89,
                                  0x8B, 0x33, 0x83, 0x81, 0xEC, 0x24, 0x44, 0x5C, 0x74, 0x4C,
                                  0xC0, 0xC4, 0xD1, 0xFF, 0x20, 0x08, 0x8D, 0x64, 0xA4};

uint8_t RandomByte(std::mt19937& random) {
  if (random() % 2) return kPrologueBytes[random() % sizeof kPrologueBytes];
  return (uint8_t)random();
}

// Appends one known prologue instruction with random operands.
void AppendKnownInstruction(std::mt19937& random, std::vector<uint8_t>& code) {
  uint8_t high = (uint8_t)(0xC0 + random() % 64);       // register-to-register ModRM
  uint8_t slot = (uint8_t)((random() % 8) << 3 | 0x44); // mod 01, r/m 100
  switch (random() % 10) {
  case 0: code.push_back((uint8_t)(0x50 + random() % 8)); break;
  case 1:
    code.insert(code.end(), {(uint8_t)(0x40 + random() % 2), (uint8_t)(0x50 + random() % 8)});
    break;
  case 2:
    code.insert(code.end(),
                {(uint8_t)(random() % 2 ? 0x48 : 0x4C), 0x89, slot, 0x24, (uint8_t)random()});
    break;
  case 3: code.insert(code.end(), {0x48, 0x83, 0xEC, (uint8_t)random()}); break;
  case 4:
    code.insert(code.end(), {0x48, 0x81, 0xEC, (uint8_t)random(), (uint8_t)random(), 0, 0});
    break;
  case 5: code.insert(code.end(), {(uint8_t)(random() % 2 ? 0x48 : 0x4C), 0x8B, high}); break;
  case 6: code.insert(code.end(), {(uint8_t)(random() % 2 ? 0x8B : 0x33), high}); break;
  case 7: code.insert(code.end(), {0x45, 0x33, high}); break;
  case 8:
    if (random() % 2) code.insert(code.end(), {0x48, 0x8D, 0x64, 0x24, (uint8_t)random()});
    else code.insert(code.end(), {0x48, 0x8D, 0xA4, 0x24, (uint8_t)random(), 0, 0, 0});
    break;
  default: code.push_back(RandomByte(random));
  }
}

// Random bytes, or a run of known instructions cut anywhere, sometimes with one byte changed.
std::vector<uint8_t> RandomString(std::mt19937& random) {
  std::vector<uint8_t> code;
  int length = 1 + (int)(random() % kLongestString);
  if (random() % 3 == 0) {
    while ((int)code.size() < length) code.push_back(RandomByte(random));
  } else {
    while ((int)code.size() < length) AppendKnownInstruction(random, code);
    code.resize(length);
    if (random() % 4 == 0) code[random() % length] = (uint8_t)random();
  }
  return code;
}

bool InRange(unsigned length, unsigned wanted) {
  // The longest known instruction is 8 bytes: a run covering `wanted` ends within 7 beyond it.
  return length == 0 || (length >= wanted && length <= wanted + 7);
}
} // namespace

TEST(PrologueFuzz, MillionRandomStringsAtThePageEdgeNeverFaultAndStayInRange) {
  std::string folder = MakeGameFolder();
  InitLogLock();
  OpenLog(Wide(folder + "\\ZK_CrashLog.log").c_str());

  // edge: the last readable page before an unreadable one; roomy: the same bytes with plenty of
  // readable bytes after them.
  uint8_t* pages = (uint8_t*)VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(pages, nullptr);
  ASSERT_NE(VirtualAlloc(pages, 4096, MEM_COMMIT, PAGE_EXECUTE_READWRITE), nullptr);
  ASSERT_NE(VirtualAlloc(pages + 8192, 4096, MEM_COMMIT, PAGE_EXECUTE_READWRITE), nullptr);
  uint8_t* edge = pages + 4096;
  uint8_t* roomy = pages + 8192 + 1024;

  std::mt19937 random(kSeed);
  int loudFailures = 0, outOfRange = 0, edgeChanged = 0, known = 0;
  for (int i = 0; i < kStrings; ++i) {
    std::vector<uint8_t> bytes = RandomString(random);
    int length = (int)bytes.size();
    uint8_t* code = edge - length;
    memcpy(code, bytes.data(), length);
    memcpy(roomy, code, length);
    for (int b = length; b < 32; ++b) roomy[b] = RandomByte(random);

    unsigned wanted = random() % 2 ? kAbsoluteJumpSize : kRelativeJumpSize;
    bool quiet = i % kLoudEvery != 0;
    unsigned measured = MeasurePrologue(code, "fuzz", wanted, quiet);
    unsigned withRoom = MeasurePrologue(roomy, "fuzz", wanted, true);
    if (!InRange(measured, wanted) || !InRange(withRoom, wanted)) {
      if (++outOfRange <= 5)
        ADD_FAILURE() << "string " << i << " measured " << measured << " / " << withRoom << " for "
                      << wanted;
    }
    if (measured != 0 && measured != withRoom) {
      if (++edgeChanged <= 5)
        ADD_FAILURE() << "string " << i << ": " << measured << " at the edge, " << withRoom
                      << " with room";
    }
    if (measured != 0) ++known;
    if (!quiet && measured == 0) ++loudFailures;
  }
  EXPECT_EQ(outOfRange, 0);
  EXPECT_EQ(edgeChanged, 0);
  // The strings did reach the interesting cases: some were measured whole.
  EXPECT_GT(known, kStrings / 10);
  // Every loud failure wrote its one line, whole.
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ((int)lines.size(), loudFailures);
  for (const std::string& line : lines)
    EXPECT_EQ(line.rfind("gancho fuzz: prologo nao reconhecido no byte ", 0), 0u) << line;
}
