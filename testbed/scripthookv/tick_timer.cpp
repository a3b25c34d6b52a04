// The stand-in host's tick timer for the benchmarks: how long the script runs between two waits,
// timed on the script thread with the performance counter, and written out once all are taken.
#include <stdio.h>

#include "world.h"

namespace {
const int kMaxTicks = 4096;

// Touched on the script thread only.
int wanted = 0; // ticks to time; 0 while the timer is off
int taken = 0;
DWORD sleepMs = 0;
bool written = false;
LARGE_INTEGER tickStart = {};
double tickMicroseconds[kMaxTicks];

double MicrosecondsSince(const LARGE_INTEGER& start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (double)(now.QuadPart - start.QuadPart) * 1e6 / (double)frequency.QuadPart;
}

// Written under another name and then renamed, so that a reader never meets half of it.
void WriteTicks() {
  char path[MAX_PATH], partPath[MAX_PATH];
  PathBesideThisModule("ScriptHookV.ticks", path);
  PathBesideThisModule("ScriptHookV.ticks.part", partPath);
  FILE* file = fopen(partPath, "w");
  if (!file) return;
  for (int i = 0; i < taken; ++i) fprintf(file, "%.2f\n", tickMicroseconds[i]);
  fclose(file);
  MoveFileExA(partPath, path, MOVEFILE_REPLACE_EXISTING);
}
} // namespace

void StartTickTiming(int count, DWORD milliseconds) {
  wanted = count < kMaxTicks ? count : kMaxTicks;
  sleepMs = milliseconds;
}

bool TimingTicks() { return wanted > 0; }

DWORD TickSleepMs() { return sleepMs; }

void NoteTickStart() { QueryPerformanceCounter(&tickStart); }

void NoteTickEnd() {
  if (taken >= wanted) return;
  tickMicroseconds[taken++] = MicrosecondsSince(tickStart);
  if (taken == wanted && !written) {
    WriteTicks();
    written = true;
  }
}
