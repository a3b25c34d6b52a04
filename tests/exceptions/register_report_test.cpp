// The register and memory report: hex views with and without the fault mark, the unreadable
// line, pointer trees (self-references, cycles, depth 3, the node budget), the register block,
// the caller views and the raw stack, on contexts and memory laid out by the test.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dump/dump.h"
#include "exceptions/exceptions_internal.h"
#include "fixture_support.h"
#include "unit_log.h"

namespace {
std::string HexBytes(const uint8_t* bytes, int count, int mark) {
  std::string text;
  char byte[4];
  for (int i = 0; i < count; ++i) {
    snprintf(byte, sizeof byte, "%02X", bytes[i]);
    text += byte;
    text += (i == mark - 1) ? "|" : " ";
  }
  return text;
}

int IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return (int)i;
  return -1;
}

int CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  int count = 0;
  for (const std::string& line : lines) count += line.compare(0, prefix.size(), prefix) == 0;
  return count;
}

bool HasHeapRangeFor(uintptr_t address) {
  uint64_t start = address & ~(uint64_t)0xFF;
  if (start >= 512) start -= 512;
  for (LONG i = 0; i < HeapRangeCount(); ++i)
    if (HeapRangeList[i].start == start) return true;
  return false;
}

// A page whose preceding page is reserved but not committed.
uint8_t* PageAfterAHole() {
  uint8_t* reserved = (uint8_t*)VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  EXPECT_NE(reserved, nullptr);
  EXPECT_NE(VirtualAlloc(reserved + 0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  return reserved + 0x1000;
}
} // namespace

TEST(LogBytesAround, MarksTheAddressAndCutsLongViews) {
  OpenTestLog();
  uint8_t* block = AllocateBlock(0x1000);
  for (int i = 0; i < 0x1000; ++i) block[i] = (uint8_t)i;
  uintptr_t at = (uintptr_t)block + 0x100;

  LogBytesAround("codigo", at, 4, 4);
  LogBytesAround("[RCX]", at, 0, 8);
  LogBytesAround("chamador", at, 1, 0);
  LogBytesAround("[RDX]", (uintptr_t)block, 0, 600);
  std::vector<std::string> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "  codigo " + AddressText(at) + ": " + HexBytes(block + 0xFC, 8, 4));
  EXPECT_EQ(lines[1], "  [RCX] " + AddressText(at) + ": " + HexBytes(block + 0x100, 8, 0));
  EXPECT_EQ(lines[2], "  chamador " + AddressText(at) + ": FF|");
  // The hex text stops growing once it passes 1196 characters: 399 bytes of the 600.
  EXPECT_EQ(lines[3], "  [RDX] " + AddressText((uintptr_t)block) + ": " + HexBytes(block, 399, 0));
}

TEST(LogBytesAround, UnreadableRangeGivesOneLine) {
  OpenTestLog();
  uint8_t* page = PageAfterAHole();
  LogBytesAround("codigo", (uintptr_t)page, 96, 32); // the 96 bytes before lie in the hole
  LogBytesAround("[RCX]", FreedAddress(), 0, 96);
  LogBytesAround("chamador", (uintptr_t)page + 0x1000 - 8, 0, 16); // runs off the page's end
  std::vector<std::string> lines = TakeLogLines();
  std::vector<std::string> expected = {"  codigo: ilegivel", "  [RCX]: ilegivel",
                                       "  chamador: ilegivel"};
  EXPECT_EQ(lines, expected);
}

TEST(LogPointerTree, FollowsHeapCutsSelfReferencesCyclesAndDepth) {
  OpenTestLog();
  uint8_t* memory = AllocateBlock(0x1000);
  uint64_t* a = (uint64_t*)memory;
  uint64_t* b = (uint64_t*)(memory + 0x400);
  uintptr_t code = (uintptr_t)GetModuleHandleA(nullptr) + 0x1000;
  a[0] = (uintptr_t)a;   // itself: not followed
  a[1] = (uintptr_t)b;   // a heap child
  a[2] = code;           // a module address: named, not followed
  a[3] = 0xFFFF;         // small: skipped
  a[4] = FreedAddress(); // unreadable: skipped
  b[0] = (uintptr_t)a;   // back to a: the cycle ends at depth 3

  ResetPointerTreeBudget();
  LogPointerTree("RAX", (uintptr_t)a, 0, 128);
  std::vector<std::string> lines = TakeLogLines();

  std::string A = Hex16((uintptr_t)a), B = Hex16((uintptr_t)b);
  std::string codeLine = Hex16(code) + " " + AddressText(code);
  std::vector<std::string> expected = {"  RAX = " + A + " memoria"};
  for (int row = 0; row < 4; ++row)
    expected.push_back("     +" +
                       std::string(row == 0   ? "000"
                                   : row == 1 ? "020"
                                   : row == 2 ? "040"
                                              : "060") +
                       ": " + HexBytes(memory + row * 32, 32, 0) + " ");
  // Hex rows end with a space after every byte, the last included.
  for (std::string& line : expected)
    if (line.size() > 2 && line.back() == ' ' && line[line.size() - 2] == ' ') line.pop_back();
  expected.push_back("      RAX+008 = " + B + " memoria");
  for (int row = 0; row < 4; ++row) {
    char offset[8];
    snprintf(offset, sizeof offset, "%03X", row * 32);
    expected.push_back("         +" + std::string(offset) + ": " +
                       HexBytes((uint8_t*)b + row * 32, 32, 0));
  }
  expected.push_back("          RAX+008+000 = " + A + " memoria");
  for (int row = 0; row < 2; ++row) {
    char offset[8];
    snprintf(offset, sizeof offset, "%03X", row * 32);
    expected.push_back("             +" + std::string(offset) + ": " +
                       HexBytes(memory + row * 32, 32, 0));
  }
  expected.push_back("              RAX+008+000+008 = " + B + " memoria");
  expected.push_back("                 +000: " + HexBytes((uint8_t*)b, 32, 0));
  expected.push_back("               RAX+008+000+010 -> " + codeLine);
  expected.push_back("       RAX+010 -> " + codeLine);
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(HasHeapRangeFor((uintptr_t)a));
  EXPECT_TRUE(HasHeapRangeFor((uintptr_t)b));
}

