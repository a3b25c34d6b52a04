// What the plug-in, ZK_CrashDump and zklog agree on about a dump besides the request's layout:
// the dump types, the helper's exit codes and the chain of time limits in which each side waits
// for the other. Plain C++ without the system's headers, so that zklog compiles it in natively.
#pragma once
#include <stddef.h>
#include <stdint.h>

// [dump] Tipo as the plug-in keeps it in DumpType and hands it to the helper in the request.
enum DumpTypeSetting : int32_t {
  kDumpNone = 0,   // "nenhum": no dump at all
  kDumpSmall = 1,  // "pequeno"
  kDumpMedium = 2, // "medio", the default
};

// ZK_CrashDump's exit codes: the plug-in writes them in words, zklog reads whether a dump exists.
enum HelperExitCode : uint32_t {
  kHelperDumpWritten = 0,        // the type the request asked for
  kHelperSmallerDumpWritten = 1, // a smaller type than the request asked for
  kHelperNothingWritten = 2,     // every attempt failed, or dbghelp.dll is missing
  kHelperWatchdog = 3,           // the watchdog's time ran out: the game was ended, no dump
  kHelperNoGame = 4,             // the game could not be opened or its request was not valid
  kHelperUsageOrCrash = 5,       // a bad command line, or the helper itself crashed
  kHelperKilled = 9,             // not the helper's own: the plug-in ends it after its wait
};
// True for the exit codes after which the helper's dump file exists.
inline bool HelperWroteDump(uint64_t code) { return code <= kHelperSmallerDumpWritten; }

// The chain of time limits, innermost first; each lies inside the limit of whoever waits for it,
// so that a dying game is never held longer than the outermost wait. Seconds that log lines state
// are macros, so that the lines print them from here.
#define ZK_HELPER_WATCHDOG_SECONDS 170       // the whole helper, from reading the request on
#define ZK_HELPER_WAIT_SECONDS 200           // the terminating thread waits for the helper
#define ZK_HELPER_WAIT_ELSEWHERE_SECONDS 205 // other threads wait for that wait to end
#define ZK_IN_PROCESS_DUMP_WAIT_SECONDS 90   // the in-process dump, when the helper could not help

// The helper's attempts, each under its own deadline: for a medium request medium, small,
// minimal, minimal without the exception; for a small one small, minimal, minimal without it.
constexpr uint32_t kMediumChainAttemptMs[] = {70000, 40000, 25000, 15000};
constexpr uint32_t kSmallChainAttemptMs[] = {70000, 50000, 30000};
constexpr uint32_t kHelperWatchdogMs = ZK_HELPER_WATCHDOG_SECONDS * 1000u;
constexpr uint32_t kHelperWaitMs = ZK_HELPER_WAIT_SECONDS * 1000u;
constexpr uint32_t kHelperWaitElsewhereMs = ZK_HELPER_WAIT_ELSEWHERE_SECONDS * 1000u;
constexpr uint32_t kInProcessDumpWaitMs = ZK_IN_PROCESS_DUMP_WAIT_SECONDS * 1000u;

template <size_t N>
constexpr uint32_t SumOfLimits(const uint32_t (&limits)[N]) {
  uint32_t sum = 0;
  for (size_t i = 0; i < N; ++i) sum += limits[i];
  return sum;
}
static_assert(SumOfLimits(kMediumChainAttemptMs) < kHelperWatchdogMs,
              "the medium chain's attempts end before the helper's watchdog");
static_assert(SumOfLimits(kSmallChainAttemptMs) < kHelperWatchdogMs,
              "the small chain's attempts end before the helper's watchdog");
static_assert(kHelperWatchdogMs < kHelperWaitMs,
              "the helper ends itself before the plug-in stops waiting for it");
static_assert(kHelperWaitMs < kHelperWaitElsewhereMs,
              "other threads wait longer than the wait for the helper");

#define ZK_TEXT_OF(value) #value
#define ZK_NUMBER_TEXT(value) ZK_TEXT_OF(value)
