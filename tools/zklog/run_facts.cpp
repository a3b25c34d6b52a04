// What each log line says about its game run: start, end, the reports that may have ended it,
// counts, memory, game context and dump, each kind of line read by the file run_facts.h names.
// Called by the run router, one line at a time, in order.
#include <string.h>

#include "run_facts.h"
#include "log_texts.h"

// A report's frames and details follow its headline on the same thread, indented; a line of that
// thread that is not indented ends the report.

namespace {
const size_t kMaxHeadline = 2048; // a message box text going on over several lines stops here
// The first letters of the headlines below (ApplyHeadline).
const char kHeadlineInitials[] = "EjtmFRGMTosl";
const char kDeeplyIndented[] = "     ";

// "sessao: %04d-%02d-%02d, Windows %lu.%lu.%lu, jogo %s versao %s, pagina de codigo ANSI %u"
// (plug-ins before 1.6 end at the version)
void ApplySession(RunSummary& run, std::string_view rest) {
  std::string_view date, windows;
  if (!ReadUntil(rest, ", Windows ", date) || date.size() != 10 ||
      !ReadUntil(rest, ", jogo ", windows))
    return;
  const std::string_view codePageField = ", pagina de codigo ANSI ";
  size_t field = FindLast(rest, codePageField);
  if (field != std::string_view::npos) {
    std::string_view digits = rest.substr(field + codePageField.size());
    unsigned long long page = 0;
    if (ReadDecimal(digits, page) && digits.empty() && page <= 0xFFFF) {
      run.codePage = (uint32_t)page;
      rest = rest.substr(0, field);
    }
  }
  size_t at = FindLast(rest, " versao ");
  if (at == std::string_view::npos) return;
  run.date = std::string(date);
  run.windows = std::string(windows);
  run.game = std::string(rest.substr(0, at));
  run.gameVersion = std::string(rest.substr(at + 8));
}

// Of the hang report: the script host's thread stalled as well, a stack that could not be read,
// and the message box open during the hang.
bool IsHangDetail(std::string_view text) {
  return StartsWith(text, ZK_TEXT_HANG_SCRIPT_THREAD) ||
         StartsWith(text, ZK_TEXT_HANG_STACK_UNREADABLE) ||
         StartsWith(text, ZK_TEXT_HANG_MESSAGE_BOX);
}

void ApplyIndented(RunSummary& run, const LogLine& line, std::string_view text,
                   long long sequence) {
  ThreadReport* open = OpenReportOf(run, line.thread);
  Report* report = open ? TargetReport(run, *open) : nullptr;
  if (report && !report->frames.empty()) report->framesClosed = true;
  // Deeper than any line read below (a register's memory, the stack's words): about half a
  // crash report's lines, passed by on one look.
  if (StartsWith(text, kDeeplyIndented)) return;
  std::string_view rest = text;
  if (SkipText(rest, ZK_TEXT_MEMORY)) return ApplyMemory(run, line, rest);
  if (SkipText(rest, ZK_TEXT_CONTEXT)) return ApplyContextBlock(run, line, rest, sequence);
  if (!open) {
    if (SkipText(rest, "  ")) ApplyModuleLine(run, rest);
    return;
  }
  if (open->target == kCppFirstTarget) {
    std::string_view origin;
    if (SkipText(rest, ZK_TEXT_CPP_TYPES)) open->cppTypes = std::string(rest);
    else if (SkipText(rest, ZK_TEXT_CPP_ORIGIN) &&
             ReadUntil(rest, ZK_TEXT_CPP_FIRST_ORIGIN, origin))
      AddCppOrigin(run, open->cppTypes, origin, 1, false, false);
    return;
  }
  if (!report) return;
  if (open->target == kCodeTarget && StartsWith(text, ZK_TEXT_ACCESS)) AddDetail(*report, text);
  if (open->target == kGpuTarget) AddDredDetail(*report, text);
  if (open->target == kHangTarget && IsHangDetail(text)) AddDetail(*report, text);
}

// The one-line verdict the unhandled and end reports start with; the run's first one is its cause.
void ApplyVerdict(RunSummary& run, const LogLine& line, std::string_view rest) {
  if (run.verdict.empty()) {
    run.verdict = std::string(rest);
    run.verdictThread = line.thread;
  } else if (line.thread != run.verdictThread && run.otherVerdict.empty()) {
    run.otherVerdict = std::string(rest);
    run.otherVerdictThread = line.thread;
  }
}

// "acesso ESCRITA em 0x0 (ponteiro nulo) em MODULE ...": the unhandled report just opened on the
// verdict's thread gets the access part as its detail.
void AddVerdictAccess(RunSummary& run, const LogLine& line) {
  std::string_view verdict = run.verdict;
  if (line.thread != run.verdictThread || !StartsWith(verdict, "acesso ")) return;
  size_t address = verdict.find(" em ");
  size_t place = address == std::string_view::npos ? address : verdict.find(" em ", address + 4);
  AddDetail(run.unhandled, verdict.substr(0, place));
}

void ApplyHeadline(RunSummary& run, const LogLine& line, std::string_view text,
                   long long sequence) {
  std::string_view rest = text, error;
  if (line.thread == kHelperThread) return ApplyHelperLine(run, text);
  // Most lines are none of these: one look at the first letter passes them by.
  if (text.empty() || !memchr(kHeadlineInitials, text[0], sizeof kHeadlineInitials - 1)) return;
  if (SkipText(rest, ZK_TEXT_UNHANDLED)) {
    ApplyCodedReport(run, line, rest, run.unhandled, kUnhandledTarget, false);
    return AddVerdictAccess(run, line);
  }
  if (SkipText(rest, ZK_TEXT_EXCEPTION)) return ApplyException(run, line, rest);
  if (SkipText(rest, ZK_TEXT_SAMPLER)) return ApplySampler(run, line, rest, sequence);
  if (SkipText(rest, ZK_TEXT_SCREEN)) return ApplyScreen(run, line, rest);
  if (StartsWith(text, "minidump")) return ApplyPluginDumpLine(run, text);
  if (SkipText(rest, ZK_TEXT_END)) return ApplyEnd(run, line, rest);
  if (SkipText(rest, ZK_TEXT_FAIL_FAST))
    return ApplyCodedReport(run, line, rest, run.failFast, kFailFastTarget, false);
  if (SkipText(rest, ZK_TEXT_GPU_REMOVED))
    return ApplyCodedReport(run, line, rest, run.gpuRemoval, kGpuTarget, false);
  if (StartsWith(text, ZK_TEXT_MESSAGE_BOX)) {
    run.messageBox = NewReport(line);
    OpenReport(run, line.thread, kMessageBoxTarget);
    return;
  }
  if (StartsWith(text, ZK_TEXT_HANG)) {
    run.hang = NewReport(line);
    run.hangRecovered = false;
    ++run.hangsReported;
    OpenReport(run, line.thread, kHangTarget);
    return;
  }
  if (StartsWith(text, ZK_TEXT_HANG_RECOVERED)) {
    run.hangRecovered = true;
    ++run.hangsRecovered;
  } else if (SkipText(rest, ZK_TEXT_SESSION)) {
    ApplySession(run, rest);
  } else if (SkipText(rest, ZK_TEXT_LOG_FALLBACK) && ReadUntil(rest, "; log e dumps em ", error)) {
    run.fallbackFolder = std::string(rest);
  }
}
} // namespace

