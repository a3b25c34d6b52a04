// Conclusions drawn from a run's facts: what ended it, the probable module, the names of codes
// and kinds, the most frequent C++ types and origins, the context and the dump at the end.
// Called by the two outputs; pure functions of a finished RunSummary.
#include <algorithm>

#include "zklog.h"
#include "gpu/named_value.h"

namespace {
// The product's own HRESULT names: one table, compiled into the plug-in and into zklog.
const NamedValue kResultNames[] = {
#include "gpu/result_name_table.inc"
};

// Status codes that end processes and are no HRESULTs, so the product's table lacks them.
const NamedValue kStatusNames[] = {
    {0xC0000005, "STATUS_ACCESS_VIOLATION"},      {0xC0000006, "STATUS_IN_PAGE_ERROR"},
    {0xC0000017, "STATUS_NO_MEMORY"},             {0xC000001D, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000094, "STATUS_INTEGER_DIVIDE_BY_ZERO"}, {0xC0000096, "STATUS_PRIVILEGED_INSTRUCTION"},
    {0xC00000FD, "STATUS_STACK_OVERFLOW"},        {0xC0000135, "STATUS_DLL_NOT_FOUND"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT"},        {0xC0000142, "STATUS_DLL_INIT_FAILED"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},       {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000602, "STATUS_FAIL_FAST_EXCEPTION"},   {0x80000003, "STATUS_BREAKPOINT"},
    {0x40000015, "STATUS_FATAL_APP_EXIT"},        {0xE06D7363, "excecao C++ (MSVC)"},
};

const char* const kKindNames[kKindCount] = {"violacao de acesso", "instrucao ilegal", "estouro de pilha",
                                           "breakpoint", "estouro de buffer na pilha", "C++",
                                           "heap corrompido", "outras"};
const char* const kKindKeys[kKindCount] = {"access_violation", "illegal_instruction", "stack_overflow",
                                          "breakpoint", "stack_buffer_overrun", "cpp", "heap_corruption",
                                          "other"};

// Modules whose frames say nothing about who is to blame: the system's loader and kernel, the C
// runtimes, and the crash logger itself (its hooks are frame 0 of every end-of-process stack).
const char* const kSystemPrefixes[] = {"ntdll", "kernel32", "kernelbase", "vcruntime", "ucrtbase", "msvcp",
                                       "msvcrt", "user32", "win32u", "api-ms-win-", "zk_crashlog.asi"};

template <size_t N>
const char* Lookup(const NamedValue (&table)[N], uint32_t value) {
  for (const NamedValue& row : table)
    if (row.value == value) return row.name;
  return nullptr;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsSystemModule(const RunSummary& run, const std::string& module) {
  for (const char* prefix : kSystemPrefixes)
    if (StartsWith(module, prefix)) return true;
  // The run's module lists show where each module lay: the system folder, or elsewhere.
  return Contains(run.systemModules, module) && !Contains(run.otherModules, module);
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

void AddTally(std::vector<Tally>& tallies, std::string name, long long count) {
  for (Tally& tally : tallies)
    if (tally.name == name) {
      tally.count += count;
      return;
    }
  tallies.push_back({std::move(name), count});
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
  // A filter installed after the plug-in's replaces it: then the first-chance report of the code
  // the process ended with is the crash.
  if (run.ended)
    for (const Report& report : run.lastByCode)
      if (report.code == run.endCode)
        return {&report, "excecao com o codigo do fim", "exception_with_end_code"};
  if (run.messageBox.present) return {&run.messageBox, "messagebox", "message_box"};
  if (run.ended) return {&run.endReport, "fim do processo", "process_end"};
  return {};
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
    AddTally(tallies, Undecorate(types.substr(0, types.find(", "))), origin.count);
  }
  return Top(std::move(tallies), count);
}

std::vector<Tally> TopCppOrigins(const RunSummary& run, size_t count) {
  std::vector<Tally> tallies;
  for (const CppOrigin& origin : run.cppOrigins) {
    std::string_view site = origin.origin;
    AddTally(tallies, std::string(site.substr(0, site.find(" <- "))), origin.count);
  }
  return Top(std::move(tallies), count);
}

const GameContext& ContextAtEnd(const RunSummary& run) {
  // After a recorded end the sampler may still write a line; the end report's block is the end.
  bool samplerLater = run.samplerContext.present && run.samplerContext.line > run.contextBlock.line;
  if (samplerLater && !run.ended) return run.samplerContext;
  return run.contextBlock.present ? run.contextBlock : run.samplerContext;
}

std::string DumpAbsence(const RunSummary& run) {
  if (!run.dumpPath.empty()) return "";
  if (!run.dumpProblem.empty()) return run.dumpProblem;
  if (!run.ended) return "sem fim registrado";
  if ((int32_t)run.endCode >= 0) return "fim com codigo comum: o plug-in so grava dump num codigo de erro";
  return "nenhuma linha de dump depois do fim";
}
