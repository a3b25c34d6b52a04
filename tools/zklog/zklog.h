// zklog: reads ZK_CrashLog.log files and tells, game run by game run, what happened.
// The records below are what one run leaves in the log; the scan fills them, the outputs print
// them.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Bounds that keep any input, however large or hostile, to bounded memory.
const size_t kMaxLineBytes = 4096;    // more than either writer's line (shared/log_line.h)
const size_t kMaxFrames = 48;         // the longest stack the plug-in writes
const size_t kMaxDetails = 8;         // lines kept beside a report's frames
const size_t kMaxCppOrigins = 256;    // the plug-in itself tracks 48
const size_t kMaxCodesKept = 16;      // first-chance codes whose last report is kept
const size_t kMaxSystemModules = 512; // module-list entries kept per run
const size_t kMaxRunsKept = 20000;    // older runs of a file are dropped, and counted
const size_t kMaxFrameBytes = 512;    // of a frame's text: "module+0xOFFSET" and a name
// What the finished runs of one file may weigh, each counted at its unpacked size (FinishRun):
// beyond it the oldest are dropped, and counted. They are kept packed (run_store.cpp), in about
// a fifth of that, so any input stays far below 256 MB with the open runs and the buffers.
const size_t kMaxKeptRunBytes = 96u << 20;

// The plug-in's exception kinds (ExceptionKind, kKindCount, KindOfCode) and their codes.
#include "exception_kinds.h"

// A report of the log that may say what ended the run: its headline, frames and a few details.
struct Report {
  bool present = false;
  std::string time;                 // "hh:mm:ss.mmm" of the headline
  std::string headline;             // the line's text as logged
  uint32_t code = 0;                // the code the headline names, when it names one
  uint64_t thread = 0;              // the thread that wrote it
  long long ms = 0;                 // its time of day in milliseconds
  long long n = 0;                  // a first-chance report's n= (its kind's count so far)
  std::vector<std::string> frames;  // "zk_host.exe+0x3A90", innermost first
  std::vector<std::string> details; // the access line, DRED findings, ...
  bool framesClosed = false;        // a non-frame line followed the frames: the stack is whole
};

// Throws counted for one C++ origin (thrower <- caller) of one set of thrown types.
struct CppOrigin {
  std::string types;
  std::string origin;
  long long count = 0;
  bool atLeast = false; // a sample: the plug-in writes repeats past the tenth at powers of two
};

// Where the player was: from a report's game-context block, or from the sampler's "jogo:" line.
struct GameContext {
  bool present = false;
  std::string time, label;
  bool hasSample = false;                // false: "ainda sem retrato"
  std::string position[3];               // as logged; empty when not a number
  std::string vehicleModel, vehicleName; // only in report blocks
  long long line = -1;                   // the run's line number, to tell which is later
};

// Which report a thread's next frames and details go to (see thread_reports.cpp).
enum ReportTarget {
  kUnhandledTarget,
  kFailFastTarget,
  kGpuTarget,
  kHangTarget,
  kMessageBoxTarget,
  kEndTarget,
  kCodeTarget,     // a first-chance report, kept per code
  kCppFirstTarget, // a C++ throw seen first: its type and origin lines follow
};

// A report block a thread is still writing: which report its next frames and details go to.
struct ThreadReport {
  uint64_t thread = 0;
  int target = 0;       // a ReportTarget
  size_t index = 0;     // for the per-code reports
  std::string cppTypes; // "C++ lancou" of a first C++ sighting, waiting for its origin line
};

// A module of the run's module lists outside the system's folder.
struct LoadedModule {
  std::string name;      // as logged
  std::string lowerName; // to compare with frames
  uint32_t stamp = 0;    // the file header's time stamp
};

// Everything zklog keeps of one game run. A finished run is packed field by field: a field added
// here is added to the list in run_store.cpp too.
struct RunSummary {
  // Start: the banner, and the dated start line where the plug-in writes one.
  bool hasBanner = false;
  std::string startTime;
  unsigned long long pid = 0;
  std::string version;
  std::string date, windows, game, gameVersion;
  std::string fallbackFolder;

