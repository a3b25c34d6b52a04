// MSVC C++ throws: type names, what() or the _com_error HRESULT, and the throw site, with
// throttles per thrown type and per origin. Called by the first-chance handler on the throwing
// thread: stack buffers only, the tables' lock is only ever tried (a busy lock drops the report),
// foreign records are probed before they are read (an image region once per module-unload
// generation; a type's names read wholly from images are kept for that generation), and lines are
// written after the lock. A throw that writes nothing is told and counted outside the report
// guard when the kept names, known code regions and remembered unwind steps answer it.
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "exceptions/cpp_exception_internal.h"
#include "inspect/inspect.h"
#include "shared/log_texts.h"

namespace {
const int kOriginTextSize = 640;

void ComposeOriginText(const ThrowReport* report, char* text) {
  if (report->originIndex < 0) {
    strcpy(text, "?");
    return;
  }
  char where[kAddressTextSize];
  DescribeAddress(report->frames[report->originIndex], where);
  int length = _snprintf(text, kOriginTextSize, "%s", where);
  if (report->originIndex + 1 < report->frameCount && length >= 0) {
    DescribeAddress(report->frames[report->originIndex + 1], where);
    _snprintf(text + length, kOriginTextSize - length, " <- %s", where);
  }
  text[kOriginTextSize - 1] = '\0';
}

void LogFirstThrow(const ThrowReport* report, const char* where, const char* origin) {
  const EXCEPTION_RECORD* record = report->record;
  LogLine(ZK_TEXT_EXCEPTION "%08lX em %s (n=%ld)%s", record->ExceptionCode, where, report->n,
          (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) ? " NAO-CONTINUAVEL" : "");
  if (report->types[0]) LogLine(ZK_TEXT_CPP_TYPES "%s", report->types);
  LogLine(ZK_TEXT_CPP_ORIGIN "%s" ZK_TEXT_CPP_FIRST_ORIGIN
                             " desta origem; a pilha so' sai nesta "
                             "vez. Formato: quem lancou <- quem chamou)",
          origin);
  LogThrownObject(report);
  char frame[kFrameTextSize];
  for (int i = 0; i < report->frameCount; ++i) {
    DescribeCodeAddress(report->frames[i], frame);
    LogLine("    #%02d %s", i, frame);
  }
}

// Everything past the type count, under the report guard: a sampled-out throw never pays for it.
void DecodeCountedThrow(void* argument) {
  ThrowReport& report = *(ThrowReport*)argument;
  const EXCEPTION_RECORD* record = report.record;
  LONG n = report.n;

  LONG generation = report.generation;
  KnownRegions regions;
  bool taken = TakeKnownRegions(generation, &regions);
  int dataTaken = regions.data.count, codeTaken = regions.code.count;
  if (!report.typesKnown) {
    // The throw records lie together in the throwing module's data: one probe answers for most.
    ProbeMemo memo = {0, 0, &regions.data, false};
    ReadTypeNames(&report, &memo);
    report.typesHash = TypesHash(report.types);
    KeepTypeNames(&report, memo);
  }
  FrameWalk walk;
  StartWalk(&walk, &report, report.context, &regions.data);
  WalkToOriginAndCaller(&walk, &report, &regions.code);
  KeepKnownRegions(generation, regions, taken, dataTaken, codeTaken);

  OriginOutcome outcome;
  LONG originCount = 0;
  if (!CountOrigin(OriginKey(&report), IsWilType(&report), &outcome, &originCount)) return;
  // Most repeats write nothing: the texts are composed only for a line that is written.
  if (outcome == kOriginFull && !TableFullLineDue()) return;
  if (outcome == kOriginRepeat && IsSilentRepeat(originCount)) return;
  if (outcome == kOriginFirst) WalkToTheEnd(&walk, &report);

  char origin[kOriginTextSize];
  ComposeOriginText(&report, origin);
  char where[kAddressTextSize];
  DescribeAddress((uintptr_t)record->ExceptionAddress, where);
  const char* shown = report.types[0] ? report.types : "?";

  if (outcome == kOriginFull)
    LogLine(ZK_TEXT_EXCEPTION "%08lX em %s (n=%ld) C++ %s" ZK_TEXT_CPP_REPEAT_ORIGIN
                              "%s" ZK_TEXT_CPP_TABLE_FULL ": sem pilha)",
            record->ExceptionCode, where, n, shown, origin);
  else if (outcome == kOriginRepeat)
    LogLine(ZK_TEXT_EXCEPTION "%08lX em %s (n=%ld) C++ %s" ZK_TEXT_CPP_REPEAT_ORIGIN
                              "%s" ZK_TEXT_CPP_REPEAT_COUNT
                              "%ld desta origem; depois de %ld do mesmo tipo so' 1 em "
                              "cada %ld e' registrada)",
            record->ExceptionCode, where, n, shown, origin, originCount, kTypeFreeCount,
            kTypeSampleEvery);
  else LogFirstThrow(&report, where, origin);
}
} // namespace

void DecodeCppException(EXCEPTION_POINTERS* pointers, LONG n) {
  ThrowReport report;
  report.record = pointers->ExceptionRecord;
  report.context = pointers->ContextRecord;
  report.n = n;
  // Read before any probe: an unload during this report leaves what it found stale.
  report.generation = ModuleUnloadGeneration();
  report.typesKnown = false;
  const EXCEPTION_RECORD* record = report.record;
  report.object = ThrownObject(record);

  uint64_t typeKey = 0;
  if (record->NumberParameters > 3)
    typeKey =
        (uint64_t)record->ExceptionInformation[2] ^ ((uint64_t)record->ExceptionInformation[3] * 2);
  CodeRegions code;
  LONG typeCount = CountThrowType(typeKey, &report, &code);
  if (typeCount == 0 || !IsLookedAt(typeCount)) return;
  if (CountedWithoutGuard(&report, code)) return;
  RunReportGuarded(DecodeCountedThrow, &report);
}
