// The dump launcher, with this test program as the game: the request it fills (read back byte for
// byte by a fake helper through the address and handle it was given), how it starts the helper,
// the word for each exit code and the result the process-end hook acts on.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <set>

#include <gtest/gtest.h>

#include "core/core.h"
#include "dump/dump.h"
#include "e2e.h"
#include "helper_game.h"
#include "launcher_game.h"

namespace {
// Takes the pid from the fake helper's own record, so it can be called only after that helper has
// run. A match proves that the logged pid is the one of the process that really started.
std::string ExpectedLaunchLine(const std::string& folder) {
  return "minidump: ZK_CrashDump.exe iniciado (pid " + FakeHelperRecord(folder, "pid") +
         "); o resultado sai nas linhas [ZK_CrashDump] abaixo";
}

// Zero-padded to whole seconds: 5 March 2024, 07:08:09 gives ZK_CrashLog_20240305_070809.dmp.
std::string DumpName(const SYSTEMTIME& t) {
  char name[64];
  snprintf(name, sizeof name, "ZK_CrashLog_%04d%02d%02d_%02d%02d%02d.dmp", t.wYear, t.wMonth,
           t.wDay, t.wHour, t.wMinute, t.wSecond);
  return name;
}

// Every dump name the launcher may have taken between `before` and `after`.
std::set<std::string> DumpNamesBetween(const SYSTEMTIME& before, const SYSTEMTIME& after) {
  // The times go through FILETIME only for the arithmetic. Neither conversion applies a time zone,
  // so local time goes in and local time comes out.
  FILETIME from, to;
  SystemTimeToFileTime(&before, &from);
  SystemTimeToFileTime(&after, &to);
  ULARGE_INTEGER at = {{from.dwLowDateTime, from.dwHighDateTime}};
  ULARGE_INTEGER end = {{to.dwLowDateTime, to.dwHighDateTime}};
  std::set<std::string> names;
  // Cuts back to the whole second; 10000000 units of 100 ns make one. From 10:00:00.900 to
  // 10:00:01.100, steps from the uncut start would go to 01.900, past the end, and miss the name
  // of second 01.
  at.QuadPart -= at.QuadPart % 10000000ull;
  for (; at.QuadPart <= end.QuadPart; at.QuadPart += 10000000ull) {
    FILETIME file = {at.LowPart, at.HighPart};
    SYSTEMTIME second;
    FileTimeToSystemTime(&file, &second);
    names.insert(DumpName(second));
  }
  return names;
}

// Makes this program's own import of `function` answer with `replacement`, so that the launcher
// (linked into it) meets a system that refuses the call.
bool RedirectImport(const char* function, void* replacement) {
  // The module handle of the program is its load address, to which every offset in the headers and
  // import tables is added.
  BYTE* image = (BYTE*)GetModuleHandleA(nullptr);
  IMAGE_NT_HEADERS64* headers = (IMAGE_NT_HEADERS64*)(image + ((IMAGE_DOS_HEADER*)image)->e_lfanew);
  IMAGE_DATA_DIRECTORY imports =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // The array of imported modules carries no count; an entry with a zero Name ends it.
  for (IMAGE_IMPORT_DESCRIPTOR* module = (IMAGE_IMPORT_DESCRIPTOR*)(image + imports.VirtualAddress);
       module->Name; ++module) {
    // Two parallel arrays: the loader overwrites FirstThunk with the functions' addresses, while
    // OriginalFirstThunk still leads to their names. The position of a name therefore gives the
    // slot to replace.
    IMAGE_THUNK_DATA64* names = (IMAGE_THUNK_DATA64*)(image + module->OriginalFirstThunk);
    IMAGE_THUNK_DATA64* slots = (IMAGE_THUNK_DATA64*)(image + module->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal has no name entry, so its value must not be followed as an offset.
      if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
      IMAGE_IMPORT_BY_NAME* name = (IMAGE_IMPORT_BY_NAME*)(image + names->u1.AddressOfData);
      if (strcmp((const char*)name->Name, function) != 0) continue;
      DWORD old;
      // The slot may lie in a read-only page, so it is made writable for this one write and then
      // gets its former protection back.
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = (ULONGLONG)(uintptr_t)replacement;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      // Nothing restores the old address, so the replacement lasts until the process ends. A test
      // that needs the real function, such as those on the inherited handle, must run in a process
      // where this has not happened.
      return true;
    }
  }
  return false;
}

// Must keep the signature and calling convention of InitializeProcThreadAttributeList, whose
// callers jump here through the import slot. Callers normally ask for the size first, a call that
// fails by design with ERROR_INSUFFICIENT_BUFFER; the zero size and the different error make that
// first step a refusal too.
BOOL WINAPI RefuseAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T size) {
  if (size) *size = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// As the unhandled filter saves the exception that ends the game.
void SaveException(DWORD code, DWORD threadId) {
  // Only the thread and the code are filled in, not the context. `saved` is set last, after the
  // fields it announces.
  SavedException.threadId = threadId;
  SavedException.record.ExceptionCode = code;
  SavedException.ending = 1;
  SavedException.saved = 1;
}
} // namespace

