// MSVC C++ throws: type names from the throw records, what() or the _com_error HRESULT, and the
// throw site, with throttles per thrown type and per origin. Called by the first-chance handler on
// the throwing thread: stack buffers only, the table lock is only ever tried (a busy lock drops the
// report), foreign records are probed before they are read (an image region once per
// module-unload generation; a type's names read wholly from images are kept for that generation),
// and lines are written after the lock. A throw that writes nothing is told and counted outside
// the report guard when the kept names, known code regions and remembered unwind steps answer it.
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "exceptions/exceptions_internal.h"
#include "gpu/gpu.h"
#include "inspect/inspect.h"
#include "shared/log_texts.h"

namespace {
const ULONG_PTR kMsvcMagics[] = {0x19930520, 0x19930521, 0x19930522};
const int kThrowTypeCapacity = 32;
const int kOriginCapacity = 48;
const int kMaxWilOrigins = 8;
const LONG kMaxFullTableLines = 25;
const LONG kTypeFreeCount = 200;     // throws of a type looked at in full before sampling starts
const LONG kTypeSampleEvery = 32;
const LONG kOverflowFirstCount = 202; // types that found the table full share one count from here
const LONG kRepeatLinesInFull = 10;
const int kMaxFrames = 40;
const int kMaxCatchableTypes = 16;
const int kTypeTextSize = 600;
const int kTypeTextLimit = 499;      // no more names once the text passes this length
const int kTypeNameCapacity = 96;
const int kOriginTextSize = 640;
const int kMessageCapacity = 200;
const uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
const uint64_t kFnvPrime = 0x100000001B3ull;
const uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
// Frames in these modules are the runtime's raise machinery, not the code that threw; "msvcr"
// covers msvcrt.dll and the older msvcr100/110/120.dll, whose _CxxThrowException code may use.
const char* const kRuntimeModules[] = {"KERNELBASE", "KERNEL32", "ntdll", "VCRUNTIME", "ucrtbase",
                                       "MSVCP",      "msvcr"};

struct TableEntry {
  uint64_t key;
  LONG count;
};

// Guards both tables and their counts; initialised by start-up, only ever tried.
CRITICAL_SECTION originTableLock;
// Thrown types in order of first sight (key: ThrowInfo address XOR twice the image base).
TableEntry ThrowTypeTable[kThrowTypeCapacity];
LONG throwTypesUsed = 0;
// Shared count of the throws whose type found the table full: starts at 202, past the free ones.
LONG throwTypeOverflow = kOverflowFirstCount - 1;
// Throw sites (type names, thrower, caller) in order of first sight; keys are never 0.
TableEntry OriginTable[kOriginCapacity];
LONG originsUsed = 0;
LONG wilOriginsUsed = 0; // origins of "ResultException@wil" types, at most kMaxWilOrigins
// "tabela de origens cheia" lines considered; atomic, outside the lock.
volatile LONG fullTableLines = 0;
const int kCodeRegionsKept = 8;

// Code regions of module images, each with whether its module is one of kRuntimeModules.
struct CodeRegions {
  uintptr_t start[kCodeRegionsKept];
  uintptr_t end[kCodeRegionsKept];
  bool runtime[kCodeRegionsKept];
  int count;
};

// What earlier throws found out in one module-unload generation: the image regions their records
// and unwind data were read from, and the code regions their frames lay in. A repeat from the
// same modules then needs neither a probe nor a module query.
struct KnownRegions {
  ImageRegions data;
  CodeRegions code;
};
KnownRegions known;
LONG knownGeneration = -1;

// The type text read for a thrown type's ThrowTypeTable entry (same index), with the generation
// and the throw-record pointers it was read for; kept only when every byte came from an image.
struct TypeNames {
  LONG generation; // -1: nothing kept
  uintptr_t throwInfo;
  uintptr_t base;
  uint64_t hash; // TypesHash of `text`
  char text[kTypeTextSize];
};
TypeNames typeNamesKept[kThrowTypeCapacity];

enum OriginOutcome { kOriginFirst, kOriginRepeat, kOriginFull };

struct ThrowReport {
  const EXCEPTION_RECORD* record;
  const CONTEXT* context;
  LONG n;
  LONG generation;  // module unloads when the report began (-1: not watched)
  int typeIndex;    // the type's ThrowTypeTable entry; -1 when the table was full
  bool typesKnown;  // `types` came from typeNamesKept, nothing read
  char types[kTypeTextSize]; // decorated names, ", " between them; empty when unknown
  uint64_t typesHash;        // TypesHash of `types`, once they are known
  uintptr_t object;
  uintptr_t frames[kMaxFrames];
  int frameCount;
  int originIndex; // -1 when every frame is runtime code
};

bool IsMsvcMagic(ULONG_PTR magic) {
  for (ULONG_PTR known : kMsvcMagics)
    if (magic == known) return true;
  return false;
}

DWORD ReadDword(uintptr_t address) { return *(const DWORD*)address; }

bool IsLookedAt(LONG typeCount) {
  return typeCount <= kTypeFreeCount || typeCount % kTypeSampleEvery == 0;
}

// The throw-record pointers of an MSVC throw; false for any other raise of the C++ code.
bool ThrowRecords(const EXCEPTION_RECORD* record, uintptr_t* throwInfo, uintptr_t* base) {
  if (record->NumberParameters <= 3 || !IsMsvcMagic(record->ExceptionInformation[0])) return false;
  *throwInfo = record->ExceptionInformation[2];
  *base = record->ExceptionInformation[3];
  return true;
}

// Under the table lock: the entry's kept type text into the report when it was read for the same
// records in this generation. Comparing pointer values reads nothing of the throwing module.
void TakeKeptTypeNames(ThrowReport* report) {
  uintptr_t throwInfo, base;
  const TypeNames& kept = typeNamesKept[report->typeIndex];
  if (report->generation < 0 || kept.generation != report->generation ||
      !ThrowRecords(report->record, &throwInfo, &base) || kept.throwInfo != throwInfo ||
      kept.base != base)
    return;
  strcpy(report->types, kept.text);
  report->typesHash = kept.hash;
  report->typesKnown = true;
}

// The throw type's count after this throw; 0 when the lock was busy. A throw that will be looked
// at gets its type's kept names and, with them, the code regions known in its generation (none
// otherwise).
LONG CountThrowType(uint64_t key, ThrowReport* report, CodeRegions* code) {
  code->count = 0;
  if (!TryEnterCriticalSection(&originTableLock)) return 0;
  LONG count = 0;
  report->typeIndex = -1;
  for (LONG i = 0; i < throwTypesUsed && count == 0; ++i) {
    if (ThrowTypeTable[i].key == key) {
      count = ThrowTypeTable[i].count = NextThrowTypeCount(ThrowTypeTable[i].count);
      report->typeIndex = (int)i;
    }
  }
  if (count == 0 && throwTypesUsed < kThrowTypeCapacity) {
    report->typeIndex = (int)throwTypesUsed;
    typeNamesKept[throwTypesUsed].generation = -1;
    ThrowTypeTable[throwTypesUsed++] = {key, 1};
    count = 1;
  } else if (count == 0) {
    count = throwTypeOverflow = NextThrowTypeCount(throwTypeOverflow);
  }
  if (report->typeIndex >= 0 && IsLookedAt(count)) TakeKeptTypeNames(report);
  if (report->typesKnown && knownGeneration == report->generation) *code = known.code;
  LeaveCriticalSection(&originTableLock);
  return count;
}

// Keeps the type text just read for the type's entry, when it was read from image regions only.
void KeepTypeNames(const ThrowReport* report, const ProbeMemo& memo) {
  uintptr_t throwInfo, base;
  if (report->generation < 0 || report->typeIndex < 0 || memo.leftImages ||
      !ThrowRecords(report->record, &throwInfo, &base) ||
      !TryEnterCriticalSection(&originTableLock))
    return;
  TypeNames& kept = typeNamesKept[report->typeIndex];
  kept.generation = report->generation;
  kept.throwInfo = throwInfo;
  kept.base = base;
  kept.hash = report->typesHash;
  strcpy(kept.text, report->types);
  LeaveCriticalSection(&originTableLock);
}

// A type descriptor's decorated name: printable, beginning with "." and at least 2 characters
// (a thrown int is ".H"). The printable-text read wants 4 for its yes, but leaves a shorter text
// in the buffer, so the rule is applied to what it read.
bool ReadTypeName(uintptr_t source, char* name /* kTypeNameCapacity bytes */, ProbeMemo* memo) {
  ReadPrintableString(source, name, kTypeNameCapacity, memo);
  return name[0] == '.' && name[1] != '\0';
}

// Copies `text` and its terminator to `destination + length`; the new length. By hand: the C
// runtime's formatting costs a repeat a tenth of its time under Wine. The type text stays below
// kTypeTextLimit + 2 + kTypeNameCapacity characters, inside kTypeTextSize.
int AppendText(char* destination, int length, const char* text) {
  while (*text) destination[length++] = *text++;
  destination[length] = '\0';
  return length;
}

// Reads the type text through `memo`, which tells afterwards whether it all came from images.
void ReadTypeNames(ThrowReport* report, ProbeMemo* memo) {
  report->types[0] = '\0';
  uintptr_t throwInfo, base;
  if (!ThrowRecords(report->record, &throwInfo, &base)) return;
  if (!IsReadableRemembered(memo, throwInfo, 16)) return;
  DWORD arrayOffset = ReadDword(throwInfo + 12);
  if (arrayOffset == 0) return;
  uintptr_t array = base + arrayOffset;
  if (!IsReadableRemembered(memo, array, 8)) return;
  DWORD count = ReadDword(array);
  if (count < 1 || count > kMaxCatchableTypes) return;

  int length = 0;
  for (DWORD i = 0; i < count && length <= kTypeTextLimit; ++i) {
    uintptr_t slot = array + 4 + 4 * (uintptr_t)i;
    if (!IsReadableRemembered(memo, slot, 4)) return;
    uintptr_t catchable = base + ReadDword(slot);
    if (!IsReadableRemembered(memo, catchable, 8)) return;
    char name[kTypeNameCapacity];
    if (!ReadTypeName(base + ReadDword(catchable + 4) + 16, name, memo)) return;
    if (length > 0) length = AppendText(report->types, length, ", ");
    length = AppendText(report->types, length, name);
  }
}

// The throwing thread's frames from the exception's own context, inside its stack limits.
// MinGW's gs-segment read trips a false -Warray-bounds once inlined; MSVC needs no guard.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
const NT_TIB* CurrentThreadBlock() { return (const NT_TIB*)NtCurrentTeb(); }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The walk of the throwing thread's stack, one frame at a time, so that a repeat stops once its
// origin and caller are known and only a first sighting walks on to write every frame.
struct FrameWalk {
  CONTEXT frame; // the frame recorded last, not yet unwound
  uintptr_t stackLimit;
  uintptr_t stackBase;
  bool ended;
  ProbeMemo unwindData; // answers the probes of the modules' unwind data for this walk
};

void StartWalk(FrameWalk* walk, ThrowReport* report, const CONTEXT* context,
               ImageRegions* images) {
  const NT_TIB* tib = CurrentThreadBlock();
  walk->stackLimit = (uintptr_t)tib->StackLimit;
  walk->stackBase = (uintptr_t)tib->StackBase;
  walk->frame = *context;
  walk->ended = false;
  ForgetProbe(&walk->unwindData);
  walk->unwindData.images = images;
  walk->unwindData.leftImages = false;
  report->frameCount = 0;
}

// Unwinds the frame recorded last to its caller, inside the thread's stack limits; false when
// the walk cannot go on.
bool UnwindToCaller(FrameWalk* walk) {
  CONTEXT* frame = &walk->frame;
  uintptr_t rsp = (uintptr_t)frame->Rsp;
  if (rsp < walk->stackLimit || rsp + 8 > walk->stackBase || rsp % 8 != 0) return false;
  UnwindStep step = UnwindOneFrame(frame, &walk->unwindData);
  if (step == kUnwindBlocked) return false;
  if (step == kLeafFrame) {
    frame->Rip = *(const DWORD64*)rsp;
    frame->Rsp = rsp + 8;
    return true;
  }
  return (uintptr_t)frame->Rsp > rsp;
}

// Records the next frame, up to 40; false when the walk has no more. A frame is unwound only
// when the one after it is asked for.
bool WalkOneFrame(FrameWalk* walk, ThrowReport* report) {
  if (walk->ended) return false;
  walk->ended = true;
  if (report->frameCount > 0 && !UnwindToCaller(walk)) return false;
  if (report->frameCount >= kMaxFrames || walk->frame.Rip == 0) return false;
  report->frames[report->frameCount++] = (uintptr_t)walk->frame.Rip;
  walk->ended = false;
  return true;
}

// ASCII-only, case-insensitive prefix test of a module's file name.
bool NameStartsWith(const WCHAR* name, const char* prefix) {
  for (; *prefix; ++prefix, ++name) {
    WCHAR c = *name;
    if (c >= L'a' && c <= L'z') c = (WCHAR)(c - L'a' + L'A');
    char p = *prefix;
    if (p >= 'a' && p <= 'z') p = (char)(p - 'a' + 'A');
    if (c != (WCHAR)(unsigned char)p) return false;
  }
  return true;
}

// The wide query: the narrow one converts through a heap buffer, and the heap may be locked or
// corrupt while a throw is reported.
bool IsInRuntimeModule(uintptr_t address) {
  HMODULE module = ModuleOfValue(address);
  if (!module) return false;
  WCHAR path[MAX_PATH];
  DWORD length = ModulePathW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  const WCHAR* name = path;
  for (DWORD i = 0; i < length; ++i)
    if (path[i] == L'\\') name = path + i + 1;
  for (const char* prefix : kRuntimeModules)
    if (NameStartsWith(name, prefix)) return true;
  return false;
}

// Answered from the code regions seen in this generation; else the module is asked, and its
// code region remembered.
bool IsRuntimeFrame(uintptr_t address, CodeRegions* code) {
  for (int i = 0; i < code->count && i < kCodeRegionsKept; ++i)
    if (address >= code->start[i] && address < code->end[i]) return code->runtime[i];
  bool runtime = IsInRuntimeModule(address);
  uintptr_t start, end;
  if (code->count < kCodeRegionsKept && ModuleOfValue(address) &&
      ImageRegionOf(address, &start, &end)) {
    code->start[code->count] = start;
    code->end[code->count] = end;
    code->runtime[code->count++] = runtime;
  }
  return runtime;
}

// Walks as far as the origin (the first frame outside the runtime modules) and the frame after
// it, its caller: all that a repeat needs for its key.
void WalkToOriginAndCaller(FrameWalk* walk, ThrowReport* report, CodeRegions* code) {
  report->originIndex = -1;
  while (WalkOneFrame(walk, report)) {
    if (report->originIndex >= 0) return; // the caller was just recorded
    int last = report->frameCount - 1;
    if (!IsRuntimeFrame(report->frames[last], code)) report->originIndex = last;
  }
}

// The frames past the caller, which only a first sighting writes.
void WalkToTheEnd(FrameWalk* walk, ThrowReport* report) {
  while (WalkOneFrame(walk, report)) {
  }
}

bool IsPowerOfTwo(LONG value) { return value > 0 && (value & (value - 1)) == 0; }

uint64_t RotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// The type text's share of the origin key; kept with the type's names, as it costs a repeat more
// than the rest of the key.
uint64_t TypesHash(const char* types) {
  uint64_t hash = kFnvOffsetBasis;
  for (const char* c = types; *c; ++c) hash = (hash ^ (unsigned char)*c) * kFnvPrime;
  return hash;
}

uint64_t OriginKey(const ThrowReport* report) {
  uint64_t hash = report->typesHash;
  uint64_t origin = 0, caller = 0;
  if (report->originIndex >= 0) {
    origin = report->frames[report->originIndex];
    if (report->originIndex + 1 < report->frameCount) caller = report->frames[report->originIndex + 1];
  }
  hash ^= origin * kGoldenRatio;
  uint64_t key = hash ^ RotateLeft(caller, 17);
  return key == 0 ? 1 : key;
}

// The regions known from earlier throws of this generation; none when the lock is busy, the
// generation moved on or module unloads are not watched. True when they were taken.
bool TakeKnownRegions(LONG generation, KnownRegions* regions) {
  regions->data.count = regions->code.count = 0;
  if (generation < 0 || !TryEnterCriticalSection(&originTableLock)) return false;
  bool taken = knownGeneration == generation;
  if (taken) *regions = known;
  LeaveCriticalSection(&originTableLock);
  return taken;
}

// Keeps what this throw found out in `generation`, unless it found nothing new: regions are only
// ever added. A later unload makes them useless.
void KeepKnownRegions(LONG generation, const KnownRegions& regions, bool taken, int dataTaken,
                      int codeTaken) {
  if (taken && regions.data.count == dataTaken && regions.code.count == codeTaken) return;
  if (generation < 0 || !TryEnterCriticalSection(&originTableLock)) return;
  known = regions;
  knownGeneration = generation;
  LeaveCriticalSection(&originTableLock);
}

// A repeat past the first ten that is not a power of two writes nothing.
bool IsSilentRepeat(LONG originCount) {
  return originCount > kRepeatLinesInFull && !IsPowerOfTwo(originCount);
}

bool IsWilType(const ThrowReport* report) {
  return strstr(report->types, "ResultException@wil") != nullptr;
}

// Whether an origin not in the table finds no room for it.
bool OriginTableFull(bool wilType) {
  return originsUsed >= kOriginCapacity || (wilType && wilOriginsUsed >= kMaxWilOrigins);
}

// Records the origin; `count` gets its count after this throw. False when the lock was busy.
bool CountOrigin(uint64_t key, bool wilType, OriginOutcome* outcome, LONG* count) {
  if (!TryEnterCriticalSection(&originTableLock)) return false;
  *outcome = kOriginFull;
  *count = 0;
  for (LONG i = 0; i < originsUsed; ++i) {
    if (OriginTable[i].key == key) {
      *count = CountOneMore(&OriginTable[i].count);
      *outcome = kOriginRepeat;
      break;
    }
  }
  if (*outcome != kOriginRepeat && !OriginTableFull(wilType)) {
    if (wilType) ++wilOriginsUsed;
    OriginTable[originsUsed++] = {key, 1};
    *count = 1;
    *outcome = kOriginFirst;
  }
  LeaveCriticalSection(&originTableLock);
  return true;
}

void ComposeOriginText(const ThrowReport* report, char* text) {
  if (report->originIndex < 0) {
    strcpy(text, "?");
    return;
  }
  char where[kAddressTextSize];
  DescribeAddress(report->frames[report->originIndex], where);
  int length = _snprintf(text, kOriginTextSize, "%s", where);
  if (report->originIndex + 1 < report->frameCount && length >= 0) {
    DescribeAddress(report->frames[report->originIndex + 1], where);
    _snprintf(text + length, kOriginTextSize - length, " <- %s", where);
  }
  text[kOriginTextSize - 1] = '\0';
}

void LogComError(uintptr_t object) {
  if (IsReadable(object, 16) && ModuleOfValue((uintptr_t)*(const uint64_t*)object)) {
    HRESULT result = (HRESULT)ReadDword(object + 8);
    LogLine("  _com_error HRESULT 0x%08lX (%s)", (unsigned long)result, ResultName(result));
  } else {
    LogLine("  _com_error: objeto ilegivel ou sem vftable de modulo - HRESULT nao lido");
  }
}

void LogWhat(uintptr_t object) {
  if (!IsReadable(object, 16)) return;
  char message[kMessageCapacity];
  if (ReadPrintableString((uintptr_t)*(const uint64_t*)(object + 8), message, kMessageCapacity))
    LogLine("  what(): \"%s\"", message);
}

void LogFirstThrow(const ThrowReport* report, const char* where, const char* origin) {
  const EXCEPTION_RECORD* record = report->record;
  LogLine(ZK_TEXT_EXCEPTION "%08lX em %s (n=%ld)%s", record->ExceptionCode, where, report->n,
          (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) ? " NAO-CONTINUAVEL" : "");
  if (report->types[0]) LogLine(ZK_TEXT_CPP_TYPES "%s", report->types);
  LogLine(ZK_TEXT_CPP_ORIGIN "%s" ZK_TEXT_CPP_FIRST_ORIGIN " desta origem; a pilha so' sai nesta "
                             "vez. Formato: quem lancou <- quem chamou)",
          origin);
  if (strstr(report->types, "_com_error"))
    LogComError(report->object);
  else if (strstr(report->types, "exception@std"))
    LogWhat(report->object);
  char frame[kAddressTextSize];
  for (int i = 0; i < report->frameCount; ++i) {
    DescribeAddress(report->frames[i], frame);
    LogLine("    #%02d %s", i, frame);
  }
}
// Counts a throw whose origin key is known and that writes nothing: a repeat of a known origin
// with no line due, or a throw the full origin table drops once its lines are spent. False,
// nothing counted, for anything else (also when the lock is busy).
bool CountSilentThrow(uint64_t key, const ThrowReport* report) {
  if (!TryEnterCriticalSection(&originTableLock)) return false;
  bool counted = false, found = false;
  for (LONG i = 0; i < originsUsed && !found; ++i) {
    if (OriginTable[i].key != key) continue;
    found = true;
    LONG next = OriginTable[i].count < LONG_MAX ? OriginTable[i].count + 1 : LONG_MAX;
    if (IsSilentRepeat(next)) counted = CountOneMore(&OriginTable[i].count) > 0;
  }
  if (!found && OriginTableFull(IsWilType(report)) && fullTableLines >= kMaxFullTableLines)
    counted = CountOneMore(&fullTableLines) > 0;
  LeaveCriticalSection(&originTableLock);
  return counted;
}

// Whether the frame's code lies in a region known in this generation, and which kind it is.
bool KnownRuntimeFrame(uintptr_t address, const CodeRegions& code, bool* runtime) {
  for (int i = 0; i < code.count && i < kCodeRegionsKept; ++i) {
    if (address >= code.start[i] && address < code.end[i]) {
      *runtime = code.runtime[i];
      return true;
    }
  }
  return false;
}

// A throw that writes nothing, told and counted without the report guard. Nothing it reads can
// fault: the exception's own record and context, the plug-in's tables (the kept type names, the
// known code regions, the remembered unwind steps) and this thread's committed stack. At anything
// those do not answer (a frame with no remembered step or known region, a new origin, a line
// due) it gives up having counted nothing, and the guarded report does the whole work; where it
// answers, its frames are the ones that walk would find.
bool CountedWithoutGuard(ThrowReport* report, const CodeRegions& code) {
  if (!report->typesKnown || code.count == 0) return false;
  const NT_TIB* tib = CurrentThreadBlock();
  FrameRegisters frame;
  memcpy(frame.registers, &report->context->Rax, sizeof frame.registers);
  frame.rip = report->context->Rip;
  report->frameCount = 0;
  report->originIndex = -1;
  for (;;) {
    uintptr_t rip = (uintptr_t)frame.rip;
    if (rip == 0 || report->frameCount >= kMaxFrames) return false;
    report->frames[report->frameCount++] = rip;
    if (report->originIndex >= 0) break; // the caller was just recorded
    bool runtime;
    if (!KnownRuntimeFrame(rip, code, &runtime)) return false;
    if (!runtime) report->originIndex = report->frameCount - 1;
    // The guarded walk's own bounds: it goes on only from an aligned Rsp inside the stack, and
    // only upward.
    uintptr_t rsp = (uintptr_t)frame.registers[4];
    if (rsp < (uintptr_t)tib->StackLimit || rsp + 8 > (uintptr_t)tib->StackBase || rsp % 8 != 0 ||
        !StepToCallerRemembered(report->generation, &frame) || frame.registers[4] <= rsp)
      return false;
  }
  return CountSilentThrow(OriginKey(report), report);
}

// Everything past the type count, under the report guard: a sampled-out throw never pays for it.
void DecodeCountedThrow(void* argument) {
  ThrowReport& report = *(ThrowReport*)argument;
  const EXCEPTION_RECORD* record = report.record;
  LONG n = report.n;

  LONG generation = report.generation;
  KnownRegions regions;
  bool taken = TakeKnownRegions(generation, &regions);
  int dataTaken = regions.data.count, codeTaken = regions.code.count;
  if (!report.typesKnown) {
    // The throw records lie together in the throwing module's data: one probe answers for most.
    ProbeMemo memo = {0, 0, &regions.data, false};
    ReadTypeNames(&report, &memo);
    report.typesHash = TypesHash(report.types);
    KeepTypeNames(&report, memo);
  }
  FrameWalk walk;
  StartWalk(&walk, &report, report.context, &regions.data);
  WalkToOriginAndCaller(&walk, &report, &regions.code);
  KeepKnownRegions(generation, regions, taken, dataTaken, codeTaken);

  OriginOutcome outcome;
  LONG originCount = 0;
  if (!CountOrigin(OriginKey(&report), IsWilType(&report), &outcome, &originCount)) return;
  // Most repeats write nothing: the texts are composed only for a line that is written.
  if (outcome == kOriginFull && CountOneMore(&fullTableLines) > kMaxFullTableLines) return;
  if (outcome == kOriginRepeat && IsSilentRepeat(originCount)) return;
  if (outcome == kOriginFirst) WalkToTheEnd(&walk, &report);

  char origin[kOriginTextSize];
  ComposeOriginText(&report, origin);
  char where[kAddressTextSize];
  DescribeAddress((uintptr_t)record->ExceptionAddress, where);
  const char* shown = report.types[0] ? report.types : "?";

  if (outcome == kOriginFull)
    LogLine(ZK_TEXT_EXCEPTION "%08lX em %s (n=%ld) C++ %s" ZK_TEXT_CPP_REPEAT_ORIGIN
            "%s" ZK_TEXT_CPP_TABLE_FULL ": sem pilha)",
            record->ExceptionCode, where, n, shown, origin);
  else if (outcome == kOriginRepeat)
    LogLine(ZK_TEXT_EXCEPTION "%08lX em %s (n=%ld) C++ %s" ZK_TEXT_CPP_REPEAT_ORIGIN
            "%s" ZK_TEXT_CPP_REPEAT_COUNT "%ld desta origem; depois de %ld do mesmo tipo so' 1 em "
            "cada %ld e' registrada)",
            record->ExceptionCode, where, n, shown, origin, originCount, kTypeFreeCount,
            kTypeSampleEvery);
  else
    LogFirstThrow(&report, where, origin);
}
} // namespace

