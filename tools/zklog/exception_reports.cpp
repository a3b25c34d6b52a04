// The headlines of the reports that may say why a run ended: first-chance exceptions (the last
// report of each code is kept), unhandled ones, fail-fast, GPU removal and the end of the process;
// and the C++ throws counted per origin. Called by run_facts.cpp for the lines that start so.
#include "run_facts.h"
#include "log_texts.h"

namespace {
// The plug-in writes each repeat of a C++ throw site up to the tenth, then only at powers of two.
const unsigned long long kRepeatsInFull = 10;
} // namespace

void AddCppOrigin(RunSummary& run, std::string_view types, std::string_view origin, long long count,
                  bool addUp, bool sampled) {
  for (CppOrigin& known : run.cppOrigins)
    if (known.types == types && known.origin == origin) {
      if (addUp) known.count += count;
      else if (count > known.count) known.count = count;
      known.atLeast = known.atLeast || sampled;
      return;
    }
  if (run.cppOrigins.size() >= kMaxCppOrigins) {
    ++run.cppOriginsDropped;
    return;
  }
  run.cppOrigins.push_back({std::string(types), std::string(origin), count, sampled});
}

namespace {
// "... C++ TYPES | origem ORIGIN (registro U desta origem; ...)" or "(tabela de origens cheia:
// ...)".
void ApplyCppLine(RunSummary& run, std::string_view rest) {
  std::string_view types;
  if (!ReadUntil(rest, ZK_TEXT_CPP_REPEAT_ORIGIN, types)) return;
  size_t at = FindLast(rest, ZK_TEXT_CPP_REPEAT_COUNT);
  if (at != std::string_view::npos) {
    std::string_view count = rest.substr(at + sizeof ZK_TEXT_CPP_REPEAT_COUNT - 1);
    unsigned long long repeat = 0;
    if (ReadDecimal(count, repeat))
      AddCppOrigin(run, types, rest.substr(0, at), (long long)repeat, false,
                   repeat > kRepeatsInFull);
    return;
  }
  at = FindLast(rest, ZK_TEXT_CPP_TABLE_FULL);
  if (at != std::string_view::npos) AddCppOrigin(run, types, rest.substr(0, at), 1, true, true);
}

size_t ReportSlotForCode(RunSummary& run, uint32_t code) {
  for (size_t i = 0; i < run.lastByCode.size(); ++i)
    if (run.lastByCode[i].code == code) return i;
  if (run.lastByCode.size() >= kMaxCodesKept) return SIZE_MAX;
  run.lastByCode.emplace_back();
  return run.lastByCode.size() - 1;
}
} // namespace

// "EXCECAO 0x%08lX em %s (n=%ld)%s", with " C++ ..." after it for a C++ throw seen before.
void ApplyException(RunSummary& run, const LogLine& line, std::string_view rest) {
  unsigned long long n = 0;
  uint32_t code = 0;
  if (!ReadCode(rest, code)) return;
  size_t at = rest.find(" (n=");
  if (at == std::string_view::npos) return;
  rest.remove_prefix(at + 4);
  if (!ReadDecimal(rest, n) || !SkipText(rest, ")")) return;
  ExceptionKind kind = KindOfCode((uint32_t)code);
  if ((long long)n > run.kindCounts[kind]) run.kindCounts[kind] = (long long)n;
  if (SkipText(rest, " C++ ")) return ApplyCppLine(run, rest);
  if (kind == kCppException) {
    OpenReport(run, line.thread, kCppFirstTarget);
    return;
  }
  size_t slot = ReportSlotForCode(run, (uint32_t)code);
  if (slot == SIZE_MAX) return;
  run.lastByCode[slot] = NewReport(line);
  run.lastByCode[slot].code = (uint32_t)code;
  run.lastByCode[slot].n = (long long)n;
  OpenReport(run, line.thread, kCodeTarget, slot);
}

// A headline "PREFIX0x%08lX...": opens `report` when it is still empty (or always, for `replace`).
void ApplyCodedReport(RunSummary& run, const LogLine& line, std::string_view rest, Report& report,
                      ReportTarget target, bool replace) {
  uint32_t code = 0;
  if (!ReadCode(rest, code)) return;
  if (report.present && !replace) return;
  report = NewReport(line);
  report.code = (uint32_t)code;
  OpenReport(run, line.thread, target);
}

// "FIM DO PROCESSO: %s codigo 0x%08lX (%ld)" with the call the process ends through
// (NtTerminateProcess, or RaiseFailFastException on Windows).
void ApplyEnd(RunSummary& run, const LogLine& line, std::string_view rest) {
  uint32_t code = 0;
  std::string_view via;
  // The plug-in claims the end report once per process; a line cut inside its numbers names none.
  if (run.ended || !ReadUntil(rest, " codigo 0x", via) || !ReadCode(rest, code) ||
      !ReadCodeDecimal(rest, code))
    return;
  run.ended = true;
  run.endCode = (uint32_t)code;
  run.endReport = NewReport(line);
  run.endReport.code = run.endCode;
  OpenReport(run, line.thread, kEndTarget);
}
