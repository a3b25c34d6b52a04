// Timing helpers shared by the benchmarks: a monotonic clock and the figure lines they all print.
#pragma once
#include <windows.h>

#include <stdio.h>

inline double NowSeconds() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return (double)counter.QuadPart / (double)frequency.QuadPart;
}

// One figure: the ratio of two times measured side by side, both raw times, and the goal.
// `ratio` says which way the times are divided (cost: measured / baseline; throughput: the
// inverse).
inline void PrintRatio(const char* name, double ratio, const char* measuredName, double measured,
                       const char* baselineName, double baseline, const char* goal) {
  printf("%-46s %6.2fx  (%s %.3f ms, %s %.3f ms)  goal: %s\n", name, ratio, measuredName,
         measured * 1000.0, baselineName, baseline * 1000.0, goal);
}

// The same figure once more as one machine-readable line "name value goal" (goal like "<=1.5",
// ">=0.95" or "-"), so that two runs can be compared line by line.
inline void PrintFigure(const char* name, double value, const char* goal) {
  printf("%s %.2f %s\n", name, value, goal);
}

// Best of `rounds` runs of a measurement, to keep one scheduling hiccup out of the figure.
template <typename Measure>
double BestOf(int rounds, Measure measure) {
  double best = measure();
  for (int i = 1; i < rounds; ++i) {
    double time = measure();
    if (time < best) best = time;
  }
  return best;
}
