// The in-process dump: what it hands the dump writer, the result line, and the file it leaves.
// The plug-in's folder is a fresh one holding a do-nothing DLL that stands for the plug-in.
#include <windows.h>
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_internal.h"
#include "dump/dump.h"
#include "dump/inprocess_dump.h"
#include "e2e.h"

namespace {
// The plug-in folder as the plug-in itself sees it (backslashes, trailing one included).
std::string pluginFolder;

const std::string& GameFolder() {
  static std::string folder;
  if (folder.empty()) {
    folder = MakeGameFolder();
    CopyBuildFile(folder, "zk_empty.dll");
    PluginModule = LoadLibraryA((folder + "\\zk_empty.dll").c_str());
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(PluginModule, path, MAX_PATH);
    while (length > 0 && path[length - 1] != '\\') --length;
    pluginFolder.assign(path, length);
    InitLogLock();
    OpenLog(Wide(folder + "\\ZK_CrashLog.log").c_str());
  }
  return folder;
}

std::vector<std::string> LinesSince(size_t start) {
  std::vector<std::string> lines = ReadLogLines(GameFolder());
  return std::vector<std::string>(lines.begin() + (start < lines.size() ? start : lines.size()),
                                  lines.end());
}

// What the stand-in writer was handed, and what it does.
struct WriterCall {
  int calls = 0;
  HANDLE process = nullptr;
  DWORD processId = 0;
  MINIDUMP_TYPE type = MiniDumpNormal;
  bool exceptionGiven = false;
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  EXCEPTION_POINTERS pointers = {};
  bool userStreamsGiven = false;
  PVOID callbackParam = (PVOID)1;
  BOOL memoryAnswer = FALSE; // the callback's answer to the first MemoryCallback
  ULONG64 memoryBase = 0;
};
WriterCall seen;
DWORD bytesToWrite = 0;
BOOL writerAnswer = TRUE;

BOOL WINAPI StandInWriter(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                          PMINIDUMP_EXCEPTION_INFORMATION exception,
                          PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                          PMINIDUMP_CALLBACK_INFORMATION callback) {
  ++seen.calls;
  seen.process = process;
  seen.processId = processId;
  seen.type = type;
  seen.exceptionGiven = exception != nullptr;
  if (exception) {
    seen.exception = *exception;
    seen.pointers = *exception->ExceptionPointers;
  }
  seen.userStreamsGiven = userStreams != nullptr;
  if (callback) {
    seen.callbackParam = callback->CallbackParam;
    MINIDUMP_CALLBACK_INPUT input = {};
    input.CallbackType = MemoryCallback;
    MinidumpCallbackOutput output = {};
    seen.memoryAnswer = ((MinidumpCallbackRoutine)(void*)callback->CallbackRoutine)(
        callback->CallbackParam, &input, &output);
    seen.memoryBase = output.MemoryBase;
  }
  std::vector<char> zeros(bytesToWrite);
  DWORD written = 0;
  WriteFile(file, zeros.data(), bytesToWrite, &written, nullptr);
  return writerAnswer;
}

// The one result line since `before`, split into its path and what follows the path.
struct ResultLine {
  std::string verdict, path, rest;
};

ResultLine OnlyResultLine(size_t before) {
  std::vector<std::string> lines = LinesSince(before);
  EXPECT_EQ(lines.size(), 1u);
  ResultLine result;
  if (lines.empty()) return result;
  const std::string& line = lines[0];
  size_t colon = line.find(": ");
  size_t open = line.find(" (", colon);
  if (colon == std::string::npos || open == std::string::npos) {
    ADD_FAILURE() << line;
    return result;
  }
  result.verdict = line.substr(0, colon);
  result.path = line.substr(colon + 2, open - colon - 2);
  result.rest = line.substr(open);
  return result;
}

// "ZK_CrashLog_AAAAMMDD_HHMMSS.dmp", or with "_2".."_99" before ".dmp" when `variants`.
bool IsDumpName(const std::string& name, bool variants = true) {
  const std::string shape = "ZK_CrashLog_########_######";
  if (name.size() < shape.size() + 4 || name.compare(name.size() - 4, 4, ".dmp") != 0) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '#' ? !isdigit((unsigned char)name[i]) : name[i] != shape[i]) return false;
  std::string variant = name.substr(shape.size(), name.size() - 4 - shape.size());
  if (variant.empty()) return true;
  int number = atoi(variant.c_str() + 1);
  return variants && variant == "_" + std::to_string(number) && number >= 2 && number <= 99;
}

