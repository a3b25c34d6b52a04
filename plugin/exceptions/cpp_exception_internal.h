// Inside the C++ exception decoder: the report one throw builds on its thrower's stack, and the
// pieces its three files lend each other. cpp_throw_records.cpp reads the MSVC throw records,
// cpp_frame_walk.cpp walks the thrower's frames (with its fast path for silent repeats), and
// cpp_origin_tables.cpp keeps the type and origin tables; cpp_exception.cpp writes the lines.
#pragma once
#include <stdint.h>

#include "exceptions/exceptions_internal.h"
#include "inspect/inspect.h"

const LONG kTypeFreeCount = 200;  // throws of a type looked at in full before sampling starts
const LONG kTypeSampleEvery = 32; // after them, one throw of the type in this many
const int kMaxFrames = 40;
const int kTypeTextSize = 600;
const int kCodeRegionsKept = 8;

// Code regions of module images, each with whether its module is one of the runtime's.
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

enum OriginOutcome { kOriginFirst, kOriginRepeat, kOriginFull };

// One throw's report, on the throwing thread's stack.
struct ThrowReport {
  const EXCEPTION_RECORD* record;
  const CONTEXT* context;
  LONG n;
  LONG generation;           // module unloads when the report began (-1: not watched)
  int typeIndex;             // the type's throw-type table entry; -1 when the table was full
  bool typesKnown;           // `types` came from the names kept for the type, nothing read
  char types[kTypeTextSize]; // decorated names, ", " between them; empty when unknown
  uint64_t typesHash;        // TypesHash of `types`, once they are known
  uintptr_t object;
  uintptr_t frames[kMaxFrames];
  int frameCount;
  int originIndex; // -1 when every frame is runtime code
};

// The walk of the throwing thread's stack, one frame at a time, so that a repeat stops once its
// origin and caller are known and only a first sighting walks on to write every frame.
struct FrameWalk {
  CONTEXT frame; // the frame recorded last, not yet unwound
  uintptr_t stackLimit;
  uintptr_t stackBase;
  bool ended;
  ProbeMemo unwindData; // answers the probes of the modules' unwind data for this walk
};

// Throw records (cpp_throw_records.cpp).
// The throw-record pointers of an MSVC throw; false for any other raise of the C++ code.
bool ThrowRecords(const EXCEPTION_RECORD* record, uintptr_t* throwInfo, uintptr_t* base);
// The thrown object of an MSVC throw, else 0.
uintptr_t ThrownObject(const EXCEPTION_RECORD* record);
// The type text into the report through `memo`, which tells afterwards whether it all came from
// images.
void ReadTypeNames(ThrowReport* report, ProbeMemo* memo);
// "  _com_error HRESULT ..." or "  what(): ..." for a thrown object of those types, when readable.
void LogThrownObject(const ThrowReport* report);

// Frame walk (cpp_frame_walk.cpp).
void StartWalk(FrameWalk* walk, ThrowReport* report, const CONTEXT* context, ImageRegions* images);
// Walks as far as the origin (the first frame outside the runtime modules) and its caller.
void WalkToOriginAndCaller(FrameWalk* walk, ThrowReport* report, CodeRegions* code);
// The frames past the caller, which only a first sighting writes.
void WalkToTheEnd(FrameWalk* walk, ThrowReport* report);
// A throw that writes nothing, told and counted without the report guard; false, nothing
// counted, whenever the tables and remembered steps do not answer it all.
bool CountedWithoutGuard(ThrowReport* report, const CodeRegions& code);

// Type and origin tables (cpp_origin_tables.cpp), all under the origin-table lock, only tried.
// Whether a throw of a type with this count is looked at beyond its count.
bool IsLookedAt(LONG typeCount);
// The throw type's count after this throw; 0 when the lock was busy. A throw looked at gets its
// type's kept names and, with them, the code regions known in its generation (none otherwise).
LONG CountThrowType(uint64_t key, ThrowReport* report, CodeRegions* code);
// Keeps the type text just read for the type's entry, when it was read from image regions only.
void KeepTypeNames(const ThrowReport* report, const ProbeMemo& memo);
// The type text's share of the origin key.
uint64_t TypesHash(const char* types);
// The key of the report's origin: type names, thrower and caller; never 0.
uint64_t OriginKey(const ThrowReport* report);
// The regions known from earlier throws of this generation; true when they were taken.
bool TakeKnownRegions(LONG generation, KnownRegions* regions);
// Keeps what this throw found out in `generation`, unless it found nothing new.
void KeepKnownRegions(LONG generation, const KnownRegions& regions, bool taken, int dataTaken,
                      int codeTaken);
// A repeat that writes nothing.
bool IsSilentRepeat(LONG originCount);
bool IsWilType(const ThrowReport* report);
// Records the origin; `count` gets its count after this throw. False when the lock was busy.
bool CountOrigin(uint64_t key, bool wilType, OriginOutcome* outcome, LONG* count);
// True when the table-full line is still to be written for this throw.
bool TableFullLineDue();
// Counts a throw whose origin key is known and that writes nothing; false for anything else.
bool CountSilentThrow(uint64_t key, const ThrowReport* report);