TEST(DumpLauncher, MissingHelperIsReportedAndLeftToTheInProcessDump) {
  std::string folder = PrepareLauncherGame(kNoHelper, nullptr);
  // A global that the launcher copies into the request, so it must be set before the launch. The
  // real helper's lines below name 2 as "medio" and 1 as "pequeno".
  DumpType = 2;
  // False tells the caller that the dump is still to be written from inside the game.
  EXPECT_FALSE(LaunchDumpHelper(0xC0000005));
  EXPECT_FALSE(DumpHelperStarted());
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "minidump: ZK_CrashDump.exe nao esta na pasta do jogo");
}

TEST(DumpLauncher, HelperThatCannotStartIsReportedWithTheSystemError) {
  std::string folder = PrepareLauncherGame(kUnstartableHelper, nullptr);
  DumpType = 2;
  EXPECT_FALSE(LaunchDumpHelper(0xC0000005));
  EXPECT_FALSE(DumpHelperStarted());
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a test for the prefix; the error
  // number after it depends on the system.
  EXPECT_EQ(lines[0].rfind("minidump: nao consegui iniciar o ZK_CrashDump.exe (erro ", 0), 0u)
      << lines[0];
  // An error of 0 would mean that the system's error was lost before the line was written.
  EXPECT_EQ(lines[0].find("(erro 0)"), std::string::npos) << lines[0];
}

// `result` is what LaunchDumpHelper must return for the exit code. In the table only code 4, where
// the helper could not open the game, gives false; even code 2, with no dump written, gives true.
struct ExitCodeCase {
  unsigned long code;
  const char* word;
  bool result;
};

// googletest finds this by the argument's type and prints the code instead of the raw bytes of the
// struct.
void PrintTo(const ExitCodeCase& c, std::ostream* out) { *out << c.code; }

class DumpLauncherExitCode : public testing::TestWithParam<ExitCodeCase> {};

TEST_P(DumpLauncherExitCode, IsLoggedInWordsAndDecidesTheFallback) {
  char script[32];
  // The exit code in decimal is the whole script of the fake helper.
  snprintf(script, sizeof script, "%lu", GetParam().code);
  std::string folder = PrepareLauncherGame(kFakeHelper, script);
  DumpType = 2;
  EXPECT_EQ(LaunchDumpHelper(0xC0000005), GetParam().result);
  // True for every code, also for 4 where the launch returns false: having started and having
  // settled the dump are separate answers.
  EXPECT_TRUE(DumpHelperStarted());
  std::vector<std::string> lines = ReadLogLines(folder);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ExpectedLaunchLine(folder));
  char expected[160];
  snprintf(expected, sizeof expected, "minidump: ZK_CrashDump.exe terminou com codigo %lu (%s)",
           GetParam().code, GetParam().word);
  EXPECT_EQ(lines[1], expected);
}

