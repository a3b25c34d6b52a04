// The chain of dump attempts: ever smaller minidump types, each under its own deadline, until one
// leaves a non-empty file. HelperDumpCallback enforces the deadline, skips unreadable memory and
// offers the game's heap ranges; it runs inside MiniDumpWriteDump on the helper's main thread.
#include "helper.h"
#include "shared/address_space.h"
#include "shared/dump_contract.h"
#include "shared/dump_file_name.h"
#include "shared/log_text.h"
#include "shared/log_texts.h"

namespace {
enum DumpLevel { kMinimal = 0, kSmall = 1, kMedium = 2 };

const ULONG kLargestRange = 1048576; // a heap range above 1 MiB is not one of ours
const int kMaxRegionsPerRange = 512; // a 1 MiB range spans at most 256 pages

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

// Everything one chain of attempts works with, on RunDumpChain's stack and handed to the callback
// through the writer's callback parameter; the writer calls back on the same thread.
struct ChainState {
  const DumpJob* job;
  // The file the attempts write: the request's path, or the free variant of it that the first
  // successful creation took; every later attempt rewrites that same file.
  wchar_t dumpPath[ZK_DUMP_PATH_SIZE];
  char dumpPathText[ZK_DUMP_PATH_SIZE * 2]; // dumpPath for the log, in the ANSI code page
  bool dumpFileCreated;
  // The attempt under way, set before each call of the writer; the callback writes `cancelled`,
  // `rangeCursor` and `rangesTaken` while it runs.
  ULONGLONG deadline; // GetTickCount64 value after which CancelCallback cancels
  bool cancelled;     // the callback cancelled this attempt for its deadline
  bool rangesOn;      // this attempt offers the heap ranges
  LONG rangeCursor;   // next entry of job->ranges to examine
  LONG rangesTaken;   // ranges the writer was handed in this attempt
};
} // namespace

static bool IsReadableRegion(const MEMORY_BASIC_INFORMATION& region) {
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return region.State == MEM_COMMIT && !(region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) &&
         (region.Protect & readable) != 0;
}

// The whole range must be committed and readable in the game, or the writer would fail on it.
static bool IsRangeReadableInGame(HANDLE game, uint64_t start, ULONG length) {
  uint64_t end = start + length;
  uint64_t address = start;
  for (int i = 0; i < kMaxRegionsPerRange; ++i) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQueryEx(game, (LPCVOID)(uintptr_t)address, &region, sizeof region) !=
            sizeof region ||
        !IsReadableRegion(region))
      return false;
    uint64_t regionEnd = (uint64_t)(uintptr_t)region.BaseAddress + region.RegionSize;
    if (regionEnd >= end) return true;
    address = regionEnd;
  }
  return false;
}

static BOOL OfferNextRange(ChainState* state, MinidumpCallbackOutput* output) {
  if (!state->rangesOn) return FALSE;
  const DumpJob* job = state->job;
  while (state->rangeCursor < job->rangeCount) {
    const HeapRange& range = job->ranges[state->rangeCursor++];
    if (range.length == 0 || range.length > kLargestRange) continue;
    if (range.start < kLowestMappableAddress || range.start > kHighestUserAddress) continue;
    if (!IsRangeReadableInGame(job->game, range.start, range.length)) continue;
    output->MemoryBase = range.start;
    output->MemorySize = range.length;
    ++state->rangesTaken;
    return TRUE;
  }
  return FALSE;
}

static BOOL CALLBACK HelperDumpCallback(PVOID param, const MINIDUMP_CALLBACK_INPUT* input,
                                        MinidumpCallbackOutput* output) {
  ChainState* state = (ChainState*)param;
  if (!state || !input || !output) return TRUE;
  switch (input->CallbackType) {
  case CancelCallback:
    output->CheckCancel = TRUE;
    if (GetTickCount64() > state->deadline) {
      state->cancelled = true;
      output->Cancel = TRUE;
    } else {
      output->Cancel = FALSE;
    }
    return TRUE;
  case ReadMemoryFailureCallback:
    output->Status = S_OK; // skip the unreadable block, keep writing
    return TRUE;
  case MemoryCallback: return OfferNextRange(state, output);
  default: return TRUE;
  }
}

static MINIDUMP_TYPE TypeOfLevel(DumpLevel level) {
  return level == kMedium ? kMediumDumpMask : level == kSmall ? kSmallDumpMask : kMinimalDumpMask;
}

// The first creation takes a name no other game holds; later attempts truncate that file.
static HANDLE CreateDumpFile(ChainState* state) {
  HANDLE file = state->dumpFileCreated ? CreateFileW(state->dumpPath, GENERIC_WRITE, 0, nullptr,
                                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                                       : CreateNewDumpFile(state->dumpPath, ZK_DUMP_PATH_SIZE);
  DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE) state->dumpFileCreated = true;
  ToHelperLogText(state->dumpPath, state->dumpPathText, sizeof state->dumpPathText);
  SetLastError(error);
  return file;
}

