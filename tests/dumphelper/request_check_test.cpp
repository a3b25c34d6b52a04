// The helper's own checks, called in-process: the command line it accepts, the request it
// accepts, and how many heap ranges it copies. The same library is linked into ZK_CrashDump.
#include <windows.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include <gtest/gtest.h>

#include "request_check.h"

namespace {
// Zeroes the whole structure before filling in the identity fields, so a test sets only the fields
// it is about and the rest hold zero, not stack leftovers.
DumpRequest ValidRequest(DWORD processId) {
  DumpRequest request;
  memset(&request, 0, sizeof request);
  // Exactly four bytes are copied, with no terminator: the magic is compared as raw bytes, not as
  // a string.
  memcpy(request.magic, ZK_DUMP_REQUEST_MAGIC, 4);
  request.version = ZK_DUMP_REQUEST_VERSION;
  request.processId = processId;
  return request;
}

// The three numbers are expected even when usable is false, so a refused line must still leave its
// outputs at 0.
struct CommandLineCase {
  const wchar_t* line;
  bool usable;
  DWORD processId;
  uint64_t requestAddress;
  uint64_t handleValue;
};

// A line needs a process id and an address after the program path; the handle may be missing and
// then reads as 0. The id is decimal, the other two hexadecimal: "12ab" gives 12, while "endereco"
// gives 0xE because its first letter is a hex digit and "n" ends the number. 4294967297 is 2^32 +
// 1, so 1 is left in a DWORD, and twenty F digits saturate at the 64-bit maximum.
const CommandLineCase kCommandLines[] = {
    {L"", false, 0, 0, 0},
    {L"ZK_CrashDump.exe", false, 0, 0, 0},
    {L"\"C:\\Jogo\\ZK_CrashDump.exe\" 1234", false, 0, 0, 0},
    {L"\"C:\\Meu Jogo\\ZK_CrashDump.exe\" 1234 7FF6A0B01230 1C4", true, 1234, 0x7FF6A0B01230,
     0x1C4},
    {L"\"C:\\Meu Jogo\\ZK_CrashDump.exe\" 1234 7FF6A0B01230 0", true, 1234, 0x7FF6A0B01230, 0},
    {L"x 1234 7ff6a0b01230", true, 1234, 0x7FF6A0B01230, 0},
    // Text that does not convert gives 0; a prefix that does converts alone.
    {L"x pid xyz handle", true, 0, 0, 0},
    {L"x pid endereco", true, 0, 0xE, 0},
    {L"x 12ab 0x40 zz", true, 12, 0x40, 0},
    // The quoted program path may hold spaces; an argument in quotes is one argument.
    {L"\"a b c\" \"99\" \"ABC\"", true, 99, 0xABC, 0},
    {L"x 1 2 3 4 5 6", true, 1, 2, 3},
    {L"x 4294967297 FFFFFFFFFFFFFFFFFFFF", true, 1, ~0ull, 0},
};
} // namespace

TEST(HelperCommandLine, ArgumentsAsTheHelperReadsThem) {
  for (const CommandLineCase& c : kCommandLines) {
    HelperArguments arguments;
    // The 0xCC fill exposes an output the parser left unwritten, which zeroed memory would hide in
    // the rows that expect 0.
    memset(&arguments, 0xCC, sizeof arguments);
    // Narrowed one character at a time for the failure message only; this works because the
    // table's lines are plain ASCII.
    std::string line(c.line, c.line + wcslen(c.line));
    EXPECT_EQ(ParseHelperCommandLine(c.line, &arguments), c.usable) << line;
    EXPECT_EQ(arguments.processId, c.processId) << line;
    EXPECT_EQ(arguments.requestAddress, c.requestAddress) << line;
    EXPECT_EQ(arguments.handleValue, c.handleValue) << line;
  }
}

TEST(HelperCommandLine, HandleCountsOnlyForTheNamedProcess) {
  DWORD self = GetCurrentProcessId();
  EXPECT_TRUE(IsHandleToGame(GetCurrentProcess(), self));
  // The handle is good here and only the id differs, so a valid process handle alone is not
  // enough.
  EXPECT_FALSE(IsHandleToGame(GetCurrentProcess(), self + 4));
  EXPECT_FALSE(IsHandleToGame(nullptr, self));
  EXPECT_FALSE(IsHandleToGame((HANDLE)(uintptr_t)0x7FFC, self)); // no such handle
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);    // a handle, but not a process
  EXPECT_FALSE(IsHandleToGame(event, self));
  CloseHandle(event);
}