TEST(LogPointerTree, NodeBudgetStopsAt1500AndRestartsPerBlock) {
  OpenTestLog();
  // Two blocks pointing at each other from every slot: 1 + 16 + 256 + 2048 visits unbounded.
  uint8_t* memory = AllocateBlock(0x1000);
  uint64_t* p = (uint64_t*)memory;
  uint64_t* q = (uint64_t*)(memory + 0x800);
  for (int i = 0; i < 16; ++i) {
    p[i] = (uintptr_t)q;
    q[i] = (uintptr_t)p;
  }
  ResetPointerTreeBudget();
  LogPointerTree("RBX", (uintptr_t)p, 0, 128);
  LogPointerTree("RCX", (uintptr_t)p, 0, 128); // over budget: not even its header
  std::vector<std::string> lines = TakeLogLines();
  int headers = 0;
  for (const std::string& line : lines) headers += line.find(" = ") != std::string::npos;
  EXPECT_EQ(headers, 1500);
  EXPECT_EQ(CountStartingWith(lines, "  RCX"), 0);

  ResetPointerTreeBudget();
  LogPointerTree("RCX", (uintptr_t)p, 0, 128);
  lines = TakeLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "  RCX = " + Hex16((uintptr_t)p) + " memoria");
}

namespace {
const DWORD kReportCode = 0xE0000001;

// Reports the test's own exception from inside a vectored handler, as the first-chance path does.
LONG CALLBACK ReportAndResume(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != kReportCode) return EXCEPTION_CONTINUE_SEARCH;
  LogRegisterReport(pointers);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// A real chain of calls on the stack, kept as written so that every frame has its unwind data.
__attribute__((noinline, optimize("O0"))) int RaiseDeep(int depth) {
  volatile int keep = depth;
  if (depth == 0) {
    RaiseException(kReportCode, 0, 0, nullptr);
    return keep;
  }
  return RaiseDeep(depth - 1) + keep;
}
} // namespace

TEST(LogRegisterReport, CallerViewsStopAtSeven) {
  OpenTestLog();
  PVOID handler = AddVectoredExceptionHandler(1, ReportAndResume);
  RaiseDeep(12);
  RemoveVectoredExceptionHandler(handler);
  std::vector<std::string> lines = TakeLogLines();
  EXPECT_EQ(CountStartingWith(lines, "  chamador "), 7);
  EXPECT_EQ(CountStartingWith(lines, "  codigo "), 1);
  // Each caller view shows the 48 bytes before a return address, marked, and 16 after.
  for (const std::string& line : lines)
    if (line.compare(0, 11, "  chamador ") == 0) {
      EXPECT_EQ(line.size() - line.find(": ") - 2, 64u * 3);
      EXPECT_EQ(line.find('|'), line.find(": ") + 2 + 48 * 3 - 1);
    }
}

