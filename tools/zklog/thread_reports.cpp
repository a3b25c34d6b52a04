// The report each thread of a run is writing: a headline opens it, and the thread's indented
// lines after it (frames, details) go to it until a line of that thread that is not indented.
// Called by run_facts.cpp and by the headline readers (exception_reports.cpp).
#include "run_facts.h"

namespace {
const size_t kMaxOpenReports = 64;
} // namespace

Report NewReport(const LogLine& line) {
  Report report;
  report.present = true;
  report.time = std::string(line.time);
  report.headline = std::string(line.text);
  report.thread = line.thread;
  report.ms = line.ms;
  report.frames.reserve(16);
  return report;
}

void CloseReport(RunSummary& run, uint64_t thread) {
  for (size_t i = 0; i < run.openReports.size(); ++i)
    if (run.openReports[i].thread == thread) {
      run.openReports.erase(run.openReports.begin() + (std::ptrdiff_t)i);
      return;
    }
}

void OpenReport(RunSummary& run, uint64_t thread, ReportTarget target, size_t index) {
  CloseReport(run, thread);
  if (run.openReports.size() >= kMaxOpenReports) run.openReports.erase(run.openReports.begin());
  ThreadReport open;
  open.thread = thread;
  open.target = target;
  open.index = index;
  open.cppTypes = "?";
  run.openReports.push_back(open);
}

void AddDetail(Report& report, std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (report.details.size() < kMaxDetails) report.details.emplace_back(text);
}

namespace {
bool HasDetail(const Report& report, std::string_view prefix) {
  for (const std::string& detail : report.details)
    if (StartsWith(detail, prefix)) return true;
  return false;
}
} // namespace

// Of the DRED report: the first list the GPU stopped in, the operations it had not finished
// (the first is the likeliest suspect), the breadcrumb summary and the page fault.
void AddDredDetail(Report& report, std::string_view text) {
  std::string_view rest = text, explanation;
  if (SkipText(rest, "    NAO concluidas (") && ReadUntil(rest, "): ", explanation)) {
    if (!HasDetail(report, "NAO concluidas"))
      AddDetail(report, "NAO concluidas: " + std::string(rest));
  } else if (StartsWith(text, "  DRED lista ")) {
    if (!HasDetail(report, "DRED lista ")) AddDetail(report, text);
  } else if (StartsWith(text, "  DRED")) {
    AddDetail(report, text);
  }
}

// "    #07 zk_host.exe+0x19B4": the frame number has two digits, three at most.
bool ReadFrame(std::string_view text, std::string_view& frame) {
  if (!SkipText(text, "    #")) return false;
  size_t digits = 0;
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits < 2 || digits > 3 || digits >= text.size() || text[digits] != ' ') return false;
  frame = text.substr(digits + 1);
  return true;
}
