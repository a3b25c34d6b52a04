// What a mod author does with twenty players' logs: one line per game run (--resumo), and the same
// crash gathered across files and players (--agrupar). Called by main, one scanned file at a time;
// the groups keep counts and one example, never the runs themselves.
#include <algorithm>

#include "zklog.h"

namespace {
// The cap holds back new keys, not runs: a run whose key already has a group still counts after
// the limit is reached.
const size_t kMaxGroups = 20000; // further crash kinds are counted, not grouped

// Empty without a banner, the time alone when the log gave no date, else date and time.
// AddToGroups compares these stamps as plain text.
std::string StartStamp(const RunSummary& run) {
  if (!run.hasBanner) return "";
  return run.date.empty() ? run.startTime : run.date + " " + run.startTime;
}

// "zk_host.exe+0x4490 (name+0x10)" -> module "zk_host.exe", offset "0x4490".
void SplitFrame(std::string_view frame, std::string& module, std::string& offset) {
  // The search is for "+0x", not a bare plus, so a module name with a plus in it is not cut there.
  size_t plus = frame.find("+0x");
  if (plus == std::string_view::npos) {
    module.clear();
    // With no space in the frame, find gives npos and substr takes the whole text; an empty frame
    // leaves both parts empty.
    offset = std::string(frame.substr(0, frame.find(' ')));
    return;
  }
  module = std::string(frame.substr(0, plus));
  // Skips the plus alone, so the offset keeps its "0x"; the cut at the space then drops the
  // "(name+0x10)" part.
  std::string_view rest = frame.substr(plus + 1);
  offset = std::string(rest.substr(0, rest.find(' ')));
}

// Looks through otherModules and not systemModules. 0 stands for "no stamp known", and AddToGroups
// then leaves the stamp out of the key.
uint32_t ModuleStamp(const RunSummary& run, const std::string& module) {
  std::string lower = LowerAscii(module);
  for (const LoadedModule& loaded : run.otherModules)
    if (loaded.lowerName == lower) return loaded.stamp;
  return 0;
}

std::string EndColumn(const RunSummary& run) {
  if (!run.ended) return "sem fim registrado";
  return "fim " + run.endReport.time + " " + Hex32(run.endCode) + " " + CodeName(run.endCode);
}

void SummaryText(std::string& out, std::string_view path, const RunSummary& run, size_t number) {
  // cause.report is null when no cause was found, so each use of it below is behind a test.
  Cause cause = FindCause(run);
  std::string probable = cause.report ? ProbableFrame(run, *cause.report) : "";
  std::string mod = cause.report ? FirstModFrame(run, *cause.report) : "";
  std::string start = StartStamp(run);
  // The path does not come from the log, so it is shown with code page 0; the log's own texts take
  // the run's page.
  out += TerminalText(path, 0) + " #" + std::to_string(number) + " | " +
         (start.empty() ? "inicio nao registrado" : start) + " | " + EndColumn(run) + " | ";
  // Without a cause, an end with code 0 reads as a normal exit; another code, or no end at all,
  // reads as nothing in the log.
  out +=
      cause.report ? cause.kind : (run.ended && run.endCode == 0 ? "saida normal" : "nada no log");
  out += " | " + (probable.empty() ? std::string("-") : TerminalText(probable, run.codePage));
  // The mod's frame is added when it differs from the probable one, so that one frame is not shown
  // twice.
  if (!mod.empty() && mod != probable) out += " (mod " + TerminalText(mod, run.codePage) + ")";
  out += " | " + (run.dumpPath.empty()
                      ? std::string("sem dump")
                      : "dump " + TerminalText(AfterLastSeparator(run.dumpPath), run.codePage));
  out += '\n';
}

// Appends one object with no separator around it; the caller writes the commas. JsonString turns
// an empty text into null, which is why missing values are passed as "".
void SummaryJson(std::string& out, std::string_view path, const RunSummary& run, size_t number) {
  Cause cause = FindCause(run);
  std::string probable = cause.report ? ProbableFrame(run, *cause.report) : "";
  uint32_t page = run.codePage;
  out += "{\"file\":";
  JsonString(out, path, 0);
  out += ",\"number\":" + std::to_string(number) + ",\"start\":";
  JsonString(out, StartStamp(run), page);
  out += ",\"end\":";
  JsonString(out, run.ended ? run.endReport.time : "", page);
  out += ",\"code\":";
  JsonString(out, run.ended ? Hex32(run.endCode) : "", page);
  out += ",\"name\":";
  JsonString(out, run.ended ? CodeName(run.endCode) : "", page);
  out += ",\"cause\":";
  // The JSON carries cause.key where the text line carries cause.kind.
  JsonString(out, cause.report ? cause.key : "", page);
  out += ",\"probable_frame\":";
  JsonString(out, probable, page);
  out += ",\"probable_module\":";
  JsonString(out, ModuleOfFrame(probable), page);
  out += ",\"first_mod_frame\":";
  JsonString(out, cause.report ? FirstModFrame(run, *cause.report) : "", page);
  out += ",\"dump\":";
  JsonString(out, AfterLastSeparator(run.dumpPath), page);
  out += '}';
}

void GroupText(std::string& out, const CrashGroup& group) {
  std::string where = group.module.empty() ? group.offset : group.module + "+" + group.offset;
  // The code is kept as text, so its two-character prefix is cut and the rest read in base 16 to
  // find its name. The empty test must come first: substr(2) throws on an empty string.
  out +=
      std::to_string(group.runs) + (group.runs == 1 ? " jogo em " : " jogos em ") +
      std::to_string(group.files) + (group.files == 1 ? " arquivo | " : " arquivos | ") +
      group.kindName + " | " +
      (group.code.empty()
           ? "sem fim registrado"
           : group.code + " " + CodeName((uint32_t)std::stoul(group.code.substr(2), nullptr, 16))) +
      " | " + TerminalText(where.empty() ? "-" : where, group.codePage) + " | " +
      (group.first.empty() ? "?" : group.first) + " a " + (group.last.empty() ? "?" : group.last) +
      " | exemplo: " + TerminalText(group.exampleFile, 0) + " jogo " +
      std::to_string(group.exampleRun) + "\n";
}

// Key, module and offset hold bytes from the log and are decoded with the page of the group's
// first run; the other texts use page 0.
void GroupJson(std::string& out, const CrashGroup& group) {
  out += "{\"key\":";
  JsonString(out, group.key, group.codePage);
  out += ",\"kind\":";
  JsonString(out, group.kind, 0);
  out += ",\"code\":";
  JsonString(out, group.code, 0);
  out += ",\"module\":";
  JsonString(out, group.module, group.codePage);
  out += ",\"offset\":";
  JsonString(out, group.offset, group.codePage);
  out += ",\"runs\":" + std::to_string(group.runs) + ",\"files\":" + std::to_string(group.files) +
         ",\"first\":";
  JsonString(out, group.first, 0);
  out += ",\"last\":";
  JsonString(out, group.last, 0);
  out += ",\"example\":{\"file\":";
  JsonString(out, group.exampleFile, 0);
  out += ",\"run\":" + std::to_string(group.exampleRun) + "}}";
}
} // namespace