  // End: the end-of-process report, and the reports that may say why.
  bool ended = false;
  uint32_t endCode = 0;
  Report endReport, unhandled, failFast, gpuRemoval, hang, messageBox;
  std::string verdict; // the first "RESUMO: " line's text after the tag; empty: none
  uint64_t verdictThread = 0;
  // The first one of another thread: the run's own, should the first move away with a guessed end.
  std::string otherVerdict;
  uint64_t otherVerdictThread = 0;
  bool hangRecovered = false;
  long long hangsReported = 0, hangsRecovered = 0;
  std::vector<Report> lastByCode; // last first-chance report of each code
  int endFollows = -1;            // the report its thread had open when the end line came, or -1
  size_t endFollowsIndex = 0;     // which per-code report, for a first-chance one
  uint32_t codePage = 0;          // the ANSI code page of the game's machine; 0: not logged

  // Counts: the highest n= per kind, and throws per C++ origin.
  long long kindCounts[kKindCount] = {};
  std::vector<CppOrigin> cppOrigins;
  long long cppOriginsDropped = 0;

  // Memory: privada, working set, pico, sistema livre, de, commit livre (MB).
  bool hasMemory = false;
  std::string memoryTime;
  unsigned long long memory[6] = {};

  // Game context: the latest report block, the sampler's latest line, the latest screen state.
  GameContext contextBlock, samplerContext;
  std::string screen, loading, screenTime;

  // Dump: the file written and by whom, or the last line that says why not.
  std::string dumpPath, dumpWriter, dumpDetail, dumpProblem;
  bool helperRunning = false;
  uint32_t helperRequestCode = 0; // the code of the helper's latest request ("pedido lido")
  bool dumpOfHang = false;        // the dump was asked for by the hang watch: the game ran on

  // Modules of the run's module lists that lie in the system's folder (lower case).
  std::vector<std::string> systemModules;
  std::vector<LoadedModule> otherModules;

  // An end report written by a thread only guessed to be this run's, and what the run held
  // before it, so that evidence of the other game (its helper's pid, a second end) moves it.
  bool endGuessed = false;
  uint64_t endThread = 0;
  bool hadMemory = false;
  std::string memoryTimeBefore;
  unsigned long long memoryBefore[6] = {};
  GameContext contextBefore;
  size_t systemModulesBefore = 0, otherModulesBefore = 0;

  long long lines = 0;
  long long lastMs = 0;          // time of day of its latest line
  size_t bytes = 0;              // what it holds, counted when it is finished
  bool omitted = false;          // left out of the output (--desde)
  std::vector<uint64_t> threads; // thread ids it owns in the router, while it is open
  std::vector<ThreadReport> openReports;
};

// What a scan could not read, per file.
struct ScanProblems {
  long long unreadableLines = 0; // no log prefix where one must be
  long long longLines = 0;       // cut at kMaxLineBytes
  long long guessedThreads = 0;  // a new thread while several runs were open
  long long guessedDumps = 0;    // helper results paired with their game by order alone
  bool lastLineCut = false;      // the file ends inside a line
  long long runsDropped = 0;
  std::string readError; // the file could not be opened or read to its end
};

// A helper's result line held back while two games' helpers ran at once (see helper_routing.cpp).
struct HeldHelperLine {
  long long ms = 0;
  std::string time, text;
  bool wroteDump = false; // "GRAVADO", else a line that says why there is no dump
  size_t lastRequest = 0; // the run the latest "pedido lido" named when it came
};

// A thread first seen while several games ran, given to the newer one, until that one closes.
struct GuessedThread {
  uint64_t thread = 0;
  size_t run = 0;        // the run it was given to
  bool counted = false;  // its lines changed an answer: the guess is shown
  bool resolved = false; // evidence moved it: no longer a guess
};

