// What the plug-in costs on the game's exception path. Each case is timed first without the
// plug-in, then again in the same process once ZK_CrashLog.asi is loaded (from a scratch folder,
// so that its log goes there); a handler of the benchmark resumes every exception.
//   silent cases: an "other" code past its 25 lines, an ignored code (debug output), a C++ throw
//   of a type past its 200th throw and not a multiple of 32, a C++ repeat of a known origin;
//   reports: the first access violation with registers pointing into a large linked heap
//   structure (the 1500-node budget runs out), and the first throw from a new C++ site.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../testbed/cppfixture/cpp_fixture.h"
#include "bench_util.h"

namespace {
const DWORD kOtherCode = 0xE0001234;
const DWORD kDebugOutputCode = 0x40010006;
const int kBatch = 2000;

FixtureThrowFn fixtureThrow = nullptr;
void* fixtureObject = nullptr;

// Resumes every exception the benchmark raises; a real fault resumes at the recovery label.
extern "C" void FaultWithRegisters(const uint64_t* values);
extern "C" char FaultRecovery[];
LONG WINAPI ResumeEverything(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
    pointers->ContextRecord->Rip = (DWORD64)(uintptr_t)FaultRecovery;
  return EXCEPTION_CONTINUE_EXECUTION;
}

void RaiseOther() { RaiseException(kOtherCode, 0, 0, nullptr); }
void RaiseDebugOutput() {
  static const char text[] = "saida de depuracao\n";
  const ULONG_PTR arguments[2] = {sizeof text, (ULONG_PTR)text};
  RaiseException(kDebugOutputCode, 0, 2, arguments);
}
// Never inlined: an origin's key holds the thrower's caller, so every throw of a type must come
// from this one call site. Inlined into each loop, the timed loop's throws were a new origin of
// their own, and its first sighting and repeat lines were timed as silent throws.
#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
    void Throw(int type, int site) {
  fixtureThrow(type, fixtureObject, site, 4, 0);
}

// Microseconds per exception over `count` raises.
template <typename Raise>
double PerException(int count, Raise raise) {
  double start = NowSeconds();
  for (int i = 0; i < count; ++i) raise(i);
  return (NowSeconds() - start) / count * 1e6;
}

// The sampled C++ type: throws 201.. of one type, timed in the runs between the multiples of
// 32 (those go on to the origin table and are left out of the figure).
double SampledThrows(int type) {
  for (int k = 1; k <= 200; ++k) Throw(type, 0);
  double total = 0;
  int timed = 0;
  for (int k = 201; k < 200 + 40 * 32;) {
    int end = (k / 32 + 1) * 32;
    double start = NowSeconds();
    for (; k < end; ++k) Throw(type, 0);
    total += NowSeconds() - start;
    timed += 31;
    Throw(type, 0); // the multiple of 32
    ++k;
  }
  return total / timed * 1e6;
}

// Repeats of known origins that write nothing: throws 11..200 of fresh types from one site each,
// leaving out the powers of two (16, 32, 64, 128), which write a repeat line. The throws right
// after a written line are timed: a game pays whatever the line leaves behind.
double SilentRepeatsOnce(int firstType, int types) {
  double total = 0;
  int timed = 0;
  for (int type = firstType; type < firstType + types; ++type) {
    for (int u = 1; u <= 10; ++u) Throw(type, 1);
    for (int u = 11; u <= 200;) {
      int end = u;
      while (end <= 200 && (end & (end - 1)) != 0) ++end; // up to the next power of two
      double start = NowSeconds();
      for (int i = u; i < end; ++i) Throw(type, 1);
      total += NowSeconds() - start;
      timed += end - u;
      if (end <= 200) Throw(type, 1);
      u = end + 1;
    }
  }
  return total / timed * 1e6;
}

// The best of `rounds` rounds of `types` fresh types each, to keep one scheduling hiccup (a
// millisecond adds half a microsecond to every throw of a round) out of the figure.
double SilentRepeats(int firstType, int rounds, int types) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    double time = SilentRepeatsOnce(firstType + round * types, types);
    if (round == 0 || time < best) best = time;
  }
  return best;
}