TEST(HelperRequest, AcceptedOnlyWithItsIdentityAndTheGamesProcessId) {
  const DWORD game = 4242;
  DumpRequest valid = ValidRequest(game);
  EXPECT_TRUE(AcceptRequest(&valid, game));

  // Each entry spoils one field of an otherwise valid request, so a refusal can be put down to
  // that field.
  struct Fault {
    const char* what;
    void (*apply)(DumpRequest*);
  } faults[] = {
      {"magic zkcd", [](DumpRequest* r) { memcpy(r->magic, "zkcd", 4); }},
      {"magic one byte off", [](DumpRequest* r) { r->magic[3] = 'E'; }},
      {"version 14", [](DumpRequest* r) { r->version = ZK_DUMP_REQUEST_VERSION - 1; }},
      {"version 16", [](DumpRequest* r) { r->version = ZK_DUMP_REQUEST_VERSION + 1; }},
      {"version high bit", [](DumpRequest* r) { r->version |= 0x80000000u; }},
      {"other process", [](DumpRequest* r) { r->processId = 4243; }},
      {"process 0", [](DumpRequest* r) { r->processId = 0; }},
  };
  for (const Fault& fault : faults) {
    DumpRequest request = ValidRequest(game);
    fault.apply(&request);
    // Kept to show that a refusal leaves the request as it came; only an accepted one may be
    // altered, as when its path is cut.
    DumpRequest before = request;
    EXPECT_FALSE(AcceptRequest(&request, game)) << fault.what;
    EXPECT_EQ(memcmp(&request, &before, sizeof request), 0) << fault.what << ": changed";
  }
  // Here the process ids agree, 0 with 0, so the refusal cannot come from a mismatch between them.
  DumpRequest zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_FALSE(AcceptRequest(&zero, 0));
}

TEST(HelperRequest, AcceptedPathIsCutTo259Characters) {
  DumpRequest request = ValidRequest(7);
  // Fills the array to its last element and leaves no terminator, as a damaged request might.
  for (wchar_t& c : request.dumpPath) c = L'p';
  // Must stop the test on failure: without the terminator that acceptance writes, wcslen would run
  // past the array.
  ASSERT_TRUE(AcceptRequest(&request, 7));
  EXPECT_EQ(wcslen(request.dumpPath), (size_t)ZK_DUMP_PATH_SIZE - 1);
}

// A count of zero or less, or a null list address, gives 0; anything above 6000 is cut to 6000, so
// 6001 and INT32_MAX end alike. Address 1 passes because the list is not read here, only its
// address compared with null.
TEST(HelperRequest, HeapRangesToCopy) {
  struct {
    int32_t count;
    uint64_t address;
    LONG expected;
  } cases[] = {
      {-5, 0x10000, 0},     {0, 0x10000, 0},   {7, 0, 0},
      {1, 0x10000, 1},      {6000, 1, 6000},   {6001, 0x10000, 6000},
      {INT32_MAX, 1, 6000}, {INT32_MIN, 1, 0},
  };
  for (const auto& c : cases) {
    DumpRequest request = ValidRequest(1);
    request.heapRangeCount = c.count;
    request.heapRangeListAddress = c.address;
    EXPECT_EQ(HeapRangesToCopy(&request), c.expected) << c.count << " at " << c.address;
  }
}

// A dump names the exception's thread only while that thread runs in the game: one that ended
// (its id kept alive by a handle the game still holds), an id of no thread, or a thread of
// another process attach nothing.
TEST(HelperRequest, ExceptionIsAttachedOnlyForALiveThreadOfTheGame) {
  HANDLE ended = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(ended, nullptr);
  // Without this wait the thread might still be running, and the rows for an ended thread would
  // test a live one.
  ASSERT_EQ(WaitForSingleObject(ended, 10000), WAIT_OBJECT_0);
  DWORD self = GetCurrentProcessId();
  // A present value other than the marker or zero counts as a saved exception, so 7 gives
  // ZK_DUMP_SAVED_EXCEPTION. In the last row the thread is alive but the request names another
  // process, so ownership alone decides.
  struct {
    const char* what;
    int32_t present;
    DWORD thread;
    DWORD process;
    int expected;
  } cases[] = {
      {"nothing to attach", ZK_DUMP_NO_EXCEPTION, GetCurrentThreadId(), self, ZK_DUMP_NO_EXCEPTION},
      {"saved exception, live thread", ZK_DUMP_SAVED_EXCEPTION, GetCurrentThreadId(), self,
       ZK_DUMP_SAVED_EXCEPTION},
      {"marker, live thread", ZK_DUMP_MARKER, GetCurrentThreadId(), self, ZK_DUMP_MARKER},
      {"other non-zero values", 7, GetCurrentThreadId(), self, ZK_DUMP_SAVED_EXCEPTION},
      {"thread that ended", ZK_DUMP_SAVED_EXCEPTION, GetThreadId(ended), self,
       ZK_DUMP_NO_EXCEPTION},
      {"marker of a thread that ended", ZK_DUMP_MARKER, GetThreadId(ended), self,
       ZK_DUMP_NO_EXCEPTION},
      {"no such thread", ZK_DUMP_SAVED_EXCEPTION, 0, self, ZK_DUMP_NO_EXCEPTION},
      {"thread of another process", ZK_DUMP_SAVED_EXCEPTION, GetCurrentThreadId(), self + 4,
       ZK_DUMP_NO_EXCEPTION},
  };
  for (const auto& c : cases) {
    DumpRequest request = ValidRequest(c.process);
    request.exceptionPresent = c.present;
    request.exceptionThreadId = c.thread;
    EXPECT_EQ(AttachableException(&request), c.expected) << c.what;
  }
  // Closed only after the loop: the open handle keeps the ended thread's id from being given to a
  // new thread while the cases use it.
  CloseHandle(ended);
}
