// The dump: the helper's lines (its request, the file it wrote or why not) and the plug-in's
// (its helper started and ended, the dump it wrote itself or why not). Called by run_facts.cpp
// for the run's lines, and by the run router for a helper's result and its end.
#include "run_facts.h"
#include "dump_contract.h"
#include "log_texts.h"
#if defined(_WIN32)
// The request layout holds wchar_t, which only Windows builds size as the helper does.
#include "dump_request.h"
#endif

namespace {
// The code a hang dump's request carries (no game ends with it; the helper leaves the game
// running).
const uint32_t kHangDumpCode = 0xCFFFFFFF;
#if defined(_WIN32)
static_assert(ZK_HANG_DUMP_CODE == kHangDumpCode, "zklog tells hang dumps by the product's code");
#endif

// PATH followed by " (" and a size: the path itself may hold " (", as in "Program Files (x86)".
bool SplitDumpLine(std::string_view rest, std::string_view& path, std::string_view& size) {
  size_t at = FindLast(rest, " (");
  if (at == std::string_view::npos) return false;
  path = rest.substr(0, at);
  size = rest.substr(at + 2);
  size_t comma = size.find(", ");
  if (comma != std::string_view::npos) size = size.substr(0, comma);
  return true;
}

void SetDump(RunSummary& run, std::string_view path, const char* writer, std::string detail) {
  run.dumpOfHang = std::string_view(writer) == "helper" && run.helperRequestCode == kHangDumpCode;
  run.dumpPath = std::string(path);
  run.dumpWriter = writer;
  run.dumpDetail = std::move(detail);
  run.dumpProblem.clear();
}

void SetDumpProblem(RunSummary& run, std::string problem) {
  run.dumpPath.clear();
  run.dumpWriter.clear();
  run.dumpDetail.clear();
  run.dumpProblem = std::move(problem);
  run.dumpOfHang = false;
}

bool IsHelperProblem(std::string_view text) {
  const std::string_view kProblems[] = {
      ZK_TEXT_NO_ATTEMPT_WROTE, ZK_TEXT_GAME_NOT_OPENED,   ZK_TEXT_REQUEST_NOT_READ,
      ZK_TEXT_REQUEST_INVALID,  ZK_TEXT_HELPER_NO_DBGHELP, ZK_TEXT_HELPER_WATCHDOG,
      ZK_TEXT_HELPER_CRASHED,
  };
  for (std::string_view problem : kProblems)
    if (StartsWith(text, problem)) return true;
  return false;
}

bool IsPluginDumpProblem(std::string_view text) {
  const std::string_view kProblems[] = {
      ZK_TEXT_DUMP_OFF,         ZK_TEXT_HELPER_MISSING,   ZK_TEXT_HELPER_NOT_STARTED,
      ZK_TEXT_HELPER_TIMED_OUT, ZK_TEXT_DUMP_NOT_CREATED, ZK_TEXT_DUMP_GAVE_UP,
      ZK_TEXT_DUMP_FAILED,
  };
  for (std::string_view problem : kProblems)
    if (StartsWith(text, problem)) return true;
  // Without its " (tipo ...)" tail this is the end's line, not the start-up's settings line.
  return text == ZK_TEXT_NO_DBGHELP;
}
} // namespace

// The helper's lines: "pedido lido: pid %lu, codigo 0x%08lX, ...", "dump %s: GRAVADO %s (%lld
// KB, ...)" and the lines that say why not.
void ApplyHelperLine(RunSummary& run, std::string_view text) {
  std::string_view rest = text, level, path, size, pid;
  unsigned long long code = 0;
  if (SkipText(rest, ZK_TEXT_REQUEST_READ) && ReadUntil(rest, ", codigo 0x", pid) &&
      ReadHex(rest, code)) {
    run.helperRequestCode = (uint32_t)code;
    return;
  }
  rest = text;
  if (SkipText(rest, ZK_TEXT_ATTEMPT) && ReadUntil(rest, ZK_TEXT_ATTEMPT_WRITTEN, level) &&
      SplitDumpLine(rest, path, size)) {
    SetDump(run, path, "helper", std::string(level) + ", " + std::string(size));
    return;
  }
  if (IsHelperProblem(text)) SetDumpProblem(run, "[ZK_CrashDump] " + std::string(text));
}

void ApplyPluginDumpLine(RunSummary& run, std::string_view text) {
  std::string_view rest = text, path, size;
  if (StartsWith(text, ZK_TEXT_HELPER_STARTED)) {
    run.helperRunning = true;
    return;
  }
  if (StartsWith(text, ZK_TEXT_HELPER_TIMED_OUT)) run.helperRunning = false;
  if (SkipText(rest, ZK_TEXT_HELPER_EXITED)) {
    run.helperRunning = false;
    unsigned long long code = 0;
    // A dump was written, and the helper's own line says which.
    if (ReadDecimal(rest, code) && !HelperWroteDump(code)) SetDumpProblem(run, std::string(text));
    return;
  }
  rest = text;
  if (SkipText(rest, ZK_TEXT_DUMP_WRITTEN) && SplitDumpLine(rest, path, size)) {
    SetDump(run, path, "in_process", std::string(size));
    return;
  }
  if (IsPluginDumpProblem(text)) SetDumpProblem(run, std::string(text));
}

HelperOutcome HelperResultOf(std::string_view text) {
  std::string_view rest = text, level, path, size;
  if (SkipText(rest, ZK_TEXT_ATTEMPT) && ReadUntil(rest, ZK_TEXT_ATTEMPT_WRITTEN, level) &&
      SplitDumpLine(rest, path, size))
    return kDumpWritten;
  return IsHelperProblem(text) ? kNoDumpWritten : kNoOutcome;
}

// The helper's exit code says whether it wrote a dump.
HelperOutcome HelperEndOf(std::string_view text) {
  unsigned long long code = 0;
  if (SkipText(text, ZK_TEXT_HELPER_EXITED))
    return !ReadDecimal(text, code) ? kOutcomeUnknown
           : HelperWroteDump(code)  ? kDumpWritten
                                    : kNoDumpWritten;
  return StartsWith(text, ZK_TEXT_HELPER_TIMED_OUT) ? kOutcomeUnknown : kNoOutcome;
}