static bool DumpAttempt(ChainState* state, const Attempt& attempt) {
  const DumpJob* job = state->job;
  const char* name = attempt.name;
  const char* path = state->dumpPathText;
  HANDLE file = CreateDumpFile(state);
  if (file == INVALID_HANDLE_VALUE) {
    HelperLogLine(ZK_TEXT_ATTEMPT "%s: nao consegui criar %s (erro %lu)", name, path,
                  GetLastError());
    return false;
  }
  state->rangesOn = attempt.level != kMinimal && job->rangeCount > 0;
  state->rangeCursor = 0;
  state->rangesTaken = 0;

  // The pointers are the EXCEPTION_POINTERS pair inside the request, in the game's memory.
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  bool withException = job->exceptionKind != ZK_DUMP_NO_EXCEPTION && !attempt.withoutException;
  if (withException) {
    exception.ThreadId = job->request->exceptionThreadId;
    exception.ExceptionPointers =
        (PEXCEPTION_POINTERS)(uintptr_t)(job->requestAddress +
                                         offsetof(DumpRequest, exceptionRecordAddress));
    exception.ClientPointers = TRUE;
  }
  MINIDUMP_CALLBACK_INFORMATION callback = {};
  callback.CallbackRoutine = (MINIDUMP_CALLBACK_ROUTINE)(void*)HelperDumpCallback;
  callback.CallbackParam = state;

  state->cancelled = false;
  state->deadline = GetTickCount64() + attempt.budgetMs;
  ULONGLONG started = GetTickCount64();
  SetLastError(0);
  BOOL written =
      job->writeDump(job->game, job->request->processId, file, TypeOfLevel(attempt.level),
                     withException ? &exception : nullptr, nullptr, &callback);
  DWORD error = GetLastError();
  ULONGLONG elapsed = GetTickCount64() - started;

  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) size.QuadPart = 0;

  if (written && size.QuadPart > 0) {
    CloseHandle(file);
    // What was offered, and what the writer took of it: Wine's writer never asks for ranges.
    HelperLogLine(ZK_TEXT_ATTEMPT "%s" ZK_TEXT_ATTEMPT_WRITTEN
                                  "%s (%lld KB, %llu ms, %s, %ld "
                                  "faixas de heap pedidas, %ld "
                                  "incluidas pelo gravador)",
                  name, path, size.QuadPart / 1024, elapsed,
                  withException
                      ? AttachedExceptionWords(job->exceptionKind, job->request->terminationCode)
                      : "sem excecao associada",
                  state->rangesOn ? job->rangeCount : 0, state->rangesTaken);
    return true;
  }
  LARGE_INTEGER zero = {};
  SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  CloseHandle(file);
  HelperLogLine(ZK_TEXT_ATTEMPT
                "%s: FALHOU (MiniDumpWriteDump devolveu %d, erro 0x%08lX, %lld bytes gravados "
                "antes de falhar, %llu ms%s)",
                name, written, error, size.QuadPart, elapsed,
                state->cancelled ? ", CANCELADO por passar do prazo" : "");
  return false;
}

const char* AttachedExceptionWords(int exceptionKind, uint32_t terminationCode) {
  if (exceptionKind == ZK_DUMP_NO_EXCEPTION) return "sem excecao associada";
  if (exceptionKind != ZK_DUMP_MARKER) return "com a excecao";
  return terminationCode == ZK_HANG_DUMP_CODE ? "com o marcador do travamento"
                                              : "com o marcador do fim";
}

int RunDumpChain(const DumpJob* job) {
  ChainState state = {};
  state.job = job;
  lstrcpynW(state.dumpPath, job->request->dumpPath, ZK_DUMP_PATH_SIZE);
  bool mediumRequested = job->request->dumpType >= kDumpMedium;
  const Attempt* chain = mediumRequested ? kMediumChain : kSmallChain;
  int length = mediumRequested ? sizeof kMediumChain / sizeof kMediumChain[0]
                               : sizeof kSmallChain / sizeof kSmallChain[0];
  for (int i = 0; i < length; ++i) {
    const Attempt& attempt = chain[i];
    if (attempt.withoutException && job->exceptionKind == ZK_DUMP_NO_EXCEPTION) continue;
    if (DumpAttempt(&state, attempt))
      return i == 0 ? kHelperDumpWritten : kHelperSmallerDumpWritten;
  }
  // Never a file of the same name that another game wrote.
  if (state.dumpFileCreated) DeleteFileW(state.dumpPath);
  HelperLogLine(ZK_TEXT_NO_ATTEMPT_WROTE
                "; o arquivo vazio foi removido e as linhas acima "
                "dizem o motivo de cada uma");
  return kHelperNothingWritten;
}
