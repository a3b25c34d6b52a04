// The hang report: the stuck thread's stack, the first frames of every other thread, memory, the
// game context and the message box left open. Runs on the hang watch's thread while the stuck game
// may hold any of its locks: no heap and no user32 (under Wine both wait on the process heap's
// lock), frames named as in every report (from the loader's list while another thread holds the
// loader lock), the thread list in pages of its own, each thread suspended only while its context
// is read, and every stack read probed as in every other report.
#include <stddef.h>

#include "core/core.h"
#include "gamecontext/gamecontext.h"
#include "guard/guard.h"
#include "hang/hang_internal.h"
#include "inspect/inspect.h"
#include "shared/log_texts.h"

namespace {
const int kMaxOtherThreads = 64;
const int kOtherThreadFrames = 8;
const ULONG kSystemProcessInformation = 5;
const LONG kStatusInfoLengthMismatch = (LONG)0xC0000004;
const int kListAttempts = 4;
const SIZE_T kFirstListSize = 512 * 1024;
const SIZE_T kListSlack = 64 * 1024; // processes and threads come and go between two queries
const int kBoxTextSize = 1024;
const int kBoxCaptionSize = 256;

// SYSTEM_PROCESS_INFORMATION and the SYSTEM_THREAD_INFORMATION records after it, as the x64
// system lays them out; only the fields read here are named.
struct SystemProcessRecord {
  ULONG nextEntryOffset;
  ULONG numberOfThreads;
  BYTE unused1[0x48];
  ULONG_PTR uniqueProcessId;
  BYTE unused2[0xA8];
};
struct SystemThreadRecord {
  BYTE timesAndStart[0x28];
  ULONG_PTR uniqueProcess; // CLIENT_ID
  ULONG_PTR uniqueThread;
  BYTE unused[0x18];
};
static_assert(sizeof(SystemProcessRecord) == 0x100, "SYSTEM_PROCESS_INFORMATION is 256 bytes");
static_assert(offsetof(SystemProcessRecord, uniqueProcessId) == 0x50, "UniqueProcessId at 0x50");
static_assert(sizeof(SystemThreadRecord) == 0x50, "SYSTEM_THREAD_INFORMATION is 80 bytes");
static_assert(offsetof(SystemThreadRecord, uniqueThread) == 0x30, "ClientId.UniqueThread at 0x30");

typedef LONG(NTAPI* QuerySystemInformationFn)(ULONG type, PVOID buffer, ULONG size, PULONG needed);

// Looked up once by PrepareHangReport, before the first hang.
QuerySystemInformationFn querySystemInformation = nullptr;
// The pages of the last thread list; freed after its report, or at the next report when a fault
// ended the last one inside its guard.
BYTE* listPages = nullptr;

// The last message box of the game while it is open: written by the box's thread before `open`
// counts it, read by the report. A box that opens during a report may show a mixed text; both
// buffers always end in a zero.
struct OpenMessageBox {
  volatile LONG open; // boxes open right now
  char caption[kBoxCaptionSize];
  char text[kBoxTextSize];
} openBox;

// This process's record in the system's process list (listPages), its threads right after it.
struct ThreadList {
  const SystemProcessRecord* own;
};

const SystemProcessRecord* FindOwnRecord(const BYTE* pages, SIZE_T size) {
  ULONG_PTR self = GetCurrentProcessId();
  SIZE_T offset = 0;
  while (offset + sizeof(SystemProcessRecord) <= size) {
    const SystemProcessRecord* record = (const SystemProcessRecord*)(pages + offset);
    SIZE_T end =
        offset + sizeof *record + (SIZE_T)record->numberOfThreads * sizeof(SystemThreadRecord);
    if (record->uniqueProcessId == self) return end <= size ? record : nullptr;
    if (record->nextEntryOffset == 0) return nullptr;
    offset += record->nextEntryOffset;
  }
  return nullptr;
}

void ReleaseThreadList() {
  if (listPages) VirtualFree(listPages, 0, MEM_RELEASE);
  listPages = nullptr;
}

bool TakeThreadList(ThreadList* list) {
  ReleaseThreadList();
  list->own = nullptr;
  if (!querySystemInformation) return false;
  SIZE_T size = kFirstListSize;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    BYTE* pages = (BYTE*)VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!pages) return false;
    listPages = pages;
    ULONG needed = 0;
    LONG status = querySystemInformation(kSystemProcessInformation, pages, (ULONG)size, &needed);
    if (status >= 0) {
      list->own = FindOwnRecord(pages, size);
      return list->own != nullptr;
    }
    ReleaseThreadList();
    if (status != kStatusInfoLengthMismatch) return false;
    size = (needed > size ? needed : size * 2) + kListSlack;
  }
  return false;
}

