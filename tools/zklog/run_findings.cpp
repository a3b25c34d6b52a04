// Conclusions drawn from a run's facts: what ended it, the probable module, the names of codes
// and kinds, the most frequent C++ types and origins, the context and the dump at the end.
// Called by the two outputs; pure functions of a finished RunSummary.
#include <algorithm>

#include "zklog.h"
#include "gpu/named_value.h"

namespace {
// The plug-in writes 25 lines of each exception kind, and no more.
const long long kLinesPerKind = 25;
// An exception the game's own filter took over ends the game within this time of its report.
const long long kFewSecondsMs = 5000;
const long long kDayMs = 86400000;

// The product's own HRESULT names: one table, compiled into the plug-in and into zklog.
const NamedValue kResultNames[] = {
#include "gpu/result_name_table.inc"
};

// Status codes that end processes and are no HRESULTs, so the product's table lacks them.
const NamedValue kStatusNames[] = {
    {0xC0000005, "STATUS_ACCESS_VIOLATION"},
    {0xC0000006, "STATUS_IN_PAGE_ERROR"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xC000001D, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000094, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
    {0xC0000096, "STATUS_PRIVILEGED_INSTRUCTION"},
    {0xC00000FD, "STATUS_STACK_OVERFLOW"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000602, "STATUS_FAIL_FAST_EXCEPTION"},
    {0x80000003, "STATUS_BREAKPOINT"},
    {0x40000015, "STATUS_FATAL_APP_EXIT"},
    {0xE06D7363, "excecao C++ (MSVC)"},
    {0xE0434352, "excecao .NET (CLR): um mod .NET do script host falhou"},
    {0xC0000420, "STATUS_ASSERTION_FAILURE"},
    {0xC0000194, "STATUS_POSSIBLE_DEADLOCK"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC000008E, "STATUS_FLOAT_DIVIDE_BY_ZERO"},
    {0xC0000095, "STATUS_INTEGER_OVERFLOW"},
    {0xC0000025, "STATUS_NONCONTINUABLE_EXCEPTION"},
    {0xC000041D, "STATUS_FATAL_USER_CALLBACK_EXCEPTION"},
};

const char* const kKindNames[kKindCount] = {"violacao de acesso",
                                            "instrucao ilegal",
                                            "estouro de pilha",
                                            "breakpoint",
                                            "estouro de buffer na pilha",
                                            "C++",
                                            "heap corrompido",
                                            "outras"};
const char* const kKindKeys[kKindCount] = {"access_violation",     "illegal_instruction",
                                           "stack_overflow",       "breakpoint",
                                           "stack_buffer_overrun", "cpp",
                                           "heap_corruption",      "other"};

// Modules whose frames say nothing about who is to blame: the system's loader and kernel, the C
// runtimes, and the crash logger itself (its hooks are frame 0 of every end-of-process stack).
const std::string_view kSystemPrefixes[] = {
    "ntdll",  "kernel32", "kernelbase", "vcruntime",   "ucrtbase",       "msvcp",
    "msvcrt", "user32",   "win32u",     "api-ms-win-", "zk_crashlog.asi"};

// Without a module list, where a module lay is unknown: the system's own DLLs and the graphics
// drivers' are known by their names (exactly, or by these beginnings).
const std::string_view kSystemNames[] = {
    "dxgi.dll",
    "d3d9.dll",
    "d3d11.dll",
    "d3d12.dll",
    "d3d12core.dll",
    "dxcore.dll",
    "gdi32.dll",
    "gdi32full.dll",
    "combase.dll",
    "ole32.dll",
    "oleaut32.dll",
    "rpcrt4.dll",
    "sechost.dll",
    "advapi32.dll",
    "ws2_32.dll",
    "shell32.dll",
    "shcore.dll",
    "bcrypt.dll",
    "bcryptprimitives.dll",
    "cfgmgr32.dll",
    "setupapi.dll",
    "dinput8.dll",
    "xinput1_3.dll",
    "xinput1_4.dll",
    "winmm.dll",
    "imm32.dll",
    "uxtheme.dll",
    "dwmapi.dll",
    "crypt32.dll",
    "wintrust.dll",
    "version.dll",
    "dsound.dll",
    "mmdevapi.dll",
    "audioses.dll",
    "xaudio2_7.dll",
    "xaudio2_9.dll",
    "mfplat.dll",
    "dbghelp.dll",
    "d3dcompiler_47.dll",
    "windows.storage.dll",
    "coremessaging.dll",
    "wininet.dll",
    "winhttp.dll",
    "iphlpapi.dll",
    "hid.dll",
    "powrprof.dll",
    "clbcatq.dll",
};
// The graphics drivers' user-mode modules: NVIDIA, AMD, Intel.
const std::string_view kVideoDriverPrefixes[] = {
    "nvwgf2um", "nvd3dum", "nvldumd", "nvoglv", "nvgpucomp", "amdxx",     "amdxc",
    "atidxx",   "aticfx",  "atiumd",  "atiuxp", "amdenc",    "igd10iumd", "igd12um",
    "igdumd",   "igc64",   "igdgmm",  "igxelp", "igd9"};

template <size_t N>
const char* Lookup(const NamedValue (&table)[N], uint32_t value) {
  for (const NamedValue& row : table)
    if (row.value == value) return row.name;
  return nullptr;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsOtherModule(const RunSummary& run, const std::string& module) {
  for (const LoadedModule& loaded : run.otherModules)
    if (loaded.lowerName == module) return true;
  return false;
}

bool IsSystemModule(const RunSummary& run, const std::string& module) {
  for (std::string_view prefix : kSystemPrefixes)
    if (StartsWith(module, prefix)) return true;
  // The run's module lists show where each module lay: the system folder, or elsewhere.
  if (!run.systemModules.empty() || !run.otherModules.empty())
    return Contains(run.systemModules, module) && !IsOtherModule(run, module);
  for (std::string_view name : kSystemNames)
    if (module == name) return true;
  return IsVideoDriverModule(module);
}

// Code 0 ends a game the ordinary way; only a crash the log shows gives it a cause.
bool IsCleanExit(const RunSummary& run) { return run.ended && run.endCode == 0; }

// A first-chance exception of the end's code is why the game ended (a filter of the game took it
// over) only when its thread ended the game right after it: nothing else between, within a few
// seconds, and of a kind the plug-in still wrote (past the cap, a later one may be unwritten).
const Report* ExceptionThatEnded(const RunSummary& run) {
  if (run.endFollows != kCodeTarget || run.endFollowsIndex >= run.lastByCode.size()) return nullptr;
  const Report& report = run.lastByCode[run.endFollowsIndex];
  long long elapsed = ((run.endReport.ms - report.ms) % kDayMs + kDayMs) % kDayMs;
  if (report.code != run.endCode || report.thread != run.endReport.thread ||
      elapsed > kFewSecondsMs || report.n >= kLinesPerKind)
    return nullptr;
  return &report;
}

// ".?AVruntime_error@std@@" -> "std::runtime_error"; templates and the like stay as logged.
std::string Undecorate(std::string_view name) {
  std::string_view rest = name;
  if (!(SkipText(rest, ".?AV") || SkipText(rest, ".?AU")) || rest.size() < 3 ||
      rest.substr(rest.size() - 2) != "@@" || rest.find_first_of("?$") != std::string_view::npos)
    return std::string(name);
  rest.remove_suffix(2);
  std::string readable;
  while (!rest.empty()) {
    size_t at = rest.rfind('@');
    std::string_view part = at == std::string_view::npos ? rest : rest.substr(at + 1);
    if (!readable.empty() && !part.empty()) readable += "::";
    readable.append(part);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(0, at);
  }
  return readable;
}

void AddTally(std::vector<Tally>& tallies, std::string name, long long count, bool atLeast) {
  for (Tally& tally : tallies)
    if (tally.name == name) {
      tally.count += count;
      tally.atLeast = tally.atLeast || atLeast;
      return;
    }
  tallies.push_back({std::move(name), count, atLeast});
}

std::vector<Tally> Top(std::vector<Tally> tallies, size_t count) {
  std::stable_sort(tallies.begin(), tallies.end(),
                   [](const Tally& a, const Tally& b) { return a.count > b.count; });
  if (tallies.size() > count) tallies.resize(count);
  return tallies;
}
} // namespace

const char* CodeName(uint32_t code) {
  const char* name = Lookup(kResultNames, code);
  if (!name) name = Lookup(kStatusNames, code);
  return name ? name : "sem nome na tabela";
}

const char* KindName(int kind) { return kKindNames[kind]; }
const char* KindKey(int kind) { return kKindKeys[kind]; }

Cause FindCause(const RunSummary& run) {
  if (run.unhandled.present) return {&run.unhandled, "excecao nao tratada", "unhandled_exception"};
  if (run.failFast.present) return {&run.failFast, "fail fast", "fail_fast"};
  if (run.gpuRemoval.present) return {&run.gpuRemoval, "GPU removida", "gpu_removed"};
  if (run.hang.present && !run.hangRecovered) return {&run.hang, "travamento", "hang"};
  if (IsCleanExit(run)) return {};
  // A filter installed after the plug-in's replaces it: then the first-chance report of the code
  // the process ended with is the crash.
  if (const Report* report = ExceptionThatEnded(run))
    return {report, "excecao com o codigo do fim", "exception_with_end_code"};
  // An error box its thread ended the game after; a box long before the end explains nothing.
  if (run.messageBox.present && (!run.ended || run.endFollows == kMessageBoxTarget))
    return {&run.messageBox, "messagebox", "message_box"};
  if (run.ended) return {&run.endReport, "fim do processo", "process_end"};
  return {};
}

bool IsVideoDriverModule(std::string_view module) {
  auto startsWithLowered = [module](std::string_view prefix) {
    if (module.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (LowerAsciiChar(module[i]) != prefix[i]) return false;
    return true;
  };
  for (std::string_view prefix : kVideoDriverPrefixes)
    if (startsWithLowered(prefix)) return true;
  return false;
}

std::string VideoDriverFrame(const Report& report) {
  for (const std::string& frame : report.frames)
    if (IsVideoDriverModule(ModuleOfFrame(frame))) return frame;
  return "";
}

std::string FirstModFrame(const RunSummary& run, const Report& report) {
  std::string game = LowerAscii(run.game);
  for (const std::string& frame : report.frames) {
    std::string module = LowerAscii(ModuleOfFrame(frame));
    if (module.empty() || module == game || IsSystemModule(run, module)) continue;
    if (HasExtension(module, ".asi") || HasExtension(module, ".dll")) return frame;
  }
  return "";
}

// An .exe in a module list is the game's own (a process loads no other): without the "sessao:"
// line that names the game, it is still no mod.
std::vector<const LoadedModule*> ModsOf(const RunSummary& run) {
  std::vector<const LoadedModule*> mods;
  std::string game = LowerAscii(run.game);
  for (const LoadedModule& module : run.otherModules) {
    std::string_view name = module.lowerName;
    if (name != game && name != "zk_crashlog.asi" && !HasExtension(name, ".exe"))
      mods.push_back(&module);
  }
  return mods;
}

bool KindCountIsBound(const RunSummary& run, int kind) {
  if (kind != kCppException) return run.kindCounts[kind] >= kLinesPerKind;
  for (const CppOrigin& origin : run.cppOrigins)
    if (origin.atLeast) return true;
  return run.cppOriginsDropped > 0;
}

std::string ModuleOfFrame(std::string_view frame) {
  size_t at = frame.find("+0x");
  return at == std::string_view::npos ? std::string() : std::string(frame.substr(0, at));
}

std::string ProbableFrame(const RunSummary& run, const Report& report) {
  for (const std::string& frame : report.frames) {
    std::string module = LowerAscii(ModuleOfFrame(frame));
    if (!module.empty() && !IsSystemModule(run, module)) return frame;
  }
  return "";
}

std::vector<Tally> TopCppTypes(const RunSummary& run, size_t count) {
  std::vector<Tally> tallies;
  for (const CppOrigin& origin : run.cppOrigins) {
    std::string_view types = origin.types;
    AddTally(tallies, Undecorate(types.substr(0, types.find(", "))), origin.count, origin.atLeast);
  }
  return Top(std::move(tallies), count);
}

std::vector<Tally> TopCppOrigins(const RunSummary& run, size_t count) {
  std::vector<Tally> tallies;
  for (const CppOrigin& origin : run.cppOrigins) {
    std::string_view site = origin.origin;
    AddTally(tallies, std::string(site.substr(0, site.find(" <- "))), origin.count, origin.atLeast);
  }
  return Top(std::move(tallies), count);
}

const GameContext& ContextAtEnd(const RunSummary& run) {
  // After a recorded end the sampler may still write a line; the end report's block is the end.
  bool samplerLater = run.samplerContext.present && run.samplerContext.line > run.contextBlock.line;
  if (samplerLater && !run.ended) return run.samplerContext;
  return run.contextBlock.present ? run.contextBlock : run.samplerContext;
}

size_t LastShownRun(const LogScan& scan) {
  RunSummary scratch;
  for (size_t i = scan.runs.size(); i-- > 0;)
    if (!ReadRun(scan, i, scratch).omitted) return i;
  return scan.runs.size();
}

std::string DumpAbsence(const RunSummary& run) {
  if (!run.dumpPath.empty()) return "";
  if (!run.dumpProblem.empty()) return run.dumpProblem;
  if (!run.ended) return "sem fim registrado";
  if ((int32_t)run.endCode >= 0)
    return "fim com codigo comum: o plug-in so grava dump num codigo de erro";
  return "nenhuma linha de dump depois do fim";
}
