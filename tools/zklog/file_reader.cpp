// Reads a log file for the line splitter: a thread of its own reads the next chunks, and finds
// where their lines stop, while the scan works through the current one (the two halves take
// about a fifth and four fifths of the time). Called by main for each file named.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zklog.h"

namespace {
const size_t kReadChunk = 1 << 20;
const size_t kChunksAhead = 3; // read and split, waiting for the scan; 1 MB each

struct Chunk {
  std::vector<char> bytes;
  size_t size = 0;
  std::vector<LineStop> stops;
};

// What the two threads share: the ring of chunks, and how far each side has got.
struct ReadAhead {
  FILE* file = nullptr;
  Chunk chunks[kChunksAhead];
  std::mutex lock;
  std::condition_variable changed;
  size_t read = 0, scanned = 0; // chunks so far; chunk n is chunks[n % kChunksAhead]
  bool ended = false;           // no chunk will follow `read`
  bool failed = false;          // the file could not be read to its end
  unsigned long long total = 0; // bytes read
};

void ReadChunks(ReadAhead& ahead) {
  bool afterNul = false;
  for (size_t n = 0;; ++n) {
    {
      std::unique_lock<std::mutex> hold(ahead.lock);
      ahead.changed.wait(hold, [&] { return n - ahead.scanned < kChunksAhead; });
    }
    Chunk& chunk = ahead.chunks[n % kChunksAhead];
    chunk.size = fread(chunk.bytes.data(), 1, chunk.bytes.size(), ahead.file);
    if (chunk.size > 0) {
      FindLineStops(chunk.bytes.data(), chunk.size, afterNul, chunk.stops);
      afterNul = chunk.bytes[chunk.size - 1] == '\0';
    }
    std::lock_guard<std::mutex> hold(ahead.lock);
    if (chunk.size == 0) {
      ahead.failed = ferror(ahead.file) != 0;
      ahead.ended = true;
    } else {
      ahead.total += chunk.size;
      ahead.read = n + 1;
    }
    ahead.changed.notify_all();
    if (ahead.ended) return;
  }
}

void ScanChunks(ReadAhead& ahead, LogScan& scan) {
  for (size_t n = 0;; ++n) {
    {
      std::unique_lock<std::mutex> hold(ahead.lock);
      ahead.changed.wait(hold, [&] { return ahead.read > n || ahead.ended; });
      if (ahead.read <= n) return;
    }
    const Chunk& chunk = ahead.chunks[n % kChunksAhead];
    FeedBytes(scan, chunk.bytes.data(), chunk.size, &chunk.stops);
    std::lock_guard<std::mutex> hold(ahead.lock);
    ahead.scanned = n + 1;
    ahead.changed.notify_all();
  }
}

// Where no thread can be started, the same reading in one.
void ReadAndScan(ReadAhead& ahead, LogScan& scan) {
  Chunk& chunk = ahead.chunks[0];
  while ((chunk.size = fread(chunk.bytes.data(), 1, chunk.bytes.size(), ahead.file)) > 0) {
    FeedBytes(scan, chunk.bytes.data(), chunk.size);
    ahead.total += chunk.size;
  }
  ahead.failed = ferror(ahead.file) != 0;
}
} // namespace

void ScanFile(const char* path, LogScan& scan) {
  bool standardInput = strcmp(path, "-") == 0;
  FILE* file = standardInput ? stdin : fopen(path, "rb");
  if (!file) {
    scan.problems.readError = std::string("nao consegui abrir (") + strerror(errno) + ")";
    return;
  }
  ReadAhead ahead;
  ahead.file = file;
  for (Chunk& chunk : ahead.chunks) {
    chunk.bytes.resize(kReadChunk);
    chunk.stops.reserve(kMaxLineStops);
  }
  std::thread reader;
  try {
    reader = std::thread(ReadChunks, std::ref(ahead));
  } catch (const std::system_error&) {
  }
  if (reader.joinable()) {
    ScanChunks(ahead, scan);
    reader.join();
  } else {
    ReadAndScan(ahead, scan);
  }
  if (ahead.failed)
    scan.problems.readError = "erro de leitura depois de " + std::to_string(ahead.total) + " bytes";
  if (!standardInput) fclose(file);
  EndScan(scan);
}