bool ParseBanner(std::string_view text, unsigned long long& pid) {
  std::string_view version;
  return SkipText(text, ZK_TEXT_BANNER) && ReadUntil(text, ZK_TEXT_BANNER_PID, version) &&
         ReadDecimal(text, pid) && text == ") ====";
}

void StartRun(RunSummary& run, const LogLine& banner) {
  std::string_view rest = banner.text, version;
  run.hasBanner = true;
  run.startTime = std::string(banner.time);
  if (SkipText(rest, ZK_TEXT_BANNER) && ReadUntil(rest, ZK_TEXT_BANNER_PID, version))
    run.version = std::string(version);
  ParseBanner(banner.text, run.pid);
}

void ApplyLine(RunSummary& run, const LogLine& line, long long sequence) {
  std::string_view text = line.text, frame;
  if (ReadFrame(text, frame)) {
    ThreadReport* open = OpenReportOf(run, line.thread);
    Report* report = open ? TargetReport(run, *open) : nullptr;
    if (report && !report->framesClosed && report->frames.size() < kMaxFrames)
      report->frames.emplace_back(frame.substr(0, kMaxFrameBytes));
    return;
  }
  if (StartsWith(text, "  ")) return ApplyIndented(run, line, text, sequence);
  // The summary opens the end report that follows it: what the thread wrote before stays open.
  if (SkipText(text, "RESUMO: ")) return ApplyVerdict(run, line, text);
  if (!run.ended && StartsWith(text, "FIM DO PROCESSO: ")) {
    // What the ending thread did last: a report it had just written may be why it ends.
    ThreadReport* open = OpenReportOf(run, line.thread);
    run.endFollows = open ? open->target : -1;
    run.endFollowsIndex = open ? open->index : 0;
  }
  CloseReport(run, line.thread);
  ApplyHeadline(run, line, text, sequence);
}

bool ApplyContinuation(RunSummary& run, uint64_t thread, std::string_view text) {
  ThreadReport* open = OpenReportOf(run, thread);
  if (!open || open->target != kMessageBoxTarget) return false;
  std::string& headline = run.messageBox.headline;
  if (headline.size() + 1 + text.size() > kMaxHeadline) return false;
  headline += '\n';
  headline.append(text);
  return true;
}

size_t FinishRun(RunSummary& run) {
  run.openReports.clear();
  run.openReports.shrink_to_fit();
  run.otherVerdict = std::string();
  // Only the cause's report is shown: the other first-chance reports keep their headline.
  Cause cause = FindCause(run);
  for (Report& report : run.lastByCode)
    if (&report != cause.report) {
      report.frames.clear();
      report.frames.shrink_to_fit();
      report.details.clear();
      report.details.shrink_to_fit();
    }
  size_t bytes = sizeof run;
  auto reportBytes = [](const Report& report) {
    size_t total = sizeof report + report.headline.capacity() + report.time.capacity();
    for (const std::string& text : report.frames) total += sizeof text + text.capacity();
    for (const std::string& text : report.details) total += sizeof text + text.capacity();
    return total;
  };
  for (const Report* report :
       {&run.endReport, &run.unhandled, &run.failFast, &run.gpuRemoval, &run.hang, &run.messageBox})
    bytes += reportBytes(*report);
  for (const Report& report : run.lastByCode) bytes += reportBytes(report);
  for (const CppOrigin& origin : run.cppOrigins)
    bytes += sizeof origin + origin.types.capacity() + origin.origin.capacity();
  for (const std::string& name : run.systemModules) bytes += sizeof name + name.capacity();
  for (const LoadedModule& module : run.otherModules)
    bytes += sizeof module + module.name.capacity() + module.lowerName.capacity();
  return bytes;
}
