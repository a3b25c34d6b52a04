// The finished runs a scan keeps, each packed into one block of bytes: a RunSummary with its
// strings and lists takes several kilobytes on the heap in a hundred pieces, its packed form a
// fraction of that in one. Called by the run table when a run finishes, by the router when a line
// reaches a finished run again, and by the outputs, which read the runs one at a time.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "zklog.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
// Records of runs packed, emptied, for the next runs: a run's record is kilobytes, and the
// allocator serves such a block by sorting its free lists, every small block freed since with it.
std::vector<std::unique_ptr<RunSummary>> spareRuns;
const size_t kMaxSpareRuns = 8;
// Packed runs go one after the other into blocks of this size (a larger run gets a block of its
// own); the oldest runs are dropped first, so blocks empty in order, and a few emptied ones serve
// again rather than new memory being touched. The size is that of a large page (x86-64, ARM64).
const size_t kPackBlockBytes = 2 << 20;
std::vector<PackBlock> spareBlocks;
const size_t kMaxSpareBlocks = 4;

// Finished runs reached again by a line stay unpacked until this many are: the router holds
// pointers to runs within a line, so they are packed again only between lines.
const size_t kMaxThawedRuns = 16;

// Every field a run holds, for both directions: a field left out here would be lost when its run
// finishes, so the list follows RunSummary and its parts field by field.
template <class Io>
void Fields(Io& io, Report& report) {
  io.All(report.present, report.time, report.headline, report.code, report.thread, report.ms,
         report.n, report.frames, report.details, report.framesClosed);
}
template <class Io>
void Fields(Io& io, CppOrigin& origin) {
  io.All(origin.types, origin.origin, origin.count, origin.atLeast);
}
template <class Io>
void Fields(Io& io, GameContext& context) {
  io.All(context.present, context.time, context.label, context.hasSample, context.position,
         context.vehicleModel, context.vehicleName, context.line);
}
template <class Io>
void Fields(Io& io, ThreadReport& open) {
  io.All(open.thread, open.target, open.index, open.cppTypes);
}
template <class Io>
void Fields(Io& io, LoadedModule& module) {
  io.All(module.name, module.lowerName, module.stamp);
}
template <class Io>
void Fields(Io& io, RunSummary& run) {
  io.All(run.hasBanner, run.startTime, run.pid, run.version, run.date, run.windows, run.game,
         run.gameVersion, run.fallbackFolder, run.ended, run.endCode, run.endReport, run.unhandled,
         run.failFast, run.gpuRemoval, run.hang, run.messageBox, run.verdict, run.verdictThread,
         run.otherVerdict, run.otherVerdictThread, run.hangRecovered, run.hangsReported,
         run.hangsRecovered, run.lastByCode, run.endFollows, run.endFollowsIndex, run.codePage,
         run.kindCounts, run.cppOrigins, run.cppOriginsDropped, run.hasMemory, run.memoryTime,
         run.memory, run.contextBlock, run.samplerContext, run.screen, run.loading, run.screenTime,
         run.dumpPath, run.dumpWriter, run.dumpDetail, run.dumpProblem, run.helperRunning,
         run.helperRequestCode, run.dumpOfHang, run.systemModules, run.otherModules, run.endGuessed,
         run.endThread, run.hadMemory, run.memoryTimeBefore, run.memoryBefore, run.contextBefore,
         run.systemModulesBefore, run.otherModulesBefore, run.lines, run.lastMs, run.bytes,
         run.omitted, run.threads, run.openReports);
}

// Numbers as 7-bit groups, low first (signed ones zigzagged): most fields are small or zero.
uint64_t ToUnsigned(long long value) { return ((uint64_t)value << 1) ^ (uint64_t)(value >> 63); }
long long ToSigned(uint64_t value) { return (long long)(value >> 1) ^ -(long long)(value & 1); }

// Packer writes a run's fields at `at`, which Measure (the same walk, counting) made room for.
template <bool kCount>
struct PackWalk {
  char* at = nullptr;
  size_t size = 0;
  void Byte(char byte) {
    if constexpr (kCount) ++size;
    else *at++ = byte;
  }
  void Number(uint64_t value) {
    for (; value >= 0x80; value >>= 7) Byte((char)(value | 0x80));
    Byte((char)value);
  }
  template <class T>
  std::enable_if_t<std::is_integral_v<T>> operator()(T& value) {
    if constexpr (std::is_signed_v<T>) Number(ToUnsigned(value));
    else Number((uint64_t)value);
  }
  void operator()(std::string& text) {
    Number(text.size());
    if constexpr (kCount) size += text.size();
    else at = (char*)memcpy(at, text.data(), text.size()) + text.size();
  }
  template <class T, size_t N>
  void operator()(T (&items)[N]) {
    for (T& item : items) (*this)(item);
  }
  template <class T>
  void operator()(std::vector<T>& items) {
    Number(items.size());
    for (T& item : items) (*this)(item);
  }
  template <class T>
  std::enable_if_t<std::is_class_v<T>> operator()(T& record) {
    Fields(*this, record);
  }
  template <class... T>
  void All(T&... fields) {
    ((*this)(fields), ...);
  }
};
typedef PackWalk<true> Measure;
typedef PackWalk<false> Packer;