// Bytes that hold packed runs one after the other (run_store.cpp).
struct PackBlockFree {
  void operator()(char* bytes) const;
};
struct PackBlock {
  std::unique_ptr<char, PackBlockFree> bytes;
  size_t capacity = 0, used = 0;
  size_t runs = 0; // packed runs still in it: at none it is freed, oldest first
};

// A run of the scan: unpacked while it may get lines, packed once finished (run_store.cpp).
// Every line looks its run up: at 64 bytes, eight to a node of the deque, the index is a shift.
struct alignas(64) StoredRun {
  std::unique_ptr<RunSummary> live; // open, or finished and reached again by a line
  size_t block = 0, offset = 0;     // its packed fields in a PackBlock, while not live
  // What the router reads of a finished run without unpacking it.
  size_t bytes = 0; // its RunSummary's bytes: what it counts against kMaxKeptRunBytes
  bool hasBanner = false;
  unsigned long long pid = 0;
};

// A run that may still get lines.
struct OpenRun {
  size_t id = 0;
};

// One file's scan: the bytes come in chunks of any size, the runs come out.
struct LogScan {
  std::deque<StoredRun> runs; // runs[i] has id firstRunId + i
  size_t firstRunId = 0;
  std::vector<size_t> thawed;       // finished runs unpacked again, to be packed between lines
  std::deque<PackBlock> packBlocks; // packBlocks[i] has id firstPackBlock + i
  size_t firstPackBlock = 0;
  // The run a line was last given to, unpacked: most lines go to the same one as the line before.
  // Forgotten whenever a run is packed or dropped.
  size_t latestRunId = SIZE_MAX;
  RunSummary* latestRun = nullptr;
  ScanProblems problems;

  // Line assembly.
  std::string pending;
  bool pendingTooLong = false; // the head of an over-long line is given; its tail is skipped
  bool inNulRun = false;       // between the NULs a power cut left

  // Routing.
  size_t keptBytes = 0;                             // of the finished runs kept
  std::vector<OpenRun> open;                        // oldest first
  std::unordered_map<uint64_t, size_t> threadOwner; // thread id -> open run
  std::deque<GuessedThread> guessed;                // the latest ones, bounded
  size_t helperRun = SIZE_MAX;                      // run whose helper's lines come next
  std::deque<HeldHelperLine> heldHelperResults;
  bool continuationAllowed = false; // the previous line may go on (a message box text)
  uint64_t continuationThread = 0;
  size_t continuationRun = SIZE_MAX;
  uint64_t lastThread = UINT64_MAX;
  size_t lastRun = SIZE_MAX;
};

const uint64_t kHelperThread = UINT64_MAX - 1; // lines of ZK_CrashDump.exe carry no thread id

// One parsed log line: its time, writer and text.
struct LogLine {
  long long ms = 0;      // time of day in milliseconds
  std::string_view time; // "hh:mm:ss.mmm"
  uint64_t thread = 0;   // or kHelperThread
  std::string_view text;
};

// log_prefix.cpp: the line prefix "hh:mm:ss.mmm [tN] " or "hh:mm:ss.mmm [ZK_CrashDump] ".
bool ParseLogLine(std::string_view raw, LogLine& line);
// Position of the first valid prefix after the start of `raw`, or npos (for joined, cut lines).
size_t FindLogPrefix(std::string_view raw, size_t from);
// Position of a second line's prefix inside a valid line (a line cut short, then the next), or
// npos. That prefix's '[' lies at kJoinedTagFrom or later: a line without '[' there has none.
size_t FindJoinedLine(std::string_view raw);
const size_t kJoinedTagFrom = 14; // past the line's own "hh:mm:ss.mmm ["

// text_cursor.h: the small readers that move through a line's text.
#include "text_cursor.h"

// text_decoding.cpp: a log text as valid UTF-8, decoded with the game machine's ANSI code page
// (1251 and 1252 by table, 65001 as UTF-8; 0, not logged: UTF-8 when valid, else 1252).
void AppendDecoded(std::string& out, std::string_view text, uint32_t codePage);
std::string Decoded(std::string_view text, uint32_t codePage);
// Length of the valid UTF-8 sequence at `at` (a byte >= 0x80), or 0.
size_t Utf8SequenceLength(std::string_view text, size_t at);

