// The JSON output: one document, one object per game run, field names fixed (README lists them).
// Called by main. Log texts are any bytes, decoded with the run's code page (text_decoding.cpp),
// so the document is always valid UTF-8; every control character is escaped.
#include "zklog.h"

namespace {
const size_t kTopCount = 3;

void AppendEscaped(std::string& out, unsigned value) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\u00";
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
}

// Texts from the log, in the code page of the run being written (0 outside a run).
uint32_t runCodePage = 0; // set by Run for its fields

void String(std::string& out, std::string_view text) {
  std::string decoded;
  // Decoding comes before escaping: in some double-byte code pages the second byte of a character
  // equals a backslash. In the decoded UTF-8, bytes below 0x80 are whole characters, so the loop
  // can test them one by one.
  AppendDecoded(decoded, text, runCodePage);
  out += '"';
  for (size_t at = 0; at < decoded.size(); ++at) {
    unsigned char byte = (unsigned char)decoded[at];
    unsigned char next = at + 1 < decoded.size() ? (unsigned char)decoded[at + 1] : 0;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += (char)byte;
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendEscaped(out, byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // C1 controls are escaped too, so that no terminal showing the document acts on them.
      AppendEscaped(out, next);
      ++at;
    } else {
      out += (char)byte;
    }
  }
  out += '"';
}

// For fields where an empty text means the log did not give the value.
void StringOrNull(std::string& out, std::string_view text) {
  if (text.empty()) out += "null";
  else String(out, text);
}

// The last character written decides the comma: right after an opening bracket there is none. So
// out must not be empty here, and the opening brace must be written before the first key. The key
// itself is not escaped.
void Key(std::string& out, const char* key) {
  if (out.back() != '{' && out.back() != '[') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void Strings(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    String(out, texts[i]);
  }
  out += ']';
}

void Tallies(std::string& out, const std::vector<Tally>& tallies) {
  out += '[';
  for (size_t i = 0; i < tallies.size(); ++i) {
    // The brace goes in by hand, together with the comma between items, so that Key finds it as
    // the last character and adds no comma of its own.
    out += i > 0 ? ",{" : "{";
    Key(out, "name");
    String(out, tallies[i].name);
    Key(out, "count");
    out += std::to_string(tallies[i].count);
    Key(out, "at_least");
    out += tallies[i].atLeast ? "true}" : "false}";
  }
  out += ']';
}

void Start(std::string& out, const RunSummary& run) {
  out += '{';
  Key(out, "recorded");
  out += run.hasBanner ? "true" : "false";
  Key(out, "time");
  StringOrNull(out, run.startTime);
  Key(out, "date");
  StringOrNull(out, run.date);
  Key(out, "pid");
  // null rather than 0 without a banner, so that a reader does not take a default for a real pid.
  out += run.hasBanner ? std::to_string(run.pid) : "null";
  Key(out, "version");
  StringOrNull(out, run.version);
  Key(out, "game");
  StringOrNull(out, run.game);
  Key(out, "game_version");
  StringOrNull(out, run.gameVersion);
  Key(out, "windows");
  StringOrNull(out, run.windows);
  Key(out, "code_page");
  // Page 0 means that none is known for the run.
  out += run.codePage ? std::to_string(run.codePage) : "null";
  out += '}';
}

void End(std::string& out, const RunSummary& run) {
  out += '{';
  Key(out, "recorded");
  out += run.ended ? "true" : "false";
  Key(out, "time");
  StringOrNull(out, run.ended ? run.endReport.time : "");
  Key(out, "code");
  StringOrNull(out, run.ended ? Hex32(run.endCode) : "");
  Key(out, "code_decimal");
  // The same 32 bits read as a signed number: 0xC0000005 gives -1073741819.
  out += run.ended ? std::to_string((int32_t)run.endCode) : "null";
  Key(out, "name");
  StringOrNull(out, run.ended ? CodeName(run.endCode) : "");
  out += '}';
}