LONGLONG FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return ((LONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// "N faixas de heap pedidas, M incluidas pelo gravador": the list's count now (cases in one
// process share the list), and what the stand-in writer took when it asked once.
std::string Ranges() {
  return std::to_string(HeapRangeCount()) + " faixas de heap pedidas, " +
         (seen.memoryAnswer ? "1" : "0") + " incluidas pelo gravador";
}

// As the unhandled filter saves the exception that ends the game.
void SaveAccessViolation(DWORD threadId) {
  SavedException.record = {};
  SavedException.record.ExceptionCode = 0xC0000005;
  SavedException.threadId = threadId;
  SavedException.ending = 1;
  SavedException.saved = 1;
}

// Every case starts from a writer that succeeds, no saved exception and the medium type.
class InProcessDump : public testing::Test {
 protected:
  void SetUp() override {
    GameFolder();
    seen = WriterCall();
    bytesToWrite = 0;
    writerAnswer = TRUE;
    DumpType = 2;
    SavedException.saved = 0;
    SavedException.ending = 0;
  }
};

struct TypeRow {
  LONG dumpType;
  DWORD expectedType;
};

class DumpTypeRow : public InProcessDump, public testing::WithParamInterface<TypeRow> {};

TEST_P(DumpTypeRow, WriterGetsTheFlagSetAndTheLineNamesTheFile) {
  size_t before = ReadLogLines(GameFolder()).size();
  DumpType = GetParam().dumpType;
  bytesToWrite = 1048575;
  WriteDumpInProcessWith(StandInWriter, 0xC0000005);

  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ((DWORD)seen.type, GetParam().expectedType);
  EXPECT_EQ(seen.process, GetCurrentProcess());
  EXPECT_EQ(seen.processId, GetCurrentProcessId());
  EXPECT_FALSE(seen.userStreamsGiven);
  EXPECT_EQ(seen.callbackParam, nullptr);
  ResultLine line = OnlyResultLine(before);
  EXPECT_EQ(line.verdict, "minidump gravado");
  EXPECT_EQ(line.path.substr(0, pluginFolder.size()), pluginFolder);
  EXPECT_TRUE(IsDumpName(line.path.substr(pluginFolder.size()))) << line.path;
  // One byte short of a megabyte counts as 0 MB.
  EXPECT_EQ(line.rest, " (0 MB, sem excecao associada, " + Ranges() + ", codigo do jogo incluido)");
  EXPECT_EQ(FileSize(line.path), 1048575);
}

INSTANTIATE_TEST_SUITE_P(Types, DumpTypeRow,
                         testing::Values(TypeRow{0, 6500}, TypeRow{1, 6500}, TypeRow{2, 14709}));

TEST_F(InProcessDump, SavedExceptionOfTheEndingCodeIsAttachedByItsAddresses) {
  size_t before = ReadLogLines(GameFolder()).size();
  SaveAccessViolation(GetCurrentThreadId());
  bytesToWrite = 3 * 1048576 + 5;
  WriteDumpInProcessWith(StandInWriter, 0xC0000005);

  ASSERT_TRUE(seen.exceptionGiven);
  EXPECT_EQ(seen.exception.ThreadId, GetCurrentThreadId());
  EXPECT_FALSE(seen.exception.ClientPointers);
  EXPECT_EQ(seen.pointers.ExceptionRecord, &SavedException.record);
  EXPECT_EQ(seen.pointers.ContextRecord, &SavedException.context);
  EXPECT_EQ(OnlyResultLine(before).rest,
            " (3 MB, com a excecao, " + Ranges() + ", codigo do jogo incluido)");
}

// A dump whose exception names a thread that is gone sends its readers looking for it in vain.
TEST_F(InProcessDump, SavedExceptionOfAThreadThatEndedIsLeftOutAndTheLineSaysWhy) {
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  DWORD ended = GetThreadId(thread);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  size_t before = ReadLogLines(GameFolder()).size();
  SaveAccessViolation(ended); // its id still names it while this handle is open
  WriteDumpInProcessWith(StandInWriter, 0xC0000005);
  CloseHandle(thread);
  EXPECT_FALSE(seen.exceptionGiven);
  EXPECT_EQ(OnlyResultLine(before).rest, " (0 MB, sem excecao associada: a thread " +
                                             std::to_string(ended) + " ja terminou, " + Ranges() +
                                             ", codigo do jogo incluido)");
}

// An end that no exception caused: the marker of the end, prepared for the ending code on this
// thread at the caller's frame, with the code as its first parameter.
TEST_F(InProcessDump, MarkerOfTheEndingCodeIsAttachedWhenNoExceptionEndsTheGame) {
  size_t before = ReadLogLines(GameFolder()).size();
  PrepareEndMarker(0xC0000135);
  WriteDumpInProcessWith(StandInWriter, 0xC0000135);
  ASSERT_TRUE(seen.exceptionGiven);
  EXPECT_EQ(seen.exception.ThreadId, GetCurrentThreadId());
  const EXCEPTION_RECORD* record = seen.pointers.ExceptionRecord;
  EXPECT_EQ(record->ExceptionCode, (DWORD)ZK_END_MARKER_CODE);
  EXPECT_EQ(record->NumberParameters, 1u);
  EXPECT_EQ(record->ExceptionInformation[0], 0xC0000135u);
  EXPECT_EQ((DWORD64)(uintptr_t)record->ExceptionAddress, seen.pointers.ContextRecord->Rip);
  EXPECT_EQ(OnlyResultLine(before).rest,
            " (0 MB, com o marcador do fim, " + Ranges() + ", codigo do jogo incluido)");

  // The marker stands for its own code only.
  seen = WriterCall();
  WriteDumpInProcessWith(StandInWriter, 0xC0000136);
  EXPECT_FALSE(seen.exceptionGiven);
}

TEST_F(InProcessDump, SavedExceptionOfAnotherCodeIsLeftOut) {
  size_t before = ReadLogLines(GameFolder()).size();
  SaveAccessViolation(4321);
  WriteDumpInProcessWith(StandInWriter, 0xC0000409);
  EXPECT_FALSE(seen.exceptionGiven);
  EXPECT_EQ(OnlyResultLine(before).rest.find(" (0 MB, sem excecao associada,"), 0u);
}

TEST_F(InProcessDump, FailedWriteIsReportedWithWhatItLeftOnDisk) {
  size_t before = ReadLogLines(GameFolder()).size();
  writerAnswer = FALSE;
  bytesToWrite = 1048576 + 1048576 / 2;
  WriteDumpInProcessWith(StandInWriter, 0xC0000005);
  ResultLine line = OnlyResultLine(before);
  EXPECT_EQ(line.verdict, "minidump FALHOU");
  EXPECT_EQ(line.rest, " (1 MB, sem excecao associada, " + Ranges() + ", codigo do jogo incluido)");
  EXPECT_EQ(FileSize(line.path), 1048576 + 1048576 / 2) << "a failed dump must stay as written";
}

TEST_F(InProcessDump, LineCountsTheWholeRangeListAndTheWriterWalksItFromTheStart) {
  size_t before = ReadLogLines(GameFolder()).size();
  // Five ranges in live memory, then five in memory that is gone by the time of the dump.
  uint8_t* live =
      (uint8_t*)VirtualAlloc(nullptr, 1 << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  uint8_t* gone =
      (uint8_t*)VirtualAlloc(nullptr, 1 << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_TRUE(live && gone);
  for (int i = 0; i < 5; ++i) AddHeapRange((uintptr_t)(live + 65536 + i * 65536));
  for (int i = 0; i < 5; ++i) AddHeapRange((uintptr_t)(gone + 65536 + i * 65536));
  VirtualFree(gone, 0, MEM_RELEASE);
  ASSERT_EQ(HeapRangeCount(), 10) << "the list is not empty at the start of this case";
  // An earlier walk left the cursor at the end; the dump must start over.
  MINIDUMP_CALLBACK_INPUT input = {};
  input.CallbackType = MemoryCallback;
  MinidumpCallbackOutput output = {};
  while (InProcessMemoryCallback(nullptr, &input, &output)) {
  }

  WriteDumpInProcessWith(StandInWriter, 0xC0000005);
  EXPECT_TRUE(seen.memoryAnswer);
  EXPECT_EQ(seen.memoryBase, HeapRangeList[0].start);
  // What the list asked for, and what the writer took: the stand-in asked once. (Wine's own
  // writer never asks, and the line then says 0; Windows' asks until the callback says no more.)
  EXPECT_EQ(OnlyResultLine(before).rest,
            " (0 MB, sem excecao associada, 10 faixas de heap pedidas, "
            "1 incluidas pelo gravador, codigo do jogo incluido)");
}

// Folders under every name the dump can take in the next `seconds` seconds, its "_2".."_99"
// variants included.
std::vector<std::string> BlockDumpNames(int seconds) {
  std::vector<std::string> blocked;
  SYSTEMTIME now;
  GetLocalTime(&now);
  FILETIME start;
  SystemTimeToFileTime(&now, &start);
  for (int second = 0; second <= seconds; ++second) {
    ULARGE_INTEGER at;
    at.LowPart = start.dwLowDateTime;
    at.HighPart = start.dwHighDateTime;
    at.QuadPart += (ULONGLONG)second * 10000000;
    FILETIME file = {at.LowPart, at.HighPart};
    SYSTEMTIME t;
    FileTimeToSystemTime(&file, &t);
    for (int variant = 1; variant <= 99; ++variant) {
      char name[64];
      snprintf(name, sizeof name, "ZK_CrashLog_%04d%02d%02d_%02d%02d%02d%s.dmp", t.wYear, t.wMonth,
               t.wDay, t.wHour, t.wMinute, t.wSecond,
               variant == 1 ? "" : ("_" + std::to_string(variant)).c_str());
      blocked.push_back(pluginFolder + name);
      DeleteFileA(blocked.back().c_str()); // a dump an earlier case wrote in this second
      EXPECT_TRUE(CreateDirectoryA(blocked.back().c_str(), nullptr)) << blocked.back();
    }
  }
  return blocked;
}

TEST_F(InProcessDump, FileThatCannotBeCreatedGivesOneLineAndNoDump) {
  GameFolder();
  std::vector<std::string> blocked = BlockDumpNames(3);
  size_t before = ReadLogLines(GameFolder()).size();
  WriteDumpInProcessWith(StandInWriter, 0xC0000005);

  EXPECT_EQ(seen.calls, 0);
  std::vector<std::string> lines = LinesSince(before);
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "minidump: nao consegui criar ";
  ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
  std::string path = lines[0].substr(prefix.size());
  // The name of the second, not one of its variants: all of them were taken.
  EXPECT_NE(std::find(blocked.begin(), blocked.end(), path), blocked.end()) << path;
  EXPECT_TRUE(IsDumpName(path.substr(pluginFolder.size()), false)) << path;
  for (const std::string& folder : blocked) RemoveDirectoryA(folder.c_str());
}

// Another game of the folder wrote its dump in the same second: this one takes the next name and
// leaves the other file as it was.
TEST_F(InProcessDump, NameTakenInTheSameSecondGetsTheNextVariant) {
  GameFolder();
  bytesToWrite = 3000;
  SYSTEMTIME now;
  GetLocalTime(&now);
  char stem[64];
  snprintf(stem, sizeof stem, "ZK_CrashLog_%04d%02d%02d_%02d%02d%02d", now.wYear, now.wMonth,
           now.wDay, now.wHour, now.wMinute, now.wSecond);
  std::string taken = pluginFolder + stem + ".dmp";
  std::string second = pluginFolder + stem + "_2.dmp";
  DeleteFileA(second.c_str());
  WriteFile(taken, "dump de outro jogo");
  size_t before = ReadLogLines(GameFolder()).size();
  WriteDumpInProcessWith(StandInWriter, 0xC0000005);
  ResultLine result = OnlyResultLine(before);
  // The clock may have turned to the next second in between: then the plain name was free.
  if (result.path != second) {
    EXPECT_TRUE(IsDumpName(result.path.substr(pluginFolder.size()))) << result.path;
    EXPECT_NE(result.path, taken);
  }
  EXPECT_EQ(result.verdict, "minidump gravado");
  EXPECT_EQ(FileSize(result.path), 3000);
  EXPECT_EQ(ReadFileBytes(taken), "dump de outro jogo");
  DeleteFileA(taken.c_str());
  DeleteFileA(result.path.c_str());
}

int CountDumpFiles() {
  int count = 0;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((pluginFolder + "*.dmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do ++count;
  while (FindNextFileA(search, &found));
  FindClose(search);
  return count;
}

TEST_F(InProcessDump, NoWriterNoFileNoLine) {
  size_t before = ReadLogLines(GameFolder()).size();
  int dumps = CountDumpFiles();
  WriteDumpInProcessWith(nullptr, 0xC0000005);
  EXPECT_TRUE(LinesSince(before).empty());
  EXPECT_EQ(CountDumpFiles(), dumps);
}

// A real exception of this thread, saved as the one that ends the game.
LONG CALLBACK CopyIntoSavedException(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != 0xE0425A4B) return EXCEPTION_CONTINUE_SEARCH;
  SavedException.record = *pointers->ExceptionRecord;
  SavedException.record.ExceptionRecord = nullptr;
  SavedException.context = *pointers->ContextRecord;
  SavedException.threadId = GetCurrentThreadId();
  SavedException.ending = 1;
  SavedException.saved = 1;
  return EXCEPTION_CONTINUE_EXECUTION;
}

uint32_t Read32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  if (offset + 4 <= bytes.size()) memcpy(&value, bytes.data() + offset, 4);
  return value;
}

TEST_F(InProcessDump, SystemWriterLeavesADumpWithTheExceptionStream) {
  size_t before = ReadLogLines(GameFolder()).size();
  HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
  ASSERT_NE(dbghelp, nullptr);
  MiniDumpWriteDumpFn writer =
      (MiniDumpWriteDumpFn)(void*)GetProcAddress(dbghelp, "MiniDumpWriteDump");
  ASSERT_NE(writer, nullptr);
  PVOID handler = AddVectoredExceptionHandler(1, CopyIntoSavedException);
  RaiseException(0xE0425A4B, 0, 0, nullptr);
  RemoveVectoredExceptionHandler(handler);
  ASSERT_EQ(SavedException.saved, 1);

  WriteDumpInProcessWith(writer, 0xE0425A4B);
  ResultLine line = OnlyResultLine(before);
  EXPECT_EQ(line.verdict, "minidump gravado");
  EXPECT_NE(line.rest.find(", com a excecao, " + Ranges() + ", codigo do jogo incluido)"),
            std::string::npos);
  // Read back with the published minidump layout: header, stream directory, exception stream.
  std::string dump = ReadFileBytes(line.path);
  ASSERT_GT(dump.size(), 32u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  uint64_t flags = 0;
  memcpy(&flags, dump.data() + 24, 8);
  EXPECT_EQ(flags, 14709u);
  uint32_t streams = Read32(dump, 8), directory = Read32(dump, 12);
  bool exceptionStreamFound = false;
  for (uint32_t i = 0; i < streams; ++i) {
    size_t entry = directory + i * 12;
    if (Read32(dump, entry) != 6) continue; // ExceptionStream
    uint32_t at = Read32(dump, entry + 8);
    EXPECT_EQ(Read32(dump, at), GetCurrentThreadId());
    EXPECT_EQ(Read32(dump, at + 8), 0xE0425A4Bu);
    exceptionStreamFound = true;
  }
  EXPECT_TRUE(exceptionStreamFound);
}
} // namespace