// line_splitter.cpp: feed a file's bytes in any chunks, then end the scan.
// Where a line of a chunk stops: its '\n', or the NUL that a power cut left before it.
struct LineStop {
  uint32_t start = 0, stop = 0; // offsets in the chunk; stop kNoLineStop: the chunk ends first
  bool atNul = false;
  bool tagSeen = false; // a '[' lies kJoinedTagFrom or more bytes into the line, before '\n'
};
const uint32_t kNoLineStop = UINT32_MAX;
const size_t kMaxLineStops = 1 << 16; // of one chunk: the lines beyond are looked for as fed
// The stops of a chunk's lines as FeedBytes walks them (a chunk after a NUL starts inside a NUL
// run), found beforehand, in another thread. A stop is used only for the line that starts at its
// start, so a list begun in the wrong state only costs time.
void FindLineStops(const char* data, size_t size, bool startsInNulRun,
                   std::vector<LineStop>& stops);
void FeedBytes(LogScan& scan, const char* data, size_t size,
               const std::vector<LineStop>* stops = nullptr);
void EndScan(LogScan& scan);
// file_reader.cpp: scans a whole file ("-": standard input), reading a chunk ahead in a thread of
// its own; problems.readError says when it could not be read.
void ScanFile(const char* path, LogScan& scan);

// run_store.cpp: finished runs packed, and unpacked again for a line or an output.
inline bool HasRun(const LogScan& scan, size_t id) {
  if (id == scan.latestRunId) return id != SIZE_MAX; // the deque's size takes a dozen instructions
  return id >= scan.firstRunId && id - scan.firstRunId < scan.runs.size();
}
void PackRun(LogScan& scan, StoredRun& stored); // a finished run: its RunSummary is emptied
RunSummary* ThawRun(LogScan& scan, size_t id);  // a packed run a line reaches
std::unique_ptr<RunSummary> EmptyRun();         // a new run's record
void PackThawedRuns(LogScan& scan, bool all);   // all: else only once enough are unpacked
// The run as it stands: the live one, or the packed one unpacked into `scratch`.
const RunSummary& ReadRun(const LogScan& scan, size_t index, RunSummary& scratch);
void DropStoredRun(LogScan& scan); // the oldest

// run_router.cpp (with run_table.cpp, guessed_threads.cpp, helper_routing.cpp): gives each
// parsed line to its run (by pid, thread id and helper hand-over).
void RouteLine(LogScan& scan, const LogLine& line);
// A line without prefix that continues the previous line (a message box text with line breaks).
bool RouteContinuation(LogScan& scan, std::string_view text);
// At the end of a file: helper results still held go to a game waiting for its helper.
void RouteHeldHelperResults(LogScan& scan);
// Every open run ends here (the bytes say the machine stopped): later lines start new runs.
void EndOpenRuns(LogScan& scan);

// run_facts.cpp (with the readers run_facts.h names): what one line says about its run.
void StartRun(RunSummary& run, const LogLine& banner);
bool ParseBanner(std::string_view text, unsigned long long& pid);
void ApplyLine(RunSummary& run, const LogLine& line, long long sequence);
bool ApplyContinuation(RunSummary& run, uint64_t thread, std::string_view text);
// dump_lines.cpp: a helper's line that says how its dump went, and the plug-in's line that says
// its helper ended.
enum HelperOutcome { kNoOutcome, kDumpWritten, kNoDumpWritten, kOutcomeUnknown };
HelperOutcome HelperResultOf(std::string_view text);
HelperOutcome HelperEndOf(std::string_view text);
// A run that gets no more lines: it keeps only what the outputs show; returns its bytes.
size_t FinishRun(RunSummary& run);

