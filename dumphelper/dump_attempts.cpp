// The chain of dump attempts: ever smaller minidump types, each under its own deadline, until one
// leaves a non-empty file. HelperDumpCallback enforces the deadline, skips unreadable memory and
// offers the game's heap ranges; it runs inside MiniDumpWriteDump on the helper's main thread.
#include "helper.h"
#include "shared/address_space.h"
#include "shared/dump_contract.h"
#include "shared/dump_file_name.h"
#include "shared/log_texts.h"
#include "shared/log_text.h"

namespace {
enum DumpLevel { kMinimal = 0, kSmall = 1, kMedium = 2 };

const ULONG kLargestRange = 1048576;      // a heap range above 1 MiB is not one of ours
const int kMaxRegionsPerRange = 512;      // a 1 MiB range spans at most 256 pages

struct Attempt {
  const char* name;
  DumpLevel level;
  DWORD budgetMs;
  bool withoutException;
};

const Attempt kMediumChain[] = {{"medio", kMedium, kMediumChainAttemptMs[0], false},
                                {"pequeno", kSmall, kMediumChainAttemptMs[1], false},
                                {"minimo", kMinimal, kMediumChainAttemptMs[2], false},
                                {"minimo sem a excecao", kMinimal, kMediumChainAttemptMs[3], true}};
const Attempt kSmallChain[] = {{"pequeno", kSmall, kSmallChainAttemptMs[0], false},
                               {"minimo", kMinimal, kSmallChainAttemptMs[1], false},
                               {"minimo sem a excecao", kMinimal, kSmallChainAttemptMs[2], true}};
static_assert(sizeof kMediumChain / sizeof kMediumChain[0] ==
                  sizeof kMediumChainAttemptMs / sizeof kMediumChainAttemptMs[0],
              "one deadline per attempt");
static_assert(sizeof kSmallChain / sizeof kSmallChain[0] ==
                  sizeof kSmallChainAttemptMs / sizeof kSmallChainAttemptMs[0],
              "one deadline per attempt");

// State of the attempt under way; written by DumpAttempt before each call of the dump writer,
// and by the callback (cancelled, cursor) while the writer runs. Same thread throughout.
const DumpJob* job = nullptr;    // set once by RunDumpChain
ULONGLONG deadline = 0;          // GetTickCount64 value after which CancelCallback cancels
bool cancelled = false;          // the callback cancelled this attempt for its deadline
bool rangesOn = false;           // this attempt offers the heap ranges
LONG rangeCursor = 0;            // next entry of job->ranges to examine
// The file the attempts write: the request's path, or the free variant of it that the first
// successful creation took; every later attempt rewrites that same file.
wchar_t dumpPath[ZK_DUMP_PATH_SIZE];
bool dumpFileCreated = false;
char dumpPathText[ZK_DUMP_PATH_SIZE * 2]; // dumpPath for the log, in the ANSI code page
} // namespace

static bool IsReadableRegion(const MEMORY_BASIC_INFORMATION& region) {
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return region.State == MEM_COMMIT && !(region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) &&
         (region.Protect & readable) != 0;
}

// The whole range must be committed and readable in the game, or the writer would fail on it.
static bool IsRangeReadableInGame(uint64_t start, ULONG length) {
  uint64_t end = start + length;
  uint64_t address = start;
  for (int i = 0; i < kMaxRegionsPerRange; ++i) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQueryEx(job->game, (LPCVOID)(uintptr_t)address, &region, sizeof region) !=
            sizeof region ||
        !IsReadableRegion(region))
      return false;
    uint64_t regionEnd = (uint64_t)(uintptr_t)region.BaseAddress + region.RegionSize;
    if (regionEnd >= end) return true;
    address = regionEnd;
  }
  return false;
}

static BOOL OfferNextRange(MinidumpCallbackOutput* output) {
  if (!rangesOn) return FALSE;
  while (rangeCursor < job->rangeCount) {
    const HeapRange& range = job->ranges[rangeCursor++];
    if (range.length == 0 || range.length > kLargestRange) continue;
    if (range.start < kLowestMappableAddress || range.start > kHighestUserAddress) continue;
    if (!IsRangeReadableInGame(range.start, range.length)) continue;
    output->MemoryBase = range.start;
    output->MemorySize = range.length;
    return TRUE;
  }
  return FALSE;
}

static BOOL CALLBACK HelperDumpCallback(PVOID, const MINIDUMP_CALLBACK_INPUT* input,
                                        MinidumpCallbackOutput* output) {
  if (!input || !output) return TRUE;
  switch (input->CallbackType) {
  case CancelCallback:
    output->CheckCancel = TRUE;
    if (GetTickCount64() > deadline) {
      cancelled = true;
      output->Cancel = TRUE;
    } else {
      output->Cancel = FALSE;
    }
    return TRUE;
  case ReadMemoryFailureCallback:
    output->Status = S_OK; // skip the unreadable block, keep writing
    return TRUE;
  case MemoryCallback:
    return OfferNextRange(output);
  default:
    return TRUE;
  }
}