void CauseObject(std::string& out, const RunSummary& run) {
  Cause cause = FindCause(run);
  if (!cause.report) {
    out += "null";
    return;
  }
  // Bound after the null test above, since the report is a pointer inside the cause.
  const Report& report = *cause.report;
  std::string probable = ProbableFrame(run, report);
  out += '{';
  Key(out, "kind");
  String(out, cause.key);
  Key(out, "time");
  String(out, report.time);
  Key(out, "headline");
  String(out, report.headline);
  Key(out, "frames");
  Strings(out, report.frames);
  Key(out, "details");
  Strings(out, report.details);
  Key(out, "probable_frame");
  StringOrNull(out, probable);
  Key(out, "probable_module");
  StringOrNull(out, ModuleOfFrame(probable));
  Key(out, "first_mod_frame");
  StringOrNull(out, FirstModFrame(run, report));
  Key(out, "video_driver_frame");
  StringOrNull(out, VideoDriverFrame(report));
  out += '}';
}

// Kinds with a count of 0 are left out, so the set of keys differs from run to run.
void Exceptions(std::string& out, const RunSummary& run) {
  out += '{';
  for (int kind = 0; kind < kKindCount; ++kind)
    if (run.kindCounts[kind] > 0) {
      Key(out, KindKey(kind));
      out += std::to_string(run.kindCounts[kind]);
    }
  out += '}';
}

void BoundKinds(std::string& out, const RunSummary& run) {
  out += '[';
  for (int kind = 0; kind < kKindCount; ++kind)
    if (run.kindCounts[kind] > 0 && KindCountIsBound(run, kind)) {
      // The loop index cannot decide the comma, because kinds are skipped; the last character
      // tells whether one was already written.
      if (out.back() != '[') out += ',';
      String(out, KindKey(kind));
    }
  out += ']';
}

void Mods(std::string& out, const RunSummary& run) {
  // null means the log listed no modules at all; an empty array means modules were listed but
  // ModsOf picked none of them.
  if (run.otherModules.empty() && run.systemModules.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (const LoadedModule* mod : ModsOf(run)) {
    out += out.back() == '[' ? "{" : ",{";
    Key(out, "name");
    String(out, mod->name);
    Key(out, "time_stamp");
    String(out, Hex32(mod->stamp));
    out += '}';
  }
  out += ']';
}

void Memory(std::string& out, const RunSummary& run) {
  if (!run.hasMemory) {
    out += "null";
    return;
  }
  // The names pair with run.memory by index, so their order must follow the order in which those
  // six values are stored.
  const char* const keys[6] = {"private_mb",     "working_set_mb",  "peak_mb",
                               "system_free_mb", "system_total_mb", "commit_free_mb"};
  out += '{';
  Key(out, "time");
  String(out, run.memoryTime);
  for (int i = 0; i < 6; ++i) {
    Key(out, keys[i]);
    out += std::to_string(run.memory[i]);
  }
  out += '}';
}

void Context(std::string& out, const RunSummary& run) {
  const GameContext& context = ContextAtEnd(run);
  if (!context.present) {
    out += "null";
    return;
  }
  out += '{';
  Key(out, "time");
  String(out, context.time);
  Key(out, "label");
  String(out, context.label);
  Key(out, "sample");
  out += context.hasSample ? "true" : "false";
  Key(out, "position");
  if (!context.hasSample) {
    out += "null";
  } else {
    out += '[';
    for (int i = 0; i < 3; ++i) {
      if (i > 0) out += ',';
      // Each coordinate is text copied without quotes, so it must already be a valid JSON number;
      // an empty one becomes null.
      out += context.position[i].empty() ? "null" : context.position[i];
    }
    out += ']';
  }
  Key(out, "vehicle_model");
  StringOrNull(out, context.vehicleModel);
  Key(out, "vehicle_name");
  // A name is given only along with a model; without one both fields are null.
  StringOrNull(out, context.vehicleModel.empty() ? "" : context.vehicleName);
  out += '}';
}

void Screen(std::string& out, const RunSummary& run) {
  if (run.screen.empty()) {
    out += "null";
    return;
  }
  out += '{';
  Key(out, "time");
  String(out, run.screenTime);
  Key(out, "screen");
  String(out, run.screen);
  Key(out, "loading");
  String(out, run.loading);
  out += '}';
}

// Unlike the cause or the memory, this object is written even without a dump: file and path are
// then null, and the reason comes from DumpAbsence.
void Dump(std::string& out, const RunSummary& run) {
  out += '{';
  Key(out, "file");
  StringOrNull(out, AfterLastSeparator(run.dumpPath));
  Key(out, "path");
  StringOrNull(out, run.dumpPath);
  Key(out, "writer");
  StringOrNull(out, run.dumpWriter);
  Key(out, "detail");
  StringOrNull(out, run.dumpDetail);
  Key(out, "during_hang");
  out += run.dumpOfHang ? "true" : "false";
  Key(out, "reason");
  StringOrNull(out, DumpAbsence(run));
  out += '}';
}

void Run(std::string& out, const RunSummary& run, size_t number) {
  // String reads this variable, so it must be set before the first text of the run. No path
  // returns before the reset at the end.
  runCodePage = run.codePage;
  out += '{';
  Key(out, "number");
  out += std::to_string(number);
  if (!run.verdict.empty()) { // only logs written since the verdict line have one
    Key(out, "resumo");
    StringOrNull(out, run.verdict);
  }
  Key(out, "start");
  Start(out, run);
  Key(out, "log_folder_fallback");
  StringOrNull(out, run.fallbackFolder);
  Key(out, "end");
  End(out, run);
  Key(out, "cause");
  CauseObject(out, run);
  Key(out, "exceptions");
  Exceptions(out, run);
  Key(out, "exceptions_at_least");
  BoundKinds(out, run);
  Key(out, "hangs");
  out += "{\"reported\":" + std::to_string(run.hangsReported) +
         ",\"recovered\":" + std::to_string(run.hangsRecovered) + "}";
  Key(out, "cpp_top_types");
  Tallies(out, TopCppTypes(run, kTopCount));
  Key(out, "cpp_top_origins");
  Tallies(out, TopCppOrigins(run, kTopCount));
  Key(out, "memory_at_end");
  Memory(out, run);
  Key(out, "context_at_end");
  Context(out, run);
  Key(out, "screen_at_end");
  Screen(out, run);
  Key(out, "dump");
  Dump(out, run);
  Key(out, "mods");
  Mods(out, run);
  Key(out, "lines");
  out += std::to_string(run.lines);
  out += '}';
  runCodePage = 0;
}
} // namespace

