// Two threads ending the process, the second released while the first stands right after its
// claim of the end report. This program is its own game: a copy of it in a fresh game folder,
// started with "gap-child", runs the plug-in's start-up on itself (the log lands next to it) and
// ends the process from two threads; the parent checks the log, the dump and the exit code.
#include <windows.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_internal.h"
#include "e2e.h"
#include "guard/guard.h"
#include "hooks/hooks.h"
#include "main/main.h"

namespace {
const DWORD kErrorExit = 0xE0000001;
const char kChildVerb[] = "gap-child";
const char kDebugRegistersRefused[] = "child: debug registers refused";
const char kReleasedAtClaim[] = "child: second thread released at the claim";
const DWORD kTrapFlag = 0x100;
const DWORD kResumeFlag = 0x10000;
// Long enough for the second thread to reach the hook and either wait there or end the process.
const DWORD kSecondThreadHeadStartMs = 2000;

volatile LONG probeTarget = 0;
volatile LONG probeHits = 0;
volatile LONG probing = 1; // until the probe write was seen
HANDLE releaseSecond = nullptr;
HANDLE secondThread = nullptr;

// The first terminating thread stops at ntdll's NtTerminateProcess (an execution breakpoint), then
// steps one instruction at a time through the plug-in's hook until the end report is claimed. That
// stop stands for a thread preempted right after its claim: with a claim made of two separate
// marks it falls between them. There the second thread is let go and given its head start.
LONG CALLBACK StopAtClaim(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP)
    return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* context = pointers->ContextRecord;
  context->Dr7 = 0;
  if (probing) {
    InterlockedIncrement(&probeHits);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (!EndReportStarted()) {
    context->EFlags |= kTrapFlag | kResumeFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  context->EFlags &= ~kTrapFlag;
  printf("%s\n", kReleasedAtClaim);
  fflush(stdout);
  SetEvent(releaseSecond);
  WaitForSingleObject(secondThread, kSecondThreadHeadStartMs);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Each armed thread first waits for `go`: a thread that has not started yet would take its
// initial context over the debug registers set on it.
DWORD WINAPI WriteProbeTarget(LPVOID go) {
  WaitForSingleObject((HANDLE)go, INFINITE);
  InterlockedExchange(&probeTarget, 1);
  return 0;
}

DWORD WINAPI TerminateAtOnce(LPVOID go) {
  WaitForSingleObject((HANDLE)go, INFINITE);
  TerminateProcess(GetCurrentProcess(), kErrorExit);
  return 0;
}

DWORD WINAPI TerminateWhenReleased(LPVOID) {
  WaitForSingleObject(releaseSecond, INFINITE);
  TerminateProcess(GetCurrentProcess(), kErrorExit);
  return 0;
}

// Arms Dr0 of a suspended thread: `type` 0 stops before executing the address, 1 after a write.
bool ArmBreakpoint(HANDLE thread, void* address, unsigned type) {
  CONTEXT context;
  ZeroMemory(&context, sizeof context);
  context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
  if (!GetThreadContext(thread, &context)) return false;
  context.Dr0 = (DWORD64)(uintptr_t)address;
  context.Dr7 = type == 0 ? 1 : 1 | (1u << 16) | (3u << 18); // local enable; 4-byte write
  return SetThreadContext(thread, &context) != 0;
}

// Starts `routine`, arms it while it waits, then lets it go; null if the breakpoint was refused.
HANDLE StartArmed(LPTHREAD_START_ROUTINE routine, void* address, unsigned type) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, routine, go, 0, nullptr);
  if (!thread) return nullptr;
  Sleep(50); // into its wait
  SuspendThread(thread);
  bool armed = ArmBreakpoint(thread, address, type);
  ResumeThread(thread);
  if (armed) SetEvent(go);
  else {
    TerminateThread(thread, 1);
    CloseHandle(thread);
    thread = nullptr;
  }
  return thread;
}

// Windows arms debug registers through SetThreadContext the same way; a system that refuses
// leaves this test nothing to stand on, so the child says so and the parent skips.
bool DebugRegistersWork() {
  HANDLE probe = StartArmed(WriteProbeTarget, (void*)&probeTarget, 1);
  if (!probe) return false;
  WaitForSingleObject(probe, 5000);
  CloseHandle(probe);
  InterlockedExchange(&probing, 0);
  return probeHits == 1;
}

int RunChild() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path);
  folder.resize(folder.rfind('\\'));
  StartPlugin(GetModuleHandleA(nullptr));
  if (!WaitForLogLine(folder, "gancho MessageBoxA", 20000)) {
    printf("child: hooks not installed\n");
    return 2;
  }
  // Registered after the plug-in's handler, first in line: the traps never reach the plug-in.
  AddVectoredExceptionHandler(1, StopAtClaim);
  if (!DebugRegistersWork()) {
    printf("%s\n", kDebugRegistersRefused);
    return 3;
  }
  releaseSecond = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  secondThread = CreateThread(nullptr, 0, TerminateWhenReleased, nullptr, 0, nullptr);
  void* terminate = (void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtTerminateProcess");
  HANDLE first = StartArmed(TerminateAtOnce, terminate, 0);
  if (!first) {
    printf("%s\n", kDebugRegistersRefused);
    return 3;
  }
  WaitForSingleObject(first, 60000);
  printf("child: the first terminating thread came back\n");
  return 4;
}

TEST(EndHookGap, SecondThreadReleasedRightAfterTheClaimWaitsForTheReportAndTheDump) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "ZK_CrashDump.exe");
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string child = folder + "\\end_hook_gap_child.exe";
  ASSERT_TRUE(CopyFileA(self, child.c_str(), FALSE));
  HostRun run = RunProgram("\"" + child + "\" " + kChildVerb, folder, 60000);
  ASSERT_FALSE(run.timedOut);
  if (run.output.find(kDebugRegistersRefused) != std::string::npos)
    GTEST_SKIP() << "debug registers cannot be armed here: " << run.output;
  ASSERT_NE(run.output.find(kReleasedAtClaim), std::string::npos) << run.output;
  EXPECT_EQ(run.exitCode, kErrorExit) << run.output;
  std::vector<std::string> lines = ReadLogLines(folder);
  EXPECT_EQ(CountLines(lines, "FIM DO PROCESSO:", true), 1);
  int end = FindLine(lines, "FIM DO PROCESSO: NtTerminateProcess codigo 0xE0000001 (-536870911)");
  ASSERT_GE(end, 0);
  // Had the second thread gone on, the process would have ended before the helper finished.
  int started = FindLine(lines, "minidump: ZK_CrashDump.exe iniciado (pid ", end, true);
  ASSERT_GE(started, 0);
  EXPECT_GE(FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)",
                     started, true),
            0);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*.dmp").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << "no dump";
  EXPECT_FALSE(FindNextFileA(search, &found)) << "more than one dump";
  FindClose(search);
}
} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kChildVerb) return RunChild();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