static MINIDUMP_TYPE TypeOfLevel(DumpLevel level) {
  return level == kMedium ? kMediumDumpMask : level == kSmall ? kSmallDumpMask : kMinimalDumpMask;
}

// The first creation takes a name no other game holds; later attempts truncate that file.
static HANDLE CreateDumpFile() {
  HANDLE file = dumpFileCreated ? CreateFileW(dumpPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr)
                                : CreateNewDumpFile(dumpPath, ZK_DUMP_PATH_SIZE);
  DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE) dumpFileCreated = true;
  ToLogText(dumpPath, dumpPathText, sizeof dumpPathText);
  SetLastError(error);
  return file;
}

static bool DumpAttempt(DumpLevel level, const char* name, DWORD budgetMs, bool withoutException) {
  const char* path = dumpPathText;
  HANDLE file = CreateDumpFile();
  if (file == INVALID_HANDLE_VALUE) {
    HelperLogLine(ZK_TEXT_ATTEMPT "%s: nao consegui criar %s (erro %lu)", name, path, GetLastError());
    return false;
  }
  rangesOn = level != kMinimal && job->rangeCount > 0;
  rangeCursor = 0;

  // The pointers are the EXCEPTION_POINTERS pair inside the request, in the game's memory.
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  bool withException = job->request->exceptionPresent != 0 && !withoutException;
  if (withException) {
    exception.ThreadId = job->request->exceptionThreadId;
    exception.ExceptionPointers =
        (PEXCEPTION_POINTERS)(uintptr_t)(job->requestAddress +
                                         offsetof(DumpRequest, exceptionRecordAddress));
    exception.ClientPointers = TRUE;
  }
  MINIDUMP_CALLBACK_INFORMATION callback = {};
  callback.CallbackRoutine = (MINIDUMP_CALLBACK_ROUTINE)(void*)HelperDumpCallback;

  cancelled = false;
  deadline = GetTickCount64() + budgetMs;
  ULONGLONG started = GetTickCount64();
  SetLastError(0);
  BOOL written = job->writeDump(job->game, job->request->processId, file, TypeOfLevel(level),
                                withException ? &exception : nullptr, nullptr, &callback);
  DWORD error = GetLastError();
  ULONGLONG elapsed = GetTickCount64() - started;

  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) size.QuadPart = 0;

  if (written && size.QuadPart > 0) {
    CloseHandle(file);
    HelperLogLine(ZK_TEXT_ATTEMPT "%s" ZK_TEXT_ATTEMPT_WRITTEN
                                  "%s (%lld KB, %llu ms, %s, %ld faixas de heap)",
                  name, path, size.QuadPart / 1024, elapsed,
                  withException ? "com a excecao" : "sem excecao associada",
                  rangesOn ? job->rangeCount : 0);
    return true;
  }
  LARGE_INTEGER zero = {};
  SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  CloseHandle(file);
  HelperLogLine(ZK_TEXT_ATTEMPT "%s: FALHOU (MiniDumpWriteDump devolveu %d, erro 0x%08lX, %lld bytes gravados "
                "antes de falhar, %llu ms%s)",
                name, written, error, size.QuadPart, elapsed,
                cancelled ? ", CANCELADO por passar do prazo" : "");
  return false;
}

int RunDumpChain(const DumpJob* dumpJob) {
  job = dumpJob;
  lstrcpynW(dumpPath, job->request->dumpPath, ZK_DUMP_PATH_SIZE);
  dumpFileCreated = false;
  bool mediumRequested = job->request->dumpType >= kDumpMedium;
  const Attempt* chain = mediumRequested ? kMediumChain : kSmallChain;
  int length = mediumRequested ? sizeof kMediumChain / sizeof kMediumChain[0]
                               : sizeof kSmallChain / sizeof kSmallChain[0];
  for (int i = 0; i < length; ++i) {
    const Attempt& attempt = chain[i];
    if (attempt.withoutException && job->request->exceptionPresent == 0) continue;
    if (DumpAttempt(attempt.level, attempt.name, attempt.budgetMs, attempt.withoutException))
      return i == 0 ? kHelperDumpWritten : kHelperSmallerDumpWritten;
  }
  if (dumpFileCreated) DeleteFileW(dumpPath); // never a file of the same name that another game wrote
  HelperLogLine(ZK_TEXT_NO_ATTEMPT_WROTE "; o arquivo vazio foi removido e as linhas acima "
                "dizem o motivo de cada uma");
  return kHelperNothingWritten;
}
