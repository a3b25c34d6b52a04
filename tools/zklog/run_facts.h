// What the readers of a run's lines share; run_facts.cpp gives each line to one of them: the
// report each thread has open (thread_reports.cpp), the headlines of the reports that may say why
// a run ended, game context, module lists and dump lines. Only these files include it.
#pragma once
#include "zklog.h"

// thread_reports.cpp: the report a thread is writing, where its frames and details go.
Report NewReport(const LogLine& line);
// Inline, as every indented line looks its thread's report up.
inline ThreadReport* OpenReportOf(RunSummary& run, uint64_t thread) {
  for (ThreadReport& open : run.openReports)
    if (open.thread == thread) return &open;
  return nullptr;
}
inline Report* TargetReport(RunSummary& run, const ThreadReport& open) {
  switch (open.target) {
  case kUnhandledTarget: return &run.unhandled;
  case kFailFastTarget: return &run.failFast;
  case kGpuTarget: return &run.gpuRemoval;
  case kHangTarget: return &run.hang;
  case kMessageBoxTarget: return &run.messageBox;
  case kEndTarget: return &run.endReport;
  case kCodeTarget:
    return open.index < run.lastByCode.size() ? &run.lastByCode[open.index] : nullptr;
  default: return nullptr;
  }
}
void CloseReport(RunSummary& run, uint64_t thread);
void OpenReport(RunSummary& run, uint64_t thread, ReportTarget target, size_t index = 0);
void AddDetail(Report& report, std::string_view text);
void AddDredDetail(Report& report, std::string_view text);
bool ReadFrame(std::string_view text, std::string_view& frame);

// exception_reports.cpp: the headlines that open a report, and the C++ throws counted per origin.
void AddCppOrigin(RunSummary& run, std::string_view types, std::string_view origin, long long count,
                  bool addUp, bool sampled);
void ApplyException(RunSummary& run, const LogLine& line, std::string_view rest);
void ApplyCodedReport(RunSummary& run, const LogLine& line, std::string_view rest, Report& report,
                      ReportTarget target, bool replace);
void ApplyEnd(RunSummary& run, const LogLine& line, std::string_view rest);

// game_context.cpp: where the player was, the screen, and the memory line.
void ApplySampler(RunSummary& run, const LogLine& line, std::string_view rest, long long sequence);
void ApplyContextBlock(RunSummary& run, const LogLine& line, std::string_view rest,
                       long long sequence);
void ApplyScreen(RunSummary& run, const LogLine& line, std::string_view rest);
void ApplyMemory(RunSummary& run, const LogLine& line, std::string_view rest);

// module_list.cpp: a line of a module list.
void ApplyModuleLine(RunSummary& run, std::string_view rest);

// dump_lines.cpp: the helper's lines and the plug-in's lines about the dump.
void ApplyHelperLine(RunSummary& run, std::string_view text);
void ApplyPluginDumpLine(RunSummary& run, std::string_view text);