// 5 and 0xFFFFFFFF share the word of code 3. The last one also checks that the code is logged
// unsigned, as 4294967295.
INSTANTIATE_TEST_SUITE_P(Codes, DumpLauncherExitCode,
                         testing::Values(ExitCodeCase{0, "dump gravado", true},
                                         ExitCodeCase{1, "dump gravado em tipo menor que o pedido",
                                                      true},
                                         ExitCodeCase{2, "nenhum dump gravado", true},
                                         ExitCodeCase{3, "falha do auxiliar", true},
                                         ExitCodeCase{4, "nao conseguiu abrir o jogo", false},
                                         ExitCodeCase{5, "falha do auxiliar", true},
                                         ExitCodeCase{0xFFFFFFFFul, "falha do auxiliar", true}));

// The request as the helper reads it out of the game, for a saved exception and a termination.
struct RequestCase {
  const char* name;
  bool saved;
  DWORD savedCode;
  DWORD terminationCode;
  LONG dumpType;
  int ranges; // distinct heap addresses recorded before the launch
  // 1 only where an exception was saved and its code equals the termination code.
  int32_t expectedPresent;
  int32_t expectedCount;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class DumpLauncherRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(DumpLauncherRequest, IsReadByTheHelperByteForByte) {
  const RequestCase& c = GetParam();
  std::string folder = PrepareLauncherGame(kFakeHelper, "0");
  DumpType = c.dumpType;
  if (c.saved) SaveException(c.savedCode, 4321);
  // Static because of its size and so that the recorded addresses outlive the call. The rows lie
  // 256 bytes apart, so each gives a distinct address, and the 200 spare ones cover the 100 that
  // FullRangeList records beyond the capacity.
  static char heap[ZK_HEAP_RANGE_CAPACITY + 200][256];
  for (int i = 0; i < c.ranges; ++i) AddHeapRange((uintptr_t)heap[i]);

  SYSTEMTIME before, after;
  // The dump's name is taken somewhere inside the launch, which also waits for the helper, so the
  // clock is read on both sides and any second between them is accepted.
  GetLocalTime(&before);
  EXPECT_TRUE(LaunchDumpHelper(c.terminationCode));
  GetLocalTime(&after);

  std::string bytes = ReadFileBytes(folder + "\\fake_helper_request.bin");
  // Checked before the copy below, which reads a whole DumpRequest out of these bytes.
  ASSERT_EQ(bytes.size(), 576u);
  // The explicit length keeps the zero bytes; without it the expected text would end after its
  // fifth character.
  EXPECT_EQ(bytes.substr(0, 8), std::string("ZKCD\x10\x00\x00\x00", 8));
  DumpRequest read;
  memcpy(&read, bytes.data(), sizeof read);
  EXPECT_EQ(read.processId, GetCurrentProcessId());
  // The thread id is passed on even when the exception is not marked present:
  // SavedAccessViolationOtherStatus expects 4321 here with exceptionPresent 0.
  EXPECT_EQ(read.exceptionThreadId, c.saved ? 4321u : 0u);
  EXPECT_EQ(read.terminationCode, c.terminationCode);
  EXPECT_EQ(read.dumpType, c.dumpType);
  EXPECT_EQ(read.exceptionPresent, c.expectedPresent);
  EXPECT_EQ(read.heapRangeCount, c.expectedCount);
  // The request carries the address of the list, not its entries, so the list has to be read from
  // the game's memory.
  EXPECT_EQ(read.heapRangeListAddress, (uint64_t)(uintptr_t)&HeapRangeList[0]);
  // Both addresses always, so that the pair at offset 40 is valid EXCEPTION_POINTERS in the game.
  EXPECT_EQ(read.exceptionRecordAddress, (uint64_t)(uintptr_t)&SavedException.record);
  EXPECT_EQ(read.contextAddress, (uint64_t)(uintptr_t)&SavedException.context);

  std::string path = Utf8(std::wstring(read.dumpPath, wcsnlen(read.dumpPath, ZK_DUMP_PATH_SIZE)));
  std::string prefix = WindowsPath(folder) + "\\";
  ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
  EXPECT_EQ(DumpNamesBetween(before, after).count(path.substr(prefix.size())), 1u) << path;
  // The field after the terminator must be zero as well, so no leftover characters travel with the
  // request.
  for (size_t i = wcslen(read.dumpPath); i < ZK_DUMP_PATH_SIZE; ++i)
    ASSERT_EQ(read.dumpPath[i], 0) << "character " << i << " of the path field";
}

// In the second case 0xC0000005 was saved but the game ends with 1, so the exception does not
// count as the cause. In the last one 100 addresses more than fit are recorded, and the count
// stops at the capacity.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpLauncherRequest,
    testing::Values(RequestCase{"SavedAccessViolationEndsTheGame", true, 0xC0000005, 0xC0000005, 2,
                                3, 1, 3},
                    RequestCase{"SavedAccessViolationOtherStatus", true, 0xC0000005, 1, 2, 0, 0, 0},
                    RequestCase{"NothingSaved", false, 0, 0xC0000005, 1, 0, 0, 0},
                    RequestCase{"FullRangeList", true, 0xC0000409, 0xC0000409, 1,
                                ZK_HEAP_RANGE_CAPACITY + 100, 1, ZK_HEAP_RANGE_CAPACITY}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST(DumpLauncher, HelperGetsExactlyTheInheritedGameHandle) {
  std::string folder = PrepareLauncherGame(kFakeHelper, "0");
  DumpType = 2;
  EXPECT_TRUE(LaunchDumpHelper(0xC0000005));
  EXPECT_EQ(FakeHelperRecord(folder, "handle"), "game");
  EXPECT_EQ(FakeHelperRecord(folder, "folder"), WindowsPath(folder));
  std::string args = FakeHelperRecord(folder, "args");
  char pid[16];
  // The blank after the pid belongs to the match: without it, pid 12 would also match an argument
  // that starts with 123.
  snprintf(pid, sizeof pid, "%lu ", GetCurrentProcessId());
  std::string start = "\"" + WindowsPath(folder) + "\\ZK_CrashDump.exe\" " + pid;
  ASSERT_EQ(args.rfind(start, 0), 0u) << args;
  // Address and handle in upper-case hexadecimal without prefix.
  std::string numbers = args.substr(start.size());
  unsigned long long address = 0, handle = 0;
  char rest = 0;
  // The extra %c catches anything after the second number: the result is 2 when the text ends
  // there and 3 when a character follows.
  EXPECT_EQ(sscanf(numbers.c_str(), "%llX %llX%c", &address, &handle, &rest), 2) << numbers;
  EXPECT_NE(handle, 0ull);
  // sscanf also accepts lower-case digits and a 0x prefix, so the exact form needs its own check.
  EXPECT_EQ(numbers.find_first_of("abcdefx"), std::string::npos) << numbers;
  // The plug-in's own copy of the duplicate is closed once the helper has started.
  DWORD flags = 0;
  // An inherited handle has the same value in both processes, so the number given to the helper
  // can be looked up here; the call fails when no open handle has it.
  EXPECT_FALSE(GetHandleInformation((HANDLE)(uintptr_t)handle, &flags));
}

TEST(DumpLauncher, PlainStartWhenTheAttributeListCannotBeUsed) {
  // Has to be in place before the launch, and the test proves nothing if the import was not found.
  ASSERT_TRUE(RedirectImport("InitializeProcThreadAttributeList", (void*)RefuseAttributeList));
  std::string folder = PrepareLauncherGame(kFakeHelper, "0");
  DumpType = 2;
  EXPECT_TRUE(LaunchDumpHelper(0xC0000005));
  EXPECT_TRUE(DumpHelperStarted());
  EXPECT_EQ(FakeHelperRecord(folder, "handle"), "none");
  std::string args = FakeHelperRecord(folder, "args");
  ASSERT_GE(args.size(), 2u);
  // Without the attribute list no handle is passed on, and the last argument says so with 0.
  EXPECT_EQ(args.substr(args.size() - 2), " 0") << args;
  EXPECT_EQ(FindLine(ReadLogLines(folder), ExpectedLaunchLine(folder)), 0);
}

// With the real helper (and the scripted dbghelp): the helper's lines come between the launch
// line and the result line, and it reaches the game through the inherited handle.
TEST(DumpLauncher, RealHelperWritesTheDumpThroughTheInheritedHandle) {
  std::string folder = PrepareLauncherGame(kRealHelper, "write 8192");
  DumpType = 2;
  // A thread that is really alive, unlike the 4321 above: for a thread that has ended, the real
  // helper attaches no exception and its line would read differently.
  SaveException(0xC0000005, GetCurrentThreadId());
  SYSTEMTIME before, after;
  GetLocalTime(&before);
  EXPECT_TRUE(LaunchDumpHelper(0xC0000005));
  GetLocalTime(&after);
  EXPECT_TRUE(DumpHelperStarted());

  std::vector<std::string> lines = ReadLogLines(folder);
  // Fixes the whole log, so an additional line fails the test as well, and protects the indexing
  // below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("minidump: ZK_CrashDump.exe iniciado (pid ", 0), 0u) << lines[0];
  char request[200];
  snprintf(request, sizeof request,
           "pedido lido: pid %lu, codigo 0xC0000005, tipo medio, com a excecao, 0 faixas de heap; "
           "acesso ao jogo por handle herdado",
           GetCurrentProcessId());
  EXPECT_EQ(lines[1], request);
  EXPECT_EQ(lines[2].rfind("dump medio: GRAVADO ", 0), 0u) << lines[2];
  // The scripted dbghelp has no symbol engine: after the dump, one line says so.
  EXPECT_EQ(lines[3], "pilha com simbolos: o dbghelp.dll nao tem o leitor de simbolos");
  EXPECT_EQ(lines[4], "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)");
  // The helper's lines carry its own tag in the shared file.
  std::string raw = ReadFileBytes(folder + "\\ZK_CrashLog.log");
  EXPECT_NE(raw.find(" [ZK_CrashDump] pedido lido: "), std::string::npos);

  // The name depends on the second in which the launch took it, so every candidate is tried.
  // Exactly one may have the 8192 bytes that the script asked for.
  int written = 0;
  for (const std::string& name : DumpNamesBetween(before, after))
    if (FileSize(folder + "\\" + name) == 8192) ++written;
  EXPECT_EQ(written, 1);
}

TEST(DumpLauncher, RealHelperOpensTheGameItselfAfterAPlainStart) {
  ASSERT_TRUE(RedirectImport("InitializeProcThreadAttributeList", (void*)RefuseAttributeList));
  std::string folder = PrepareLauncherGame(kRealHelper, "write 8192");
  DumpType = 1;
  // No exception is saved and the game ends with 1, hence "sem excecao associada" in the request
  // line.
  EXPECT_TRUE(LaunchDumpHelper(1));
  std::vector<std::string> lines = ReadLogLines(folder);
  char request[200];
  snprintf(request, sizeof request,
           "pedido lido: pid %lu, codigo 0x00000001, tipo pequeno, sem excecao associada, 0 "
           "faixas de heap; acesso ao jogo por OpenProcess",
           GetCurrentProcessId());
  EXPECT_EQ(FindLine(lines, request), 1);
  // One place earlier than in the test above, where the line about the symbol reader comes between
  // the dump and the result.
  EXPECT_EQ(FindLine(lines, "minidump: ZK_CrashDump.exe terminou com codigo 0 (dump gravado)"), 3);
}
