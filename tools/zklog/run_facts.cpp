// What each log line says about its game run: start, end, the reports that may have ended it,
// counts, memory, game context and dump. Called by the run router, one line at a time, in order.
// A report's frames and details follow its headline on the same thread, indented; a line of that
// thread that is not indented ends the report.
#include <string.h>

#include "zklog.h"
#include "dump_contract.h"
#include "log_texts.h"
#if defined(_WIN32)
// The request layout holds wchar_t, which only Windows builds size as the helper does.
#include "dump_request.h"
#endif

namespace {
const size_t kMaxOpenReports = 64;
// The code a hang dump's request carries (no game ends with it; the helper leaves the game running).
const uint32_t kHangDumpCode = 0xCFFFFFFF;
#if defined(_WIN32)
static_assert(ZK_HANG_DUMP_CODE == kHangDumpCode, "zklog tells hang dumps by the product's code");
#endif
const size_t kMaxHeadline = 2048;  // a message box text going on over several lines stops here
// The plug-in writes each repeat of a C++ throw site up to the tenth, then only at powers of two.
const unsigned long long kRepeatsInFull = 10;
// The first letters of the headlines below (ApplyHeadline).
const char kHeadlineInitials[] = "EjtmFRGMTosl";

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

ThreadReport* OpenReportOf(RunSummary& run, uint64_t thread) {
  for (ThreadReport& open : run.openReports)
    if (open.thread == thread) return &open;
  return nullptr;
}

void CloseReport(RunSummary& run, uint64_t thread) {
  for (size_t i = 0; i < run.openReports.size(); ++i)
    if (run.openReports[i].thread == thread) {
      run.openReports.erase(run.openReports.begin() + (std::ptrdiff_t)i);
      return;
    }
}

void OpenReport(RunSummary& run, uint64_t thread, ReportTarget target, size_t index = 0) {
  CloseReport(run, thread);
  if (run.openReports.size() >= kMaxOpenReports) run.openReports.erase(run.openReports.begin());
  ThreadReport open;
  open.thread = thread;
  open.target = target;
  open.index = index;
  open.cppTypes = "?";
  run.openReports.push_back(open);
}

Report* TargetReport(RunSummary& run, const ThreadReport& open) {
  switch (open.target) {
  case kUnhandledTarget: return &run.unhandled;
  case kFailFastTarget: return &run.failFast;
  case kGpuTarget: return &run.gpuRemoval;
  case kHangTarget: return &run.hang;
  case kMessageBoxTarget: return &run.messageBox;
  case kEndTarget: return &run.endReport;
  case kCodeTarget: return open.index < run.lastByCode.size() ? &run.lastByCode[open.index] : nullptr;
  default: return nullptr;
  }
}

void AddDetail(Report& report, std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (report.details.size() < kMaxDetails) report.details.emplace_back(text);
}

bool HasDetail(const Report& report, std::string_view prefix) {
  for (const std::string& detail : report.details)
    if (StartsWith(detail, prefix)) return true;
  return false;
}

// Of the DRED report: the first list the GPU stopped in, the operations it had not finished
// (the first is the likeliest suspect), the breadcrumb summary and the page fault.
void AddDredDetail(Report& report, std::string_view text) {
  std::string_view rest = text, explanation;
  if (SkipText(rest, "    NAO concluidas (") && ReadUntil(rest, "): ", explanation)) {
    if (!HasDetail(report, "NAO concluidas")) AddDetail(report, "NAO concluidas: " + std::string(rest));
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

void AddCppOrigin(RunSummary& run, std::string_view types, std::string_view origin,
                  long long count, bool addUp, bool sampled) {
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

// "... C++ TYPES | origem ORIGIN (registro U desta origem; ...)" or "(tabela de origens cheia: ...)".
void ApplyCppLine(RunSummary& run, std::string_view rest) {
  std::string_view types;
  if (!ReadUntil(rest, ZK_TEXT_CPP_REPEAT_ORIGIN, types)) return;
  size_t at = rest.rfind(ZK_TEXT_CPP_REPEAT_COUNT);
  if (at != std::string_view::npos) {
    std::string_view count = rest.substr(at + sizeof ZK_TEXT_CPP_REPEAT_COUNT - 1);
    unsigned long long repeat = 0;
    if (ReadDecimal(count, repeat))
      AddCppOrigin(run, types, rest.substr(0, at), (long long)repeat, false, repeat > kRepeatsInFull);
    return;
  }
  at = rest.rfind(ZK_TEXT_CPP_TABLE_FULL);
  if (at != std::string_view::npos) AddCppOrigin(run, types, rest.substr(0, at), 1, true, true);
}

size_t ReportSlotForCode(RunSummary& run, uint32_t code) {
  for (size_t i = 0; i < run.lastByCode.size(); ++i)
    if (run.lastByCode[i].code == code) return i;
  if (run.lastByCode.size() >= kMaxCodesKept) return SIZE_MAX;
  run.lastByCode.emplace_back();
  return run.lastByCode.size() - 1;
}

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

// "sessao: %04d-%02d-%02d, Windows %lu.%lu.%lu, jogo %s versao %s, pagina de codigo ANSI %u"
// (plug-ins before 1.6 end at the version)
void ApplySession(RunSummary& run, std::string_view rest) {
  std::string_view date, windows;
  if (!ReadUntil(rest, ", Windows ", date) || date.size() != 10 || !ReadUntil(rest, ", jogo ", windows))
    return;
  const std::string_view codePageField = ", pagina de codigo ANSI ";
  size_t field = rest.rfind(codePageField);
  if (field != std::string_view::npos) {
    std::string_view digits = rest.substr(field + codePageField.size());
    unsigned long long page = 0;
    if (ReadDecimal(digits, page) && digits.empty() && page <= 0xFFFF) {
      run.codePage = (uint32_t)page;
      rest = rest.substr(0, field);
    }
  }
  size_t at = rest.rfind(" versao ");
  if (at == std::string_view::npos) return;
  run.date = std::string(date);
  run.windows = std::string(windows);
  run.game = std::string(rest.substr(0, at));
  run.gameVersion = std::string(rest.substr(at + 8));
}

void SetPosition(GameContext& context, std::string_view x, std::string_view y, std::string_view z) {
  std::string_view values[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) context.position[i] = IsDecimalNumber(values[i]) ? std::string(values[i]) : "";
}

// "jogo: pos %.0f %.0f %.0f int %d | ...": the sampler's own line, every 30 s at least.
void ApplySampler(RunSummary& run, const LogLine& line, std::string_view rest, long long sequence) {
  std::string_view x, y, z;
  if (!ReadUntil(rest, " ", x) || !ReadUntil(rest, " ", y) || !ReadUntil(rest, " int ", z)) return;
  GameContext& context = run.samplerContext;
  context = GameContext();
  context.present = context.hasSample = true;
  context.time = std::string(line.time);
  context.label = "jogo";
  context.line = sequence;
  SetPosition(context, x, y, z);
}

// "  contexto do jogo (%s, %lu ms antes): pos X Y Z | ... | veiculo 0x%08lX %s", or
// "  contexto do jogo (%s): ainda sem retrato".
void ApplyContextBlock(RunSummary& run, const LogLine& line, std::string_view rest, long long sequence) {
  GameContext context;
  context.present = true;
  context.time = std::string(line.time);
  context.line = sequence;
  const std::string_view noSample = "): ainda sem retrato";
  if (rest.size() >= noSample.size() && rest.substr(rest.size() - noSample.size()) == noSample) {
    context.label = std::string(rest.substr(0, rest.size() - noSample.size()));
    run.contextBlock = context;
    return;
  }
  std::string_view head, x, y, z;
  if (!ReadUntil(rest, " ms antes): pos ", head)) return;
  size_t comma = head.rfind(", ");
  if (comma == std::string_view::npos) return;
  context.label = std::string(head.substr(0, comma));
  if (!ReadUntil(rest, " ", x) || !ReadUntil(rest, " ", y) || !ReadUntil(rest, " | vel ", z)) return;
  context.hasSample = true;
  SetPosition(context, x, y, z);
  size_t vehicle = rest.rfind(" | veiculo 0x");
  if (vehicle != std::string_view::npos) {
    std::string_view model = rest.substr(vehicle + 13);
    unsigned long long hash = 0;
    std::string_view digits = model;
    if (ReadHex(model, hash) && SkipText(model, " ")) {
      context.vehicleModel = "0x" + std::string(digits.substr(0, digits.size() - model.size() - 1));
      context.vehicleName = std::string(model);
    }
  }
  run.contextBlock = context;
}

// "tela: %s | carregamento %s | ...": the screen and loading state, logged on every change.
void ApplyScreen(RunSummary& run, const LogLine& line, std::string_view rest) {
  std::string_view screen, loading;
  if (!ReadUntil(rest, " | carregamento ", screen)) return;
  if (!ReadUntil(rest, " |", loading)) loading = rest;
  run.screen = std::string(screen);
  run.loading = std::string(loading);
  run.screenTime = std::string(line.time);
}

// "  memoria: privada %llu MB, working set %llu MB, pico %llu MB | sistema livre %llu MB de
// %llu MB, commit livre %llu MB"
void ApplyMemory(RunSummary& run, const LogLine& line, std::string_view rest) {
  const std::string_view labels[6] = {"privada ", " MB, working set ", " MB, pico ",
                                      " MB | sistema livre ", " MB de ", " MB, commit livre "};
  unsigned long long values[6];
  for (int i = 0; i < 6; ++i)
    if (!SkipText(rest, labels[i]) || !ReadDecimal(rest, values[i])) return;
  if (rest != " MB") return;
  run.hasMemory = true;
  run.memoryTime = std::string(line.time);
  for (int i = 0; i < 6; ++i) run.memory[i] = values[i];
}

void NoteModule(std::vector<std::string>& modules, std::string_view name) {
  for (const std::string& known : modules)
    if (known == name) return;
  if (modules.size() < kMaxSystemModules) modules.emplace_back(name);
}

std::string_view FileNameOf(std::string_view path) {
  size_t at = path.size();
  while (at > 0 && path[at - 1] != '\\' && path[at - 1] != '/') --at;
  return path.substr(at);
}

// "  %016llX %9lu KB  ts %08lX  %s": a module of a module list, with its full path. A run lists
// its modules again at each report: a module already known costs no allocation.
void ApplyModuleLine(RunSummary& run, std::string_view rest) {
  unsigned long long base = 0, size = 0, stamp = 0;
  std::string_view baseDigits = rest;
  if (!ReadHex(rest, base) || baseDigits.size() - rest.size() != 16) return;
  while (SkipText(rest, " ")) {
  }
  if (!ReadDecimal(rest, size) || !SkipText(rest, " KB  ts ") || !ReadHex(rest, stamp) ||
      !SkipText(rest, "  "))
    return;
  // The line ends with the file version and, outside the Windows folder, "[mod]".
  size_t suffix = rest.rfind("  versao ");
  if (suffix == std::string_view::npos) suffix = rest.rfind("  sem versao");
  rest = rest.substr(0, suffix);
  char lowered[kMaxLineBytes];  // a line is never longer
  size_t length = rest.size() < sizeof lowered ? rest.size() : sizeof lowered;
  for (size_t i = 0; i < length; ++i)
    lowered[i] = rest[i] >= 'A' && rest[i] <= 'Z' ? (char)(rest[i] - 'A' + 'a') : rest[i];
  std::string_view path(lowered, length);
  std::string_view lowerName = FileNameOf(path);
  if (path.find("\\windows\\") != std::string_view::npos) return NoteModule(run.systemModules, lowerName);
  for (const LoadedModule& known : run.otherModules)
    if (known.lowerName == lowerName) return;
  if (run.otherModules.size() < kMaxSystemModules)
    run.otherModules.push_back({std::string(FileNameOf(rest)), std::string(lowerName), (uint32_t)stamp});
}

// PATH followed by " (" and a size: the path itself may hold " (", as in "Program Files (x86)".
bool SplitDumpLine(std::string_view rest, std::string_view& path, std::string_view& size) {
  size_t at = rest.rfind(" (");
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

// The helper's lines: "pedido lido: pid %lu, codigo 0x%08lX, ...", "dump %s: GRAVADO %s (%lld
// KB, ...)" and the lines that say why not.
void ApplyHelperLine(RunSummary& run, std::string_view text) {
  std::string_view rest = text, level, path, size, pid;
  unsigned long long code = 0;
  if (SkipText(rest, ZK_TEXT_REQUEST_READ) && ReadUntil(rest, ", codigo 0x", pid) && ReadHex(rest, code)) {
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

bool IsPluginDumpProblem(std::string_view text) {
  const std::string_view kProblems[] = {
      ZK_TEXT_DUMP_OFF,           ZK_TEXT_HELPER_MISSING,   ZK_TEXT_HELPER_NOT_STARTED,
      ZK_TEXT_HELPER_TIMED_OUT,   ZK_TEXT_DUMP_NOT_CREATED, ZK_TEXT_DUMP_GAVE_UP,
      ZK_TEXT_DUMP_FAILED,
  };
  for (std::string_view problem : kProblems)
    if (StartsWith(text, problem)) return true;
  // Without its " (tipo ...)" tail this is the end's line, not the start-up's settings line.
  return text == ZK_TEXT_NO_DBGHELP;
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

// Of the hang report: the script host's thread stalled as well, a stack that could not be read,
// and the message box open during the hang.
bool IsHangDetail(std::string_view text) {
  return StartsWith(text, ZK_TEXT_HANG_SCRIPT_THREAD) ||
         StartsWith(text, ZK_TEXT_HANG_STACK_UNREADABLE) || StartsWith(text, ZK_TEXT_HANG_MESSAGE_BOX);
}

void ApplyIndented(RunSummary& run, const LogLine& line, std::string_view text, long long sequence) {
  ThreadReport* open = OpenReportOf(run, line.thread);
  Report* report = open ? TargetReport(run, *open) : nullptr;
  if (report && !report->frames.empty()) report->framesClosed = true;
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
    else if (SkipText(rest, ZK_TEXT_CPP_ORIGIN) && ReadUntil(rest, ZK_TEXT_CPP_FIRST_ORIGIN, origin))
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
  if (!run.verdict.empty()) return;
  run.verdict = std::string(rest);
  run.verdictThread = line.thread;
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

void ApplyHeadline(RunSummary& run, const LogLine& line, std::string_view text, long long sequence) {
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
  } else if (SkipText(rest, ZK_TEXT_LOG_FALLBACK) &&
             ReadUntil(rest, "; log e dumps em ", error)) {
    run.fallbackFolder = std::string(rest);
  }
}
} // namespace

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
    return !ReadDecimal(text, code)   ? kOutcomeUnknown
           : HelperWroteDump(code) ? kDumpWritten
                                      : kNoDumpWritten;
  return StartsWith(text, ZK_TEXT_HELPER_TIMED_OUT) ? kOutcomeUnknown : kNoOutcome;
}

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
  for (const Report* report : {&run.endReport, &run.unhandled, &run.failFast, &run.gpuRemoval, &run.hang,
                               &run.messageBox})
    bytes += reportBytes(*report);
  for (const Report& report : run.lastByCode) bytes += reportBytes(report);
  for (const CppOrigin& origin : run.cppOrigins)
    bytes += sizeof origin + origin.types.capacity() + origin.origin.capacity();
  for (const std::string& name : run.systemModules) bytes += sizeof name + name.capacity();
  for (const LoadedModule& module : run.otherModules)
    bytes += sizeof module + module.name.capacity() + module.lowerName.capacity();
  return bytes;
}