// Reads back what Packer wrote, into a run whose strings and lists may be reused.
struct Unpacker {
  const char* at;
  uint64_t Number() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t byte = (uint8_t)*at++;
      value |= (uint64_t)(byte & 0x7F) << shift;
      if (byte < 0x80) return value;
    }
  }
  template <class T>
  std::enable_if_t<std::is_integral_v<T>> operator()(T& value) {
    if constexpr (std::is_same_v<T, bool>) value = Number() != 0;
    else if constexpr (std::is_signed_v<T>) value = (T)ToSigned(Number());
    else value = (T)Number();
  }
  void operator()(std::string& text) {
    size_t size = (size_t)Number();
    text.assign(at, size);
    at += size;
  }
  template <class T, size_t N>
  void operator()(T (&items)[N]) {
    for (T& item : items) (*this)(item);
  }
  template <class T>
  void operator()(std::vector<T>& items) {
    items.resize((size_t)Number());
    for (T& item : items) (*this)(item);
  }
  template <class T>
  std::enable_if_t<std::is_class_v<T>> operator()(T& record) {
    Fields(*this, record);
  }
  template <class... T>
  void All(T&... fields) {
    ((*this)(fields), ...);
  }
};

void Unpack(const LogScan& scan, const StoredRun& stored, RunSummary& run) {
  Unpacker reader{scan.packBlocks[stored.block - scan.firstPackBlock].bytes.get() + stored.offset};
  Fields(reader, run);
}

// Where the system can, a block is backed by large pages: the first touch of each 4 KB page is a
// page fault, 15-30 us in a virtual machine, and the packed runs of a long log fill thousands of
// pages (Linux: transparent huge pages, asked for, not required).
char* AllocateBlock(size_t size) {
  void* bytes = nullptr;
#if defined(__linux__)
  if (posix_memalign(&bytes, kPackBlockBytes, size) == 0) madvise(bytes, size, MADV_HUGEPAGE);
  else bytes = nullptr;
#else
  bytes = malloc(size);
#endif
  if (!bytes) throw std::bad_alloc();
  return (char*)bytes;
}

PackBlock NewBlock(size_t size) {
  PackBlock block;
  if (size <= kPackBlockBytes && !spareBlocks.empty()) {
    block = std::move(spareBlocks.back());
    spareBlocks.pop_back();
  } else {
    block.capacity = size < kPackBlockBytes ? kPackBlockBytes : size;
    block.bytes.reset(AllocateBlock(block.capacity));
  }
  block.used = block.runs = 0;
  return block;
}

// Room for `size` bytes of a packed run, at the end of the newest block or in a new one.
char* Reserve(LogScan& scan, StoredRun& stored, size_t size) {
  std::deque<PackBlock>& blocks = scan.packBlocks;
  if (blocks.empty() || blocks.back().capacity - blocks.back().used < size)
    blocks.push_back(NewBlock(size));
  PackBlock& block = blocks.back();
  stored.block = scan.firstPackBlock + blocks.size() - 1;
  stored.offset = block.used;
  block.used += size;
  ++block.runs;
  return block.bytes.get() + stored.offset;
}

// The packed copy of a run is no longer needed: blocks left without runs are freed, oldest first.
void Release(LogScan& scan, const StoredRun& stored) {
  std::deque<PackBlock>& blocks = scan.packBlocks;
  --blocks[stored.block - scan.firstPackBlock].runs;
  while (blocks.size() > 1 && blocks.front().runs == 0) {
    if (blocks.front().capacity == kPackBlockBytes && spareBlocks.size() < kMaxSpareBlocks)
      spareBlocks.push_back(std::move(blocks.front()));
    blocks.pop_front();
    ++scan.firstPackBlock;
  }
}
} // namespace

void PackBlockFree::operator()(char* bytes) const { free(bytes); }

void PackRun(LogScan& scan, StoredRun& stored) {
  if (!stored.live) return;
  scan.latestRunId = SIZE_MAX;
  Measure measure;
  Fields(measure, *stored.live);
  Packer writer;
  writer.at = Reserve(scan, stored, measure.size);
  Fields(writer, *stored.live);
  stored.bytes = stored.live->bytes;
  stored.hasBanner = stored.live->hasBanner;
  stored.pid = stored.live->pid;
  if (spareRuns.size() >= kMaxSpareRuns) return stored.live.reset();
  // Emptied as a new record is, so that its strings start from nothing as a new run's do.
  RunSummary* spare = stored.live.release();
  spare->~RunSummary();
  new (spare) RunSummary();
  spareRuns.emplace_back(spare);
}

std::unique_ptr<RunSummary> EmptyRun() {
  if (spareRuns.empty()) return std::unique_ptr<RunSummary>(new RunSummary());
  std::unique_ptr<RunSummary> run = std::move(spareRuns.back());
  spareRuns.pop_back();
  return run;
}

RunSummary* ThawRun(LogScan& scan, size_t id) {
  StoredRun& stored = scan.runs[id - scan.firstRunId];
  stored.live = EmptyRun();
  Unpack(scan, stored, *stored.live);
  Release(scan, stored);
  scan.thawed.push_back(id);
  return stored.live.get();
}

void PackThawedRuns(LogScan& scan, bool all) {
  if (!all && scan.thawed.size() < kMaxThawedRuns) return;
  for (size_t id : scan.thawed)
    if (HasRun(scan, id)) PackRun(scan, scan.runs[id - scan.firstRunId]);
  scan.thawed.clear();
}

const RunSummary& ReadRun(const LogScan& scan, size_t index, RunSummary& scratch) {
  const StoredRun& stored = scan.runs[index];
  if (stored.live) return *stored.live;
  Unpack(scan, stored, scratch);
  return scratch;
}

void DropStoredRun(LogScan& scan) {
  scan.latestRunId = SIZE_MAX;
  if (!scan.runs.front().live) Release(scan, scan.runs.front());
  scan.runs.pop_front();
  ++scan.firstRunId;
}