void InitOriginTableLock() { InitializeCriticalSection(&originTableLock); }

LONG NextThrowTypeCount(LONG count) {
  return count < LONG_MAX ? count + 1 : LONG_MAX - kTypeSampleEvery + 1;
}

void DecodeCppException(EXCEPTION_POINTERS* pointers, LONG n) {
  ThrowReport report;
  report.record = pointers->ExceptionRecord;
  report.context = pointers->ContextRecord;
  report.n = n;
  // Read before any probe: an unload during this report leaves what it found stale.
  report.generation = ModuleUnloadGeneration();
  report.typesKnown = false;
  const EXCEPTION_RECORD* record = report.record;
  report.object = record->NumberParameters > 3 && IsMsvcMagic(record->ExceptionInformation[0])
                      ? record->ExceptionInformation[1]
                      : 0;

  uint64_t typeKey = 0;
  if (record->NumberParameters > 3)
    typeKey = (uint64_t)record->ExceptionInformation[2] ^ ((uint64_t)record->ExceptionInformation[3] * 2);
  CodeRegions code;
  LONG typeCount = CountThrowType(typeKey, &report, &code);
  if (typeCount == 0 || !IsLookedAt(typeCount)) return;
  if (CountedWithoutGuard(&report, code)) return;
  RunReportGuarded(DecodeCountedThrow, &report);
}