// The entry for callers outside this unit. It puts the earlier page back afterwards, so a call
// does not change how later texts are decoded.
void JsonString(std::string& out, std::string_view text, uint32_t codePage) {
  uint32_t outer = runCodePage;
  runCodePage = codePage;
  if (text.empty()) out += "null";
  else String(out, text);
  runCodePage = outer;
}

// Call order for a document: this once, PrintJsonFile for each file with first true for the first
// one, then PrintJsonClose.
void PrintJsonOpening(std::string& out) { out += "{\"zklog\":1,\"files\":["; }

void PrintJsonFile(std::string& out, std::string_view path, const LogScan& scan, bool lastOnly,
                   bool first, OutputSink sink) {
  runCodePage = 0;
  out += first ? "\n{" : ",\n{";
  Key(out, "path");
  String(out, path);
  Key(out, "unread");
  StringOrNull(out, ProblemsText(scan.problems));
  Key(out, "guessed_threads");
  out += std::to_string(scan.problems.guessedThreads);
  Key(out, "guessed_dumps");
  out += std::to_string(scan.problems.guessedDumps);
  Key(out, "runs_total");
  // Counts the runs before firstRunId and the omitted ones too, so it can exceed the length of the
  // array: firstRunId 5 with 10 stored runs gives 15.
  out += std::to_string(scan.firstRunId + scan.runs.size());
  Key(out, "runs");
  out += '[';
  // With lastOnly the loop begins at the last shown run, and the numbers below still count from
  // the start of the log.
  size_t start = lastOnly ? LastShownRun(scan) : 0;
  bool firstRun = true;
  RunSummary scratch; // the runs are unpacked one at a time into the same strings
  for (size_t i = start; i < scan.runs.size(); ++i) {
    const RunSummary& run = ReadRun(scan, i, scratch);
    if (run.omitted) continue;
    out += firstRun ? "\n" : ",\n";
    // A flag and not i == start, since the first runs looked at may be omitted.
    firstRun = false;
    Run(out, run, scan.firstRunId + i + 1);
    // Output is handed over between whole runs once it is large enough. What follows appends
    // before it looks at the last character, so the sink may empty out.
    if (sink && out.size() >= kOutputChunk) sink(out);
  }
  out += "]}";
}

void PrintJsonClose(std::string& out) { out += "\n]}\n"; }