// A heap of linked 128-byte nodes, each pointing at 16 others: far more than 1500 tree nodes.
std::vector<uint64_t> LinkedHeapRegisters() {
  const int nodes = 20000;
  std::vector<uint64_t*> blocks(nodes);
  for (int i = 0; i < nodes; ++i) blocks[i] = (uint64_t*)malloc(128);
  unsigned state = 12345;
  for (int i = 0; i < nodes; ++i)
    for (int q = 0; q < 16; ++q) {
      state = state * 1103515245 + 12345;
      blocks[i][q] = (uint64_t)(uintptr_t)blocks[state % nodes];
    }
  std::vector<uint64_t> registers(15);
  for (int r = 0; r < 15; ++r) registers[r] = (uint64_t)(uintptr_t)blocks[r * 97];
  return registers;
}

struct Figures {
  double other, debugOutput, sampledThrow, silentRepeat, firstAccessViolation, firstThrow;
};

Figures Measure(int typeBase, const std::vector<uint64_t>& registers) {
  Figures f;
  for (int i = 0; i < 30; ++i) RaiseOther(); // past the 25 lines of the kind
  f.other = BestOf(5, [] { return PerException(kBatch, [](int) { RaiseOther(); }); });
  f.debugOutput = BestOf(5, [] { return PerException(kBatch, [](int) { RaiseDebugOutput(); }); });
  f.sampledThrow = SampledThrows(kFixtureFirstNumbered + typeBase);
  f.silentRepeat = SilentRepeats(kFixtureFirstNumbered + typeBase + 1, 3, 4);
  double start = NowSeconds();
  FaultWithRegisters(registers.data());
  f.firstAccessViolation = (NowSeconds() - start) * 1e6;
  start = NowSeconds();
  Throw(kFixtureFirstNumbered + typeBase + 13, 7);
  f.firstThrow = (NowSeconds() - start) * 1e6;
  return f;
}

// Silent cases: per exception, in microseconds, then the machine-readable line.
void PrintCost(const char* name, const char* figure, double plugin, double bare, const char* goal) {
  printf("%-46s %6.2fx  (with %.3f us, bare %.3f us)  goal: at most %s\n", name, plugin / bare,
         plugin, bare, goal);
  char bound[16];
  snprintf(bound, sizeof bound, "<=%s", goal);
  bound[strlen(bound) - 1] = '\0'; // "<=1.10x" -> "<=1.10"
  PrintFigure(figure, plugin / bare, bound);
}

// One report: PrintRatio takes seconds.
void PrintReport(const char* name, double plugin, double bare) {
  PrintRatio(name, plugin / bare, "with", plugin * 1e-6, "bare", bare * 1e-6, "(one report)");
}

LONG WINAPI PassEverything(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
} // namespace

// The fault: every general register but RSP loaded from `values` (RAX, RBX, RCX, RDX, RSI, RDI,
// RBP, R8..R15), then a write to address 0. The handler resumes at FaultRecovery, which restores
// the callee-saved registers and returns.
#if defined(__GNUC__)
asm(R"(
  .text
  .globl FaultWithRegisters
  .globl FaultRecovery
FaultWithRegisters:
  push %rbx
  push %rbp
  push %rsi
  push %rdi
  push %r12
  push %r13
  push %r14
  push %r15
  mov 0(%rcx), %rax
  mov 8(%rcx), %rbx
  mov 24(%rcx), %rdx
  mov 32(%rcx), %rsi
  mov 40(%rcx), %rdi
  mov 48(%rcx), %rbp
  mov 56(%rcx), %r8
  mov 64(%rcx), %r9
  mov 72(%rcx), %r10
  mov 80(%rcx), %r11
  mov 88(%rcx), %r12
  mov 96(%rcx), %r13
  mov 104(%rcx), %r14
  mov 112(%rcx), %r15
  mov 16(%rcx), %rcx
  movb $0, 0
FaultRecovery:
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rdi
  pop %rsi
  pop %rbp
  pop %rbx
  ret
)");
#endif