TEST(LogRegisterReport, RegistersViewsTreesAndRawStack) {
  OpenTestLog();
  Fixture fixture = LoadFixture();
  uint8_t* heap = AllocateBlock(0x2000);
  uint64_t* object = (uint64_t*)heap; // a heap copy of a Widget
  object[0] = (uintptr_t)fixture.Vtable();
  char* text = (char*)heap + 0x200;
  strcpy(text, "vehicle_generator");
  uint64_t* plain = (uint64_t*)(heap + 0x400); // zeros: "memoria", left out of the raw stack
  uint64_t* linked = (uint64_t*)(heap + 0x600);
  uintptr_t code = (uintptr_t)GetModuleHandleA(nullptr) + 0x1000;
  linked[0] = code;
  uintptr_t freed = FreedAddress();

  // A stack of 0x100 readable bytes followed by a hole: the raw stack stops there.
  uint8_t* stackArea = (uint8_t*)VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(VirtualAlloc(stackArea, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  uint64_t* stack = (uint64_t*)(stackArea + 0x1000 - 0x100);
  stack[0] = code;
  stack[1] = (uintptr_t)plain;
  stack[2] = 7;
  stack[3] = (uintptr_t)linked;
  stack[4] = (uintptr_t)text;
  stack[5] = freed;
  stack[31] = (uintptr_t)object;

  CONTEXT context = {};
  context.Rax = 0;
  context.Rbx = 0x1234;
  context.Rcx = (uintptr_t)object;
  context.Rdx = (uintptr_t)text;
  context.R8 = freed;
  context.Rsi = code;
  context.Rdi = 0x10000;
  context.Rsp = (uintptr_t)stack;
  context.Rip = (uintptr_t)PageAfterAHole(); // no unwind data there: no caller views
  EXCEPTION_RECORD record = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  TakeLogLines();
  LogRegisterReport(&pointers);
  std::vector<std::string> lines = TakeLogLines();

  EXPECT_EQ(lines[0], "  RAX=0000000000000000 RBX=0000000000001234 RCX=" + Hex16(context.Rcx) +
                          " RDX=" + Hex16(context.Rdx));
  EXPECT_EQ(lines[1], "  RSI=" + Hex16(code) +
                          " RDI=0000000000010000 RBP=0000000000000000 RSP=" + Hex16(context.Rsp));
  EXPECT_EQ(lines[2], "  R8 =" + Hex16(freed) +
                          " R9 =0000000000000000 R10=0000000000000000 R11=0000000000000000");
  // Hex views in their fixed order, only for readable values above 0x10000.
  EXPECT_EQ(lines[3],
            "  R12=0000000000000000 R13=0000000000000000 R14=0000000000000000 "
            "R15=0000000000000000");
  EXPECT_EQ(lines[4], "  [RCX] " + AddressText(context.Rcx) + ": " + HexBytes(heap, 96, 0));
  EXPECT_EQ(lines[5].compare(0, 8, "  [RDX] "), 0);
  EXPECT_EQ(lines[6].compare(0, 8, "  [RSI] "), 0);
  EXPECT_EQ(lines[7], "  codigo: ilegivel");
  EXPECT_EQ(lines[8], "  -- memoria a partir dos registradores (3 niveis) --");
  EXPECT_EQ(lines[9], "  RAX = 0000000000000000");
  EXPECT_EQ(lines[10], "  RBX = 0000000000001234");
  EXPECT_EQ(lines[11], "  RCX = " + Hex16(context.Rcx) + " objeto Widget:game");
  int rdx = IndexOf(lines, "  RDX = " + Hex16(context.Rdx) + " texto \"vehicle_generator\"");
  int r8 = IndexOf(lines, "  R8 = " + Hex16(freed));
  int rsi = IndexOf(lines, "  RSI = " + Hex16(code) + " " + AddressText(code));
  // Wine maps readable memory at 0x10000: it gets a tree but, not being above 0x10000, no hex view.
  int rdi = -1;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].compare(0, 24, "  RDI = 0000000000010000") == 0) rdi = (int)i;
  EXPECT_TRUE(rdx > 11 && rsi > rdx && rdi > rsi && r8 > rdi)
      << rdx << " " << rsi << " " << rdi << " " << r8;
  EXPECT_EQ(CountStartingWith(lines, "     +0"), 4 * 4); // RCX, RDX, RSI, RDI: 128 bytes each
  EXPECT_EQ(IndexOf(lines, "       RCX+000 -> " + Hex16((uintptr_t)fixture.Vtable()) + " " +
                               AddressText((uintptr_t)fixture.Vtable())),
            16);

  int raw = IndexOf(lines, "  -- pilha bruta RSP..RSP+0x800 (so valores reconheciveis) --");
  ASSERT_GT(raw, 0);
  std::vector<std::string> rawLines(lines.begin() + raw + 1, lines.end());
  std::vector<std::string> expectedRaw = {
      "    [RSP+000] " + Hex16(code) + " " + AddressText(code),
      "    [RSP+018] " + Hex16((uintptr_t)linked) + " memoria -> [0]=" + AddressText(code),
      "    [RSP+020] " + Hex16((uintptr_t)text) + " texto \"vehicle_generator\"",
      "    [RSP+0F8] " + Hex16((uintptr_t)object) + " objeto Widget:game",
  };
  EXPECT_EQ(rawLines, expectedRaw);
  for (uintptr_t heapValue :
       {(uintptr_t)object, (uintptr_t)text, (uintptr_t)plain, (uintptr_t)linked})
    EXPECT_TRUE(HasHeapRangeFor(heapValue)) << std::hex << heapValue;
  EXPECT_FALSE(HasHeapRangeFor(code));
}