DWORD ThreadIdAt(const ThreadList& list, ULONG index) {
  const SystemThreadRecord* threads = (const SystemThreadRecord*)(list.own + 1);
  return (DWORD)threads[index].uniqueThread;
}

// The thread stands still only between SuspendThread and ResumeThread, which is no longer than
// the context read: nothing that could wait on a lock of that thread runs in between.
bool ReadThreadContext(DWORD threadId, CONTEXT* context, DWORD* error) {
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, threadId);
  if (!thread) {
    *error = GetLastError();
    return false;
  }
  bool read = false;
  ZeroMemory(context, sizeof *context);
  context->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  if (SuspendThread(thread) == (DWORD)-1) {
    *error = GetLastError();
  } else {
    read = GetThreadContext(thread, context) != FALSE;
    if (!read) *error = GetLastError();
    ResumeThread(thread);
  }
  CloseHandle(thread);
  return read;
}

// Returns whether the context was read; `context` holds it then.
bool WriteWholeStack(DWORD threadId, CONTEXT* context) {
  DWORD error = 0;
  bool read = ReadThreadContext(threadId, context, &error);
  if (read) UnwindStack(context);
  else LogLine(ZK_TEXT_HANG_STACK_UNREADABLE "%lu ilegivel (erro %lu)", threadId, error);
  return read;
}

bool LeftOut(const HangFacts& hang, DWORD threadId) {
  return threadId == hang.stuckThread || threadId == hang.scriptThread ||
         threadId == hang.ownThreads[0] || threadId == hang.ownThreads[1] ||
         threadId == GetCurrentThreadId();
}

void WriteOtherThreads(const HangFacts& hang) {
  ThreadList list;
  if (!TakeThreadList(&list)) {
    ReleaseThreadList();
    LogLine("  outras threads: lista indisponivel");
    return;
  }
  int written = 0;
  int beyond = 0;
  for (ULONG i = 0; i < list.own->numberOfThreads; ++i) {
    DWORD threadId = ThreadIdAt(list, i);
    if (LeftOut(hang, threadId)) continue;
    if (written == kMaxOtherThreads) {
      ++beyond;
      continue;
    }
    if (EndReportStarted()) break;
    alignas(16) CONTEXT context;
    DWORD error = 0;
    if (ReadThreadContext(threadId, &context, &error)) {
      LogLine("  thread %lu:", threadId);
      UnwindStackFrames(&context, kOtherThreadFrames);
    } else {
      LogLine("  thread %lu: contexto ilegivel (erro %lu)", threadId, error);
    }
    ++written;
  }
  ReleaseThreadList();
  if (beyond > 0)
    LogLine("  ... e mais %d threads fora do relatorio (limite de %d)", beyond, kMaxOtherThreads);
}

void WriteOpenMessageBox() {
  if (InterlockedCompareExchange(&openBox.open, 0, 0) <= 0) return;
  LogLine(ZK_TEXT_HANG_MESSAGE_BOX "[%s] %s", openBox.caption, openBox.text);
}
} // namespace

bool PrepareHangReport() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  querySystemInformation =
      ntdll ? (QuerySystemInformationFn)(void*)GetProcAddress(ntdll, "NtQuerySystemInformation")
            : nullptr;
  return querySystemInformation != nullptr;
}

void WriteHangReport(HangFacts& hang) {
  LogLine(ZK_TEXT_HANG "a janela do jogo nao responde ha %lu s (thread %lu)", hang.silentSeconds,
          hang.stuckThread);
  hang.stuckContextRead = WriteWholeStack(hang.stuckThread, &hang.stuckContext);
  if (hang.scriptThread && !EndReportStarted()) {
    // The script host runs its scripts on the game's main thread: a script that stopped running
    // names that thread as stuck as well.
    LogLine(ZK_TEXT_HANG_SCRIPT_THREAD "(script ScriptHookV) parada tambem ha %lu s (thread %lu):",
            hang.scriptSilentSeconds, hang.scriptThread);
    alignas(16) CONTEXT scriptContext;
    WriteWholeStack(hang.scriptThread, &scriptContext);
  }
  if (EndReportStarted()) return;
  WriteOtherThreads(hang);
  if (EndReportStarted()) return;
  LogMemoryStatus();
  LogGameContext("travamento");
  WriteOpenMessageBox();
}

void NoteMessageBoxOpen(const char* caption, const char* text) {
  lstrcpynA(openBox.caption, caption ? caption : "", kBoxCaptionSize);
  lstrcpynA(openBox.text, text ? text : "", kBoxTextSize);
  InterlockedIncrement(&openBox.open);
}

void NoteMessageBoxClosed() { InterlockedDecrement(&openBox.open); }