int main() {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string scratch = std::string(temp) + "zk_bench_exceptions\\";
  CreateDirectoryA(scratch.c_str(), nullptr);
  DeleteFileA((scratch + "ZK_CrashLog.log").c_str());
  char own[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, own, MAX_PATH);
  while (length > 0 && own[length - 1] != '\\') --length;
  std::string bin(own, length);
  CopyFileA((bin + "ZK_CrashLog.asi").c_str(), (scratch + "ZK_CrashLog.asi").c_str(), FALSE);

  HMODULE fixture = LoadLibraryA((bin + ZK_FIXTURE_DLL).c_str());
  if (!fixture) return 2;
  fixtureThrow = (FixtureThrowFn)(void*)GetProcAddress(fixture, "FixtureThrow");
  fixtureObject =
      ((FixtureStdExceptionFn)(void*)GetProcAddress(fixture, "FixtureStdException"))("referencia");
  AddVectoredExceptionHandler(0, ResumeEverything);
  std::vector<uint64_t> registers = LinkedHeapRegisters();

  Figures bare = Measure(0, registers);
  // The floor of any first vectored handler: the system calls one more handler per exception.
  PVOID empty = AddVectoredExceptionHandler(1, PassEverything);
  Figures emptyHandler = Measure(40, registers);
  RemoveVectoredExceptionHandler(empty);
  if (!LoadLibraryA((scratch + "ZK_CrashLog.asi").c_str())) return 3;
  Sleep(500); // let the supervisor get through its start
  Figures with = Measure(20, registers);

  printf("Cost per exception on the game's path, with ZK_CrashLog.asi loaded vs without\n");
  PrintCost("other kind past its 25 lines", "other_past_25_vs_bare", with.other, bare.other,
            "1.05x");
  PrintCost("ignored code (debug output)", "ignored_code_vs_bare", with.debugOutput,
            bare.debugOutput, "1.05x");
  PrintCost("C++ type past 200 throws, not a multiple of 32", "cpp_sampled_vs_bare",
            with.sampledThrow, bare.sampledThrow, "1.05x");
  PrintCost("C++ repeat of a known origin (writes nothing)", "cpp_repeat_vs_bare_throw",
            with.silentRepeat, bare.silentRepeat, "1.5x");
  printf(
      "  for scale, an empty first handler of our own instead of the plug-in: other %.2fx, "
      "debug output %.2fx, sampled C++ %.2fx, C++ repeat %.2fx\n",
      emptyHandler.other / bare.other, emptyHandler.debugOutput / bare.debugOutput,
      emptyHandler.sampledThrow / bare.sampledThrow, emptyHandler.silentRepeat / bare.silentRepeat);
  printf("Time of one report\n");
  PrintReport("first access violation, pointer trees to budget", with.firstAccessViolation,
              bare.firstAccessViolation);
  PrintFigure("first_av_report_ms", with.firstAccessViolation / 1000.0, "<=20");
  PrintReport("first throw from a new C++ site, with its stack", with.firstThrow, bare.firstThrow);
  PrintFigure("first_cpp_site_report_ms", with.firstThrow / 1000.0, "-");
  long long logSize = 0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExA((scratch + "ZK_CrashLog.log").c_str(), GetFileExInfoStandard, &data))
    logSize = ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
  printf("  log written during the run: %lld bytes\n", logSize);
  fflush(stdout);
  ExitProcess(0); // the plug-in's threads and its end-of-process hooks have nothing to add
}