void PrintSummaryLines(std::string& out, std::string_view path, const LogScan& scan, bool json,
                       bool& first) {
  RunSummary scratch; // the runs are unpacked one at a time into the same strings
  for (size_t i = 0; i < scan.runs.size(); ++i) {
    const RunSummary& run = ReadRun(scan, i, scratch);
    // An omitted run still uses up its number, so numbers can have gaps: with firstRunId 0,
    // skipping i = 1 prints 1 and then 3.
    if (run.omitted) continue;
    if (json) {
      out += first ? "\n" : ",\n";
      SummaryJson(out, path, run, scan.firstRunId + i + 1);
    } else {
      SummaryText(out, path, run, scan.firstRunId + i + 1);
    }
    // The flag is the caller's and lives across files, so the comma is right even when a file
    // before this one printed no run.
    first = false;
  }
}

// A crash is the same when its kind, its end code and its probable frame are (with the module's
// time stamp when the log has it: another build of a module is another crash).
void AddToGroups(CrashGroups& groups, std::string_view path, size_t fileIndex,
                 const LogScan& scan) {
  RunSummary scratch;
  for (size_t i = 0; i < scan.runs.size(); ++i) {
    const RunSummary& run = ReadRun(scan, i, scratch);
    Cause cause = FindCause(run);
    if (run.omitted || !cause.report) continue;
    std::string probable = ProbableFrame(run, *cause.report), module, offset;
    SplitFrame(probable, module, offset);
    // A run the log shows no end of has no end code (a hang, a game killed after a report).
    std::string code = run.ended ? Hex32(run.endCode) : "";
    uint32_t stamp = module.empty() ? 0 : ModuleStamp(run, module);
    // A hang without an end gives the cause key followed by "- zk_host.exe+0x4490"; the dash keeps
    // the place of the missing code.
    std::string key = std::string(cause.key) + " " + (code.empty() ? "-" : code) + " " +
                      (probable.empty() ? "-" : module + "+" + offset);
    // A run without a stamp gets a shorter key, so it is grouped apart from runs of the same crash
    // that have one.
    if (stamp != 0) key += " ts " + Hex32(stamp).substr(2);
    auto found = groups.byKey.find(key);
    if (found == groups.byKey.end()) {
      // Tested before the key is stored, so byKey holds no index without a group behind it.
      if (groups.groups.size() >= kMaxGroups) {
        ++groups.ungrouped;
        continue;
      }
      // The size before push_back is the index the new group will get. An index stays good when
      // the vector grows, where a pointer would not.
      found = groups.byKey.emplace(key, groups.groups.size()).first;
      CrashGroup group;
      group.key = key;
      group.kind = cause.key;
      group.kindName = cause.kind;
      group.code = code;
      group.module = module;
      group.offset = offset;
      group.exampleFile = std::string(path);
      group.exampleRun = scan.firstRunId + i + 1;
      group.codePage = run.codePage;
      groups.groups.push_back(std::move(group));
    }
    // Taken after the push_back above, which may move the groups in memory.
    CrashGroup& group = groups.groups[found->second];
    ++group.runs;
    // Compares with the last file alone, so a file's runs must come together: files 3, 3, 5 count
    // as two, but 3, 5, 3 would count as three.
    if (group.lastFile != fileIndex) ++group.files;
    group.lastFile = fileIndex;
    std::string start = StartStamp(run);
    // A run without a date is counted but kept out of the first and last stamps, since a bare time
    // does not sort among dated ones.
    if (run.date.empty()) continue;
    if (group.first.empty() || start < group.first) group.first = start;
    if (group.last.empty() || start > group.last) group.last = start;
  }
}

void PrintGroups(std::string& out, CrashGroups& groups, bool json) {
  // Sorting moves the groups while byKey keeps the old indices, so this comes after the last
  // AddToGroups. Groups with equal counts stay in the order they were first seen.
  std::stable_sort(groups.groups.begin(), groups.groups.end(),
                   [](const CrashGroup& a, const CrashGroup& b) { return a.runs > b.runs; });
  if (json) out += "{\"zklog\":1,\"groups\":[";
  for (size_t i = 0; i < groups.groups.size(); ++i) {
    if (json) {
      out += i == 0 ? "\n" : ",\n";
      GroupJson(out, groups.groups[i]);
    } else {
      GroupText(out, groups.groups[i]);
    }
  }
  if (json) out += "\n]}\n";
  else if (groups.groups.empty()) out += "nenhum jogo com motivo registrado\n";
  if (!json && groups.ungrouped > 0)
    out += std::to_string(groups.ungrouped) + " jogos de outros tipos de falha alem de " +
           std::to_string(kMaxGroups) + " grupos\n";
}
