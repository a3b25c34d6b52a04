// Load and dump scenarios of the reliability suite and the benchmarks.
//   storm THREADS MS   THREADS threads raise a random mix for MS milliseconds: each serious
//                      code, MSVC C++ throws through zk_cppfixture.dll, other codes and the
//                      codes the plug-in ignores. A handler of the host resumes each one, as a
//                      game's own handlers would. Prints how many of each kind were raised.
//   hold MB            allocates MB megabytes of heap in 64 KB blocks and writes every page, as
//                      a game's heap holds its data.
//   selfdump TYPE PATH writes a minidump of this process of MINIDUMP_TYPE TYPE to PATH with the
//                      system's dbghelp, as the plug-in's in-process fallback does, and prints
//                      "host: selfdump <ok> <milliseconds> <bytes>".
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "../cppfixture/cpp_fixture.h"
#include "scenario.h"

namespace {
enum StormKind {
  kAccess,
  kIllegal,
  kStack,
  kBreak,
  kOverrun,
  kCpp,
  kHeap,
  kOther,
  kIgnored,
  kKinds
};
const char* const kKindNames[kKinds] = {"acesso", "ilegal", "pilha", "breakpoint", "overrun",
                                        "cpp",    "heap",   "outro", "ignorado"};
const DWORD kSeriousCodes[] = {0xC0000005, 0xC000001D, 0xC00000FD, 0x80000003, 0xC0000409};
const DWORD kOtherCodes[] = {0xE0001234, 0xC0000094, 0x40000015, 0xE0DEAD01};

LONG raised[kKinds]; // per kind, by every storm thread
DWORD stormEnd = 0;  // GetTickCount at which the threads stop
FixtureThrowFn fixtureThrow = nullptr;
void* fixtureObject = nullptr;       // a std::exception-like object for the throws
__thread bool raisingOurOwn = false; // set around each RaiseException of a storm thread

// Resumes exactly the exceptions a storm thread raised itself; the rest go on as usual.
LONG WINAPI ResumeStormException(EXCEPTION_POINTERS*) {
  return raisingOurOwn ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

void Raise(DWORD code, DWORD count, const ULONG_PTR* arguments) {
  raisingOurOwn = true;
  RaiseException(code, 0, count, arguments);
  raisingOurOwn = false;
}

void RaiseOne(unsigned& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  int kind = (int)(state % kKinds);
  if (kind == kCpp && !fixtureThrow) kind = kOther;
  switch (kind) {
  case kAccess: {
    const ULONG_PTR write[2] = {1, 0x10};
    Raise(kSeriousCodes[0], 2, write);
    break;
  }
  case kIllegal:
  case kStack:
  case kBreak:
  case kOverrun: Raise(kSeriousCodes[kind], 0, nullptr); break;
  case kHeap: Raise(0xC0000374, 0, nullptr); break;
  case kCpp: {
    // Numbered types from a few sites: first sightings, repeats and the type sampling all occur.
    int type = kFixtureFirstNumbered + (int)((state >> 8) % 8);
    raisingOurOwn = true;
    fixtureThrow(type, fixtureObject, (int)((state >> 16) % 8), 4, 0);
    raisingOurOwn = false;
    break;
  }
  case kOther: Raise(kOtherCodes[(state >> 8) % 4], 0, nullptr); break;
  default: {
    if (state & 0x100) {
      OutputDebugStringA("storm");
    } else {
      const ULONG_PTR name[4] = {0x1000, (ULONG_PTR) "storm", (ULONG_PTR)-1, 0};
      Raise(0x406D1388, 4, name);
    }
  }
  }
  InterlockedIncrement(&raised[kind]);
}

DWORD WINAPI StormThread(LPVOID parameter) {
  unsigned state = 0x9E3779B9u * (unsigned)(uintptr_t)parameter + 1;
  while ((LONG)(GetTickCount() - stormEnd) < 0)
    for (int i = 0; i < 64; ++i) RaiseOne(state);
  return 0;
}

int Storm(int argc, char** argv) {
  if (argc < 2) return -1;
  int threads = atoi(argv[0]);
  if (threads < 1) threads = 1;
  if (threads > 64) threads = 64;
  HMODULE fixture = LoadLibraryA(ZK_FIXTURE_DLL);
  if (fixture) {
    fixtureThrow = (FixtureThrowFn)(void*)GetProcAddress(fixture, "FixtureThrow");
    FixtureStdExceptionFn make =
        (FixtureStdExceptionFn)(void*)GetProcAddress(fixture, "FixtureStdException");
    fixtureObject = make ? make("tempestade") : nullptr;
  }
  printf("host: storm with%s C++ throws\n", fixtureThrow ? "" : "out");
  AddVectoredExceptionHandler(0, ResumeStormException);
  stormEnd = GetTickCount() + strtoul(argv[1], nullptr, 10);
  HANDLE handles[64];
  for (int t = 0; t < threads; ++t)
    handles[t] = CreateThread(nullptr, 0, StormThread, (LPVOID)(uintptr_t)(t + 1), 0, nullptr);
  WaitForMultipleObjects(threads, handles, TRUE, INFINITE);
  for (int t = 0; t < threads; ++t) CloseHandle(handles[t]);
  // One write, so that other threads' output (the script host's) cannot split the line.
  char line[512];
  int length = snprintf(line, sizeof line, "host: storm raised");
  for (int k = 0; k < kKinds && length > 0 && length < (int)sizeof line; ++k)
    length += snprintf(line + length, sizeof line - length, " %s=%ld", kKindNames[k], raised[k]);
  if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
  line[length++] = '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)length, &written, nullptr);
  return 2;
}
int Hold(int argc, char** argv) {
  if (argc < 1) return -1;
  long megabytes = strtol(argv[0], nullptr, 10);
  long long total = 0;
  for (long i = 0; i < megabytes * 16; ++i) {
    char* block = (char*)HeapAlloc(GetProcessHeap(), 0, 65536 - 64);
    if (!block) break;
    for (int page = 0; page < 65536 - 64; page += 4096) block[page] = (char)i;
    total += 65536 - 64;
  }
  printf("host: holding %lld bytes of heap\n", total);
  return 1;
}

typedef BOOL(WINAPI* WriteDumpFn)(HANDLE, DWORD, HANDLE, DWORD, void*, void*, void*);

int SelfDump(int argc, char** argv) {
  if (argc < 2) return -1;
  HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
  WriteDumpFn writeDump =
      dbghelp ? (WriteDumpFn)(void*)GetProcAddress(dbghelp, "MiniDumpWriteDump") : nullptr;
  HANDLE file = CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!writeDump || file == INVALID_HANDLE_VALUE) {
    printf("host: selfdump 0 0 0\n");
    return 2;
  }
  DWORD started = GetTickCount();
  BOOL written = writeDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                           strtoul(argv[0], nullptr, 0), nullptr, nullptr, nullptr);
  DWORD elapsed = GetTickCount() - started;
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  CloseHandle(file);
  printf("host: selfdump %d %lu %lld\n", written ? 1 : 0, elapsed, (long long)size.QuadPart);
  return 2;
}
} // namespace

ZK_SCENARIO("storm", Storm);
ZK_SCENARIO("hold", Hold);
ZK_SCENARIO("selfdump", SelfDump);
