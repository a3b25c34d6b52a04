// The C++ decoder's tables: thrown types with their counts and kept names, throw origins with
// theirs, and the code and data regions earlier throws found, all under one lock that is only
// ever tried (a busy lock drops the throw's report). Called by the decoder on throwing threads.
#include <limits.h>
#include <string.h>

#include "exceptions/cpp_exception_internal.h"

namespace {
const int kThrowTypeCapacity = 32;
const int kOriginCapacity = 48;
const int kMaxWilOrigins = 8;
const LONG kMaxFullTableLines = 25;
const LONG kOverflowFirstCount = 202; // types that found the table full share one count from here
const LONG kRepeatLinesInFull = 10;
const uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
const uint64_t kFnvPrime = 0x100000001B3ull;
const uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;

struct TableEntry {
  uint64_t key;
  LONG count;
};

// The type text read for a thrown type's ThrowTypeTable entry (same index), with the generation
// and the throw-record pointers it was read for; kept only when every byte came from an image.
struct TypeNames {
  LONG generation; // -1: nothing kept
  uintptr_t throwInfo;
  uintptr_t base;
  uint64_t hash; // TypesHash of `text`
  char text[kTypeTextSize];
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
// The regions earlier throws found, and the generation they hold for.
KnownRegions known;
LONG knownGeneration = -1;
TypeNames typeNamesKept[kThrowTypeCapacity];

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

bool IsPowerOfTwo(LONG value) { return value > 0 && (value & (value - 1)) == 0; }

uint64_t RotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// Whether an origin not in the table finds no room for it.
bool OriginTableFull(bool wilType) {
  return originsUsed >= kOriginCapacity || (wilType && wilOriginsUsed >= kMaxWilOrigins);
}
} // namespace

void InitOriginTableLock() { InitializeCriticalSection(&originTableLock); }

LONG NextThrowTypeCount(LONG count) {
  return count < LONG_MAX ? count + 1 : LONG_MAX - kTypeSampleEvery + 1;
}

bool IsLookedAt(LONG typeCount) {
  return typeCount <= kTypeFreeCount || typeCount % kTypeSampleEvery == 0;
}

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
    if (report->originIndex + 1 < report->frameCount)
      caller = report->frames[report->originIndex + 1];
  }
  hash ^= origin * kGoldenRatio;
  uint64_t key = hash ^ RotateLeft(caller, 17);
  return key == 0 ? 1 : key;
}

bool TakeKnownRegions(LONG generation, KnownRegions* regions) {
  regions->data.count = regions->code.count = 0;
  if (generation < 0 || !TryEnterCriticalSection(&originTableLock)) return false;
  bool taken = knownGeneration == generation;
  if (taken) *regions = known;
  LeaveCriticalSection(&originTableLock);
  return taken;
}

void KeepKnownRegions(LONG generation, const KnownRegions& regions, bool taken, int dataTaken,
                      int codeTaken) {
  if (taken && regions.data.count == dataTaken && regions.code.count == codeTaken) return;
  if (generation < 0 || !TryEnterCriticalSection(&originTableLock)) return;
  known = regions;
  knownGeneration = generation;
  LeaveCriticalSection(&originTableLock);
}

bool IsSilentRepeat(LONG originCount) {
  return originCount > kRepeatLinesInFull && !IsPowerOfTwo(originCount);
}

bool IsWilType(const ThrowReport* report) {
  return strstr(report->types, "ResultException@wil") != nullptr;
}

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

bool TableFullLineDue() { return CountOneMore(&fullTableLines) <= kMaxFullTableLines; }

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