// run_findings.cpp: conclusions drawn from a run's facts.
struct Cause {
  const Report* report = nullptr; // null: nothing the log shows ended the run
  const char* kind = "";          // "excecao nao tratada", "fail fast", ...
  const char* key = "";           // the same for JSON: "unhandled_exception", ...
};
Cause FindCause(const RunSummary& run);
// The first frame outside the system's, the C runtime's and ZK_CrashLog.asi's modules; "" if none.
std::string ProbableFrame(const RunSummary& run, const Report& report);
std::string ModuleOfFrame(std::string_view frame);
const char* CodeName(uint32_t code);
const char* KindName(int kind);
const char* KindKey(int kind);
struct Tally {
  std::string name;
  long long count = 0;
  bool atLeast = false; // more may have happened than the log shows
};
// The count of a kind as the log shows it; true when more may have happened (the plug-in stops
// writing a kind after its 25th line, and samples C++ repeats).
bool KindCountIsBound(const RunSummary& run, int kind);
// The first frame in a mod: an .asi, or a DLL outside the game's executable and the system.
std::string FirstModFrame(const RunSummary& run, const Report& report);
// True for a graphics driver's module (its name in any case).
bool IsVideoDriverModule(std::string_view module);
// The first frame of `report` in a graphics driver's module, or "".
std::string VideoDriverFrame(const Report& report);
// The run's mods: its modules outside the system's folder but the game's executable and
// ZK_CrashLog.asi.
std::vector<const LoadedModule*> ModsOf(const RunSummary& run);
std::vector<Tally> TopCppTypes(const RunSummary& run, size_t count);
std::vector<Tally> TopCppOrigins(const RunSummary& run, size_t count);
const GameContext& ContextAtEnd(const RunSummary& run);
// Why there is no dump: the log's own line, else what the run's end implies; "" when one was
// written.
std::string DumpAbsence(const RunSummary& run);

// text_output.cpp and json_output.cpp: one file's runs, newest last (only the last: lastOnly),
// but the omitted ones. A sink, when given, takes the output whenever a chunk has grown.
typedef void (*OutputSink)(std::string& out);
const size_t kOutputChunk = 1 << 16;
void PrintTextFile(std::string& out, std::string_view path, const LogScan& scan, bool lastOnly,
                   OutputSink sink = nullptr);
// Index in scan.runs of the newest run not omitted (runs.size() when there is none).
size_t LastShownRun(const LogScan& scan);
// A log text for a terminal: decoded with `codePage`, no control character left.
std::string TerminalText(std::string_view text, uint32_t codePage);
// A log text as a JSON string decoded with `codePage`, or null when it is empty.
void JsonString(std::string& out, std::string_view text, uint32_t codePage);
// "" when everything was read; else one line of what could not be.
std::string ProblemsText(const ScanProblems& problems);
std::string GuessText(const ScanProblems& problems);
// The JSON document is its opening, one object per file separated by commas, and its close.
void PrintJsonOpening(std::string& out);
void PrintJsonFile(std::string& out, std::string_view path, const LogScan& scan, bool lastOnly,
                   bool first, OutputSink sink = nullptr);
void PrintJsonClose(std::string& out);

// inbox_output.cpp: many players' logs at once. --resumo: one line (or object) per run.
void PrintSummaryLines(std::string& out, std::string_view path, const LogScan& scan, bool json,
                       bool& first);
// --agrupar: the same crash across files, gathered file by file; no run is kept.
struct CrashGroup {
  std::string key, kind, kindName, code, module, offset;
  long long runs = 0, files = 0;
  size_t lastFile = SIZE_MAX; // the file that counted last, to count each file once
  std::string first, last;    // "AAAA-MM-DD hh:mm:ss.mmm" of the oldest and newest run
  std::string exampleFile;
  size_t exampleRun = 0;
  uint32_t codePage = 0; // of the example's run, for its texts
};
struct CrashGroups {
  std::vector<CrashGroup> groups;
  std::unordered_map<std::string, size_t> byKey;
  long long ungrouped = 0; // runs beyond the group limit
};
void AddToGroups(CrashGroups& groups, std::string_view path, size_t fileIndex, const LogScan& scan);
void PrintGroups(std::string& out, CrashGroups& groups, bool json);
