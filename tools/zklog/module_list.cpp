// The run's module lists: the modules in the system's folder (by lower-case name) and the others,
// with their time stamps, which tell the mods and the modules of a stack's frames.
// Called by run_facts.cpp for an indented line outside any report.
#include "run_facts.h"

namespace {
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
} // namespace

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
  size_t suffix = FindLast(rest, "  versao ");
  if (suffix == std::string_view::npos) suffix = FindLast(rest, "  sem versao");
  rest = rest.substr(0, suffix);
  char lowered[kMaxLineBytes]; // a line is never longer
  size_t length = rest.size() < sizeof lowered ? rest.size() : sizeof lowered;
  for (size_t i = 0; i < length; ++i) lowered[i] = LowerAsciiChar(rest[i]);
  std::string_view path(lowered, length);
  std::string_view lowerName = FileNameOf(path);
  if (path.find("\\windows\\") != std::string_view::npos)
    return NoteModule(run.systemModules, lowerName);
  for (const LoadedModule& known : run.otherModules)
    if (known.lowerName == lowerName) return;
  if (run.otherModules.size() < kMaxSystemModules)
    run.otherModules.push_back(
        {std::string(FileNameOf(rest)), std::string(lowerName), (uint32_t)stamp});
}
