// What the plug-in's sampler costs the game's script thread: the stand-in script host times every
// tick of the sampler (from the end of one wait to the next wait) in a world of 100, 1,000 and
// 5,000 vehicles, peds and objects, and beside it, in a second game run at the same time, every
// tick of a bare script of the same host that only waits. Each wait sleeps 25 ms instead of the
// 250 ms asked for, so that a run takes seconds; the world's clock still counts 250 ms. The
// first sample period (start lines, the first "tela:" line) is left out of every figure.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_util.h"

namespace {
const int kSizes[] = {100, 1000, 5000};
const int kRounds = 3;
const int kTicksPerSample = 8; // the sampler's eight checks of 250 ms, the first with a sample
const int kSamplesTimed = 12;  // the first is left out: start lines and a cold start
const DWORD kTickSleepMs = 25;
const DWORD kRunLimitMs = 120000;

struct Ticks {
  std::vector<double> all;              // microseconds, the first sample period left out
  std::vector<double> quietSampleTicks; // the samples' ticks that write no line
  std::vector<double> lineTicks;        // the samples' ticks that write a "jogo:" line
  bool ok = false;
};

// Two samples meet new models and write a "jogo:" line, to show what a tick with a line costs.
const int kFirstLineTick = kTicksPerSample * 3;
const int kLineTick = kTicksPerSample * 9;

std::string World(int size) {
  // Up to 150 distinct models, as a crowded city has: fewer than the 160 a list keeps, so every
  // handle's model is looked up in the list. Twice, all vehicle models are replaced by new ones.
  int distinct = size < 150 ? size : 150;
  char text[512];
  snprintf(text, sizeof text,
           "0 ticks %d %lu\n"
           "0 player 0x0D7114C9\n"
           "0 vehicle 77 0xB779A091 ADDER\n"
           "0 vehicles %d 0xA000 %d 0\n"
           "0 peds %d 0xC000 %d 0\n"
           "0 objects %d\n"
           "%d vehicles %d 0xB000 %d 0\n"
           "%d vehicles %d 0xD000 %d 0\n",
           kTicksPerSample * (kSamplesTimed + 1), (unsigned long)kTickSleepMs, size, distinct, size,
           distinct, size, kFirstLineTick * 250, size, distinct, kLineTick * 250, size, distinct);
  return text;
}

// Starts the game in its folder; `sampler` picks the plug-in, else the bare waiting script.
Child StartGame(const std::string& name, int size, bool sampler) {
  std::vector<std::string> files = {"zk_host.exe", "ScriptHookV.dll"};
  if (sampler) files.push_back("ZK_CrashLog.asi");
  std::string folder = MakeBenchFolder(name, files);
  WriteText(folder + "ScriptHookV.world", World(size));
  std::string line = "\"" + folder + "zk_host.exe\" pre ScriptHookV.dll " +
                     (sampler ? "" : "script-wait ") + "sleep " + std::to_string(kRunLimitMs);
  return StartIn(folder, line, folder + "host.txt");
}

Ticks Collect(const std::string& name, Child& game) {
  Ticks ticks;
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string path = std::string(temp) + name + "\\ScriptHookV.ticks";
  ticks.ok = WaitForFile(path, kRunLimitMs);
  EndChild(game);
  std::string text = ReadAll(path);
  int index = 0;
  for (const char* at = text.c_str(); *at; ++index) {
    char* end = nullptr;
    double value = strtod(at, &end);
    if (end == at) break;
    at = end;
    while (*at == '\n' || *at == '\r') ++at;
    if (index < kTicksPerSample) continue;
    ticks.all.push_back(value);
    if (index == kFirstLineTick || index == kLineTick) ticks.lineTicks.push_back(value);
    else if (index % kTicksPerSample == 0) ticks.quietSampleTicks.push_back(value);
  }
  ticks.ok = ticks.ok && !ticks.all.empty() && ticks.lineTicks.size() == 2;
  return ticks;
}

struct Figures {
  std::vector<double> extraMedian, worst, sampleTick, lineTick, bareMedian, bareWorst;
};

std::string Spread(const std::vector<double>& values) {
  char text[64];
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  snprintf(text, sizeof text, "%.1f-%.1f", sorted.front(), sorted.back());
  return text;
}
} // namespace

int main() {
  Figures figures[sizeof kSizes / sizeof kSizes[0]];
  for (int round = 0; round < kRounds; ++round) {
    for (int s = 0; s < (int)(sizeof kSizes / sizeof kSizes[0]); ++s) {
      Child sampler = StartGame("zk_bench_sampler", kSizes[s], true);
      Child bare = StartGame("zk_bench_sampler_bare", kSizes[s], false);
      Ticks withSampler = Collect("zk_bench_sampler", sampler);
      Ticks withBare = Collect("zk_bench_sampler_bare", bare);
      if (!withSampler.ok || !withBare.ok) {
        printf("world of %d: a game's ticks are missing (sampler %zu, bare %zu)\n", kSizes[s],
               withSampler.all.size(), withBare.all.size());
        return 2;
      }
      Figures& f = figures[s];
      f.extraMedian.push_back(Median(withSampler.all) - Median(withBare.all));
      f.worst.push_back(Largest(withSampler.all));
      f.sampleTick.push_back(Median(withSampler.quietSampleTicks));
      f.lineTick.insert(f.lineTick.end(), withSampler.lineTicks.begin(),
                        withSampler.lineTicks.end());
      f.bareMedian.push_back(Median(withBare.all));
      f.bareWorst.push_back(Largest(withBare.all));
      printf(
          "round %d, world of %d: sampler median %.1f us, worst %.1f us, sample ticks without "
          "a line %.1f us (median of %zu), with a \"jogo:\" line %.1f and %.1f us; bare "
          "median %.1f us, worst %.1f us\n",
          round + 1, kSizes[s], Median(withSampler.all), f.worst.back(), f.sampleTick.back(),
          withSampler.quietSampleTicks.size(), withSampler.lineTicks[0], withSampler.lineTicks[1],
          f.bareMedian.back(), f.bareWorst.back());
    }
  }

  printf(
      "Sampler ticks in the stand-in script host, %d rounds, %d ticks each (one in %d takes "
      "a sample), ranges over the rounds\n",
      kRounds, kTicksPerSample * kSamplesTimed, kTicksPerSample);
  for (int s = 0; s < (int)(sizeof kSizes / sizeof kSizes[0]); ++s) {
    const Figures& f = figures[s];
    printf(
        "world of %5d each: extra per tick %s us (bare median %s us); worst tick %s us (bare "
        "worst %s us); a sample's tick without a line %s us, with a \"jogo:\" line %s us\n",
        kSizes[s], Spread(f.extraMedian).c_str(), Spread(f.bareMedian).c_str(),
        Spread(f.worst).c_str(), Spread(f.bareWorst).c_str(), Spread(f.sampleTick).c_str(),
        Spread(f.lineTick).c_str());
  }
  for (int s = 0; s < (int)(sizeof kSizes / sizeof kSizes[0]); ++s) {
    const Figures& f = figures[s];
    char name[64];
    snprintf(name, sizeof name, "sampler_tick_extra_median_us_%d", kSizes[s]);
    PrintFigure(name, Median(f.extraMedian), "<20");
    snprintf(name, sizeof name, "sampler_tick_worst_us_%d", kSizes[s]);
    PrintFigure(name, Median(f.worst), "<500");
    snprintf(name, sizeof name, "sampler_sample_tick_us_%d", kSizes[s]);
    PrintFigure(name, Median(f.sampleTick), "<500");
    snprintf(name, sizeof name, "sampler_line_tick_us_%d", kSizes[s]);
    PrintFigure(name, Median(f.lineTick), "-");
  }
  return 0;
}
