// The DRED part of the removal report over crafted records: exact positions and lines, and
// hostile data (cycles, unreadable nodes, counters, histories and names, huge counts) that must
// neither fault nor run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gpu/gpu_internal.h"
#include "unit_log.h"

namespace {
const HRESULT kNotCurrentlyAvailable = (HRESULT)0x887A0022;
const char kPendingHead[] =
    "    NAO concluidas (a primeira e' a suspeita mais provavel; o contador pode "
    "atrasar e a falha estar algumas adiante): ";
const char kNoStopLine[] =
    "  DRED: nenhuma lista parada no meio. A GPU nao estava no meio de uma "
    "operacao gravada (reset geral do driver ou parada entre listas).";
// Operation values 0..7 as the vendor names them; histories below repeat them.
const char* const kEightOps[] = {"SETMARKER",     "BEGINEVENT",           "ENDEVENT",
                                 "DRAWINSTANCED", "DRAWINDEXEDINSTANCED", "EXECUTEINDIRECT",
                                 "DISPATCH",      "COPYBUFFERREGION"};

// What a removed device hands out; the report only reads through these two calls.
struct FakeDred : ID3D12DeviceRemovedExtendedData {
  // The two results fail independently, so a refusal of one call can be tested while the other
  // works. The defaults describe an empty list and a fault address of zero.
  HRESULT breadcrumbsResult = S_OK;
  const D3D12_AUTO_BREADCRUMB_NODE* head = nullptr;
  HRESULT pageFaultResult = S_OK;
  D3D12_DRED_PAGE_FAULT_OUTPUT pageFault = {};

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The fake lives on the test's stack, so reference counts are constant and Release destroys
  // nothing.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE
  GetAutoBreadcrumbsOutput(D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* out) override {
    // On a failure code the output is left as the caller had it, so the report has to decide by
    // the result and not by the pointer.
    if (SUCCEEDED(breadcrumbsResult)) out->pHeadAutoBreadcrumbNode = head;
    return breadcrumbsResult;
  }
  HRESULT STDMETHODCALLTYPE
  GetPageFaultAllocationOutput(D3D12_DRED_PAGE_FAULT_OUTPUT* out) override {
    if (SUCCEEDED(pageFaultResult)) *out = pageFault;
    return pageFaultResult;
  }
};

// Readable memory whose end touches a no-access page: data placed with AtEnd runs into it.
struct EdgePages {
  char* base = nullptr;
  size_t readable = 0;
};

EdgePages MakeEdge(size_t readablePages) {
  EdgePages edge;
  // Reserves one page more than asked for and then closes it, so that a read even one byte past
  // the readable part faults at once instead of finding stray data. VirtualAlloc hands the pages
  // out zeroed.
  edge.readable = readablePages * 4096;
  edge.base = static_cast<char*>(
      VirtualAlloc(nullptr, edge.readable + 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  DWORD old = 0;
  VirtualProtect(edge.base + edge.readable, 4096, PAGE_NOACCESS, &old);
  return edge;
}

// Address of `size` bytes that end exactly where the readable pages end.
template <typename T>
T* AtEnd(const EdgePages& edge, size_t size) {
  // The size is in bytes, not elements. With one readable page, four bytes start at base + 4092,
  // and a second UINT32 read from there would fault.
  return reinterpret_cast<T*>(edge.base + edge.readable - size);
}

// Gives an address that is not null and still cannot be read, so a plain null check does not catch
// it.
const void* Unreadable(const EdgePages& edge) { return edge.base + edge.readable; }

// Lines taken before the call are thrown away, so the result holds just what this report wrote.
std::vector<std::string> Report(FakeDred& dred) {
  OpenTestLog();
  TakeLogLines();
  LogDredData(&dred);
  return TakeLogLines();
}

// Builds the expected totals line. Stopped, completed and none add up to the total, less the lists
// whose counter could not be read. A node that cannot be read itself is not in the total and shows
// up through the suffix alone.
std::string Summary(int total, int stopped, int detailed, int completed, int none,
                    bool unreadable) {
  char text[400];
  // _snprintf writes no terminator once the buffer is full, so text must stay longer than the
  // finished line.
  _snprintf(text, sizeof text,
            "  DRED breadcrumbs: %d listas no total; %d paradas no meio (detalhadas acima: %d); %d "
            "concluidas por inteiro; %d sem nenhuma operacao concluida (uma delas pode ter parado "
            "logo na primeira)%s",
            total, stopped, detailed, completed, none, unreadable ? "; houve nos ilegiveis" : "");
  return text;
}

// Builds the expected list for positions first up to, but not including, end. The printed number
// is the position in the whole list, while the name comes from the ring: with eight entries,
// position 10 reads entry 2 and gives "[10]ENDEVENT ". An empty range gives "-". Ring values must
// be below 8, as they index kEightOps.
std::string Operations(UINT32 first, UINT32 end,
                       const std::vector<D3D12_AUTO_BREADCRUMB_OP>& ring) {
  std::string text;
  for (UINT32 p = first; p < end; ++p)
    text += "[" + std::to_string(p) + "]" + kEightOps[ring[p % ring.size()]] + " ";
  return text.empty() ? "-" : text;
}

// Entry i holds i % 8, so neighbouring positions differ in name and a report that is off by one
// prints the wrong operation.
std::vector<D3D12_AUTO_BREADCRUMB_OP> EightOpHistory(size_t length) {
  std::vector<D3D12_AUTO_BREADCRUMB_OP> history(length);
  for (size_t i = 0; i < length; ++i) history[i] = (D3D12_AUTO_BREADCRUMB_OP)(i % 8);
  return history;
}

// The node keeps the pointers it is given, so the counter, the history and the next node must
// outlive the report.
D3D12_AUTO_BREADCRUMB_NODE Node(UINT32 count, const UINT32* last,
                                const D3D12_AUTO_BREADCRUMB_OP* history,
                                const D3D12_AUTO_BREADCRUMB_NODE* next = nullptr) {
  D3D12_AUTO_BREADCRUMB_NODE node = {};
  node.pCommandListDebugNameA = "ListaTeste";
  node.pCommandQueueDebugNameA = "FilaTeste";
  // These are not objects but small numbers that the report prints as sixteen hex digits;
  // following one would fault.
  node.pCommandList = reinterpret_cast<ID3D12GraphicsCommandList*>((uintptr_t)0xA1);
  node.pCommandQueue = reinterpret_cast<ID3D12CommandQueue*>((uintptr_t)0xB1);
  node.BreadcrumbCount = count;
  node.pLastBreadcrumbValue = last;
  node.pCommandHistory = history;
  node.pNext = next;
  return node;
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int count = 0;
  // Adds one for a match. A line shorter than the prefix compares as different and raises no
  // error.
  for (const std::string& line : lines) count += line.compare(0, prefix.size(), prefix) == 0;
  return count;
}

// As last counts the finished operations, position last is the first pending one. completedFrom is
// last - 8 but at least 0, and pendingEnd is last + 8 but at most count, itself excluded. For 50
// of 100 that gives 42 to 49 as completed and 50 to 57 as pending.
struct StopCase {
  UINT32 count;
  UINT32 last;
  UINT32 completedFrom;
  UINT32 pendingEnd;
};
} // namespace

TEST(DredReport, StoppedListShowsEightOperationsOnEachSideOfTheStop) {
  const StopCase cases[] = {
      {20, 3, 0, 11},   // fewer than 8 done: from position 0
      {22, 20, 12, 22}, // fewer than 8 left: up to the last recorded
      {2, 1, 0, 2},     {100, 50, 42, 58}, {9, 8, 0, 9},
  };
  // A hundred entries cover the largest count among the cases, so no position wraps round.
  std::vector<D3D12_AUTO_BREADCRUMB_OP> history = EightOpHistory(100);
  for (const StopCase& c : cases) {
    D3D12_AUTO_BREADCRUMB_NODE node = Node(c.count, &c.last, history.data());
    FakeDred dred;
    dred.head = &node;
    std::vector<std::string> lines = Report(dred);
    // The page fault part follows these four lines, so the size is a lower bound; it has to be
    // asserted before the lines are indexed.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "  DRED lista 00000000000000A1 \"ListaTeste\" na fila 00000000000000B1 "
              "\"FilaTeste\": " +
                  std::to_string(c.last) + " de " + std::to_string(c.count) +
                  " operacoes concluidas");
    EXPECT_EQ(lines[1], "    ultimas concluidas: " + Operations(c.completedFrom, c.last, history));
    EXPECT_EQ(lines[2], kPendingHead + Operations(c.last, c.pendingEnd, history));
    EXPECT_EQ(lines[3], Summary(1, 1, 1, 0, 0, false));
  }
}

// Spells the text out in full, so it still catches an error that the Operations helper would share
// with the report.
TEST(DredReport, ThreeOfTwentyListsTheExactPositions) {
  std::vector<D3D12_AUTO_BREADCRUMB_OP> history = EightOpHistory(20);
  const UINT32 last = 3;
  D3D12_AUTO_BREADCRUMB_NODE node = Node(20, &last, history.data());
  FakeDred dred;
  dred.head = &node;
  std::vector<std::string> lines = Report(dred);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "    ultimas concluidas: [0]SETMARKER [1]BEGINEVENT [2]ENDEVENT ");
  EXPECT_EQ(lines[2], std::string(kPendingHead) +
                          "[3]DRAWINSTANCED [4]DRAWINDEXEDINSTANCED [5]EXECUTEINDIRECT [6]DISPATCH "
                          "[7]COPYBUFFERREGION [8]SETMARKER [9]BEGINEVENT [10]ENDEVENT ");
}

TEST(DredReport, UnknownOperationValuesPrintAQuestionMark) {
  // With two operations done, entries 0 and 1 are printed as completed and 2 and 3 as pending, so
  // both lists meet an unknown value. 255 does have a name, NONE, although 56 below it has none.
  const D3D12_AUTO_BREADCRUMB_OP history[4] = {
      D3D12_AUTO_BREADCRUMB_OP_SETMARKER, (D3D12_AUTO_BREADCRUMB_OP)56,
      (D3D12_AUTO_BREADCRUMB_OP)255, (D3D12_AUTO_BREADCRUMB_OP)0x7FFFFFFF};
  const UINT32 last = 2;
  D3D12_AUTO_BREADCRUMB_NODE node = Node(4, &last, history);
  FakeDred dred;
  dred.head = &node;
  std::vector<std::string> lines = Report(dred);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "    ultimas concluidas: [0]SETMARKER [1]? ");
  EXPECT_EQ(lines[2], std::string(kPendingHead) + "[2]NONE [3]? ");
}

TEST(DredReport, ListsAreClassifiedByTheirLastCompletedOperation) {
  EdgePages edge = MakeEdge(1);
  // A counter of zero is decided first: 0 of 0 means none completed, while 3 of 0 means completed
  // because the counter has reached the count.
  const UINT32 five = 5, nine = 9, zero = 0, three = 3;
  std::vector<D3D12_AUTO_BREADCRUMB_OP> history = EightOpHistory(8);
  D3D12_AUTO_BREADCRUMB_NODE nodes[7] = {
      Node(5, &five, history.data()),   // completed
      Node(5, &nine, history.data()),   // counter past the count: completed
      Node(7, &zero, history.data()),   // none completed
      Node(0, &zero, history.data()),   // none completed
      Node(0, &three, history.data()),  // completed
      Node(5, nullptr, history.data()), // counter missing
      Node(5, reinterpret_cast<const UINT32*>(Unreadable(edge)), history.data()), // unreadable
  };
  // Stops one short of the end, so the last node keeps its null pNext and closes the list.
  for (int i = 0; i < 6; ++i) nodes[i].pNext = &nodes[i + 1];
  FakeDred dred;
  dred.head = &nodes[0];
  std::vector<std::string> lines = Report(dred);
  ASSERT_EQ(lines.size(), 3u);
  // The seven lists are three completed (5 of 5, 9 of 5, 3 of 0), two with nothing completed, and
  // two whose counter is missing or unreadable. Those last two count in the total and set the
  // suffix, and the walk goes on past the missing counter.
  EXPECT_EQ(lines[0], Summary(7, 0, 0, 3, 2, true));
  EXPECT_EQ(lines[1], kNoStopLine);
  EXPECT_EQ(lines[2],
            "  DRED falha de pagina: endereco de GPU 0x0 (zero = nao houve falha de pagina)");
}

TEST(DredReport, OnlyTheFirstFortyStoppedListsAreDetailed) {
  std::vector<D3D12_AUTO_BREADCRUMB_OP> history = EightOpHistory(20);
  const UINT32 last = 3;
  // The copies share one counter and one history. They are linked after the vector has its final
  // size, because growth would move the nodes and leave the pNext pointers dangling.
  std::vector<D3D12_AUTO_BREADCRUMB_NODE> nodes(45, Node(20, &last, history.data()));
  for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].pNext = &nodes[i + 1];
  FakeDred dred;
  dred.head = &nodes[0];
  std::vector<std::string> lines = Report(dred);
  EXPECT_EQ(CountPrefix(lines, "  DRED lista "), 40);
  EXPECT_EQ(CountPrefix(lines, "    ultimas concluidas: "), 40);
  // The limit applies to the detail lines, not to the counting: all 45 lists are in the totals.
  // The line is searched for because the details come before it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), Summary(45, 45, 40, 0, 0, false)), lines.end());
}

TEST(DredReport, CyclicListStopsAtFourThousandNodes) {
  std::vector<D3D12_AUTO_BREADCRUMB_OP> history = EightOpHistory(20);
  const UINT32 last = 3, done = 20;
  D3D12_AUTO_BREADCRUMB_NODE stopped = Node(20, &last, history.data());
  D3D12_AUTO_BREADCRUMB_NODE completed = Node(20, &done, history.data(), &stopped);
  // Closes the ring of two nodes. With no null pointer to end on, the walk is bounded by its node
  // limit alone.
  stopped.pNext = &completed;
  FakeDred dred;
  dred.head = &stopped;
  std::vector<std::string> lines = Report(dred);
  // The 4000 visits alternate between the two nodes, 2000 each. The stopped one is met 2000 times
  // but is detailed the first 40 times.
  EXPECT_EQ(CountPrefix(lines, "  DRED lista "), 40);
  EXPECT_NE(std::find(lines.begin(), lines.end(), Summary(4000, 2000, 40, 2000, 0, false)),
            lines.end());
}

TEST(DredReport, UnreadableNodeEndsTheWalk) {
  EdgePages edge = MakeEdge(1);
  const UINT32 done = 4;
  std::vector<D3D12_AUTO_BREADCRUMB_OP> history = EightOpHistory(4);
  // A node whose last bytes lie in the no-access page is as unreadable as one wholly inside it.
  D3D12_AUTO_BREADCRUMB_NODE* straddling =
      reinterpret_cast<D3D12_AUTO_BREADCRUMB_NODE*>(edge.base + edge.readable - 40);
  // A node takes 80 bytes, so these 40 cover its four names and pCommandList; everything from
  // pCommandQueue at offset 40 on lies in the closed page.
  memset(straddling, 0, 40);
  const struct {
    const D3D12_AUTO_BREADCRUMB_NODE* second;
    int total;
  } cases[] = {
      {static_cast<const D3D12_AUTO_BREADCRUMB_NODE*>(Unreadable(edge)), 1},
      {straddling, 1},
  };
  for (const auto& c : cases) {
    D3D12_AUTO_BREADCRUMB_NODE first = Node(4, &done, history.data(), c.second);
    FakeDred dred;
    dred.head = &first;
    std::vector<std::string> lines = Report(dred);
    ASSERT_GE(lines.size(), 2u);
    // The first node is counted as completed before its broken successor is met. The successor
    // adds nothing to the total but sets the suffix.
    EXPECT_EQ(lines[0], Summary(c.total, 0, 0, 1, 0, true));
  }
  // When the head itself cannot be read there are zero lists, yet the totals and the no-stop line
  // are still written, and the suffix tells this case from an empty list.
  FakeDred unreadableHead;
  unreadableHead.head = static_cast<const D3D12_AUTO_BREADCRUMB_NODE*>(Unreadable(edge));
  std::vector<std::string> lines = Report(unreadableHead);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], Summary(0, 0, 0, 0, 0, true));
  EXPECT_EQ(lines[1], kNoStopLine);
}

TEST(DredReport, EmptyListGivesZerosAndTheNoStopLine) {
  // The defaults give a successful call with a null head, so nothing is counted and the suffix
  // must be absent.
  FakeDred dred;
  std::vector<std::string> lines = Report(dred);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], Summary(0, 0, 0, 0, 0, false));
  EXPECT_EQ(lines[1], kNoStopLine);
}

TEST(DredReport, UnreadableHistoryIsSaidAndTheWalkGoesOn) {
  EdgePages edge = MakeEdge(1);
  const UINT32 last = 3, done = 9;
  // 10 readable entries for a list that claims 20; then no history at all.
  auto* shortHistory = AtEnd<D3D12_AUTO_BREADCRUMB_OP>(edge, 10 * sizeof(UINT32));
  // Nodes are built from last to first because each takes the address of the next. This one has
  // finished 9 of 9 and is not detailed, so its null history goes unmentioned.
  D3D12_AUTO_BREADCRUMB_NODE third = Node(9, &done, nullptr);
  D3D12_AUTO_BREADCRUMB_NODE second = Node(20, &last, nullptr, &third);
  // With 3 operations done, positions 0 to 10 are wanted: eleven entries, one more than the ten
  // that can be read. The whole history is then reported as unreadable and no part of it is
  // printed.
  D3D12_AUTO_BREADCRUMB_NODE first = Node(20, &last, shortHistory, &second);
  FakeDred dred;
  dred.head = &first;
  std::vector<std::string> lines = Report(dred);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "    (historico de operacoes ilegivel)");
  EXPECT_EQ(lines[3], "    (historico de operacoes ilegivel)");
  // Both stopped lists count as detailed even without a history, and the suffix stays off because
  // it concerns nodes and counters, not histories.
  EXPECT_EQ(lines[4], Summary(3, 2, 2, 1, 0, false));
}

TEST(DredReport, HugeCountsReadTheRingOfTheLast65536Operations) {
  const UINT32 last = 2000000000u; // 2e9 % 65536 = 37888
  std::vector<D3D12_AUTO_BREADCRUMB_OP> ring = EightOpHistory(65536);
  // The history repeats every eight entries, so an index wrong by a multiple of eight would print
  // the same names. Replacing COPYBUFFERREGION just before the stop and SETMARKER at the stop pins
  // the exact ring entries.
  ring[37887] = D3D12_AUTO_BREADCRUMB_OP_DISPATCH;
  ring[37888] = D3D12_AUTO_BREADCRUMB_OP_PRESENT; // not among the eight: checked by name below
  // Both numbers are checked as plain decimal text, and 4000000000 does not fit a signed 32-bit
  // integer, so counts and positions must stay unsigned.
  D3D12_AUTO_BREADCRUMB_NODE node = Node(4000000000u, &last, ring.data());
  FakeDred dred;
  dred.head = &node;
  std::vector<std::string> lines = Report(dred);
  ASSERT_GE(lines.size(), 3u);
  // The compared ending is 45 characters long: two numbers of ten digits, " de " and " operacoes
  // concluidas".
  EXPECT_EQ(lines[0].substr(lines[0].size() - 45), "2000000000 de 4000000000 operacoes concluidas");
  EXPECT_EQ(lines[1],
            "    ultimas concluidas: [1999999992]SETMARKER [1999999993]BEGINEVENT "
            "[1999999994]ENDEVENT [1999999995]DRAWINSTANCED [1999999996]DRAWINDEXEDINSTANCED "
            "[1999999997]EXECUTEINDIRECT [1999999998]DISPATCH [1999999999]DISPATCH ");
  EXPECT_EQ(lines[2],
            std::string(kPendingHead) +
                "[2000000000]PRESENT [2000000001]BEGINEVENT [2000000002]ENDEVENT "
                "[2000000003]DRAWINSTANCED [2000000004]DRAWINDEXEDINSTANCED "
                "[2000000005]EXECUTEINDIRECT [2000000006]DISPATCH [2000000007]COPYBUFFERREGION ");
}

TEST(DredReport, HugeCountOverAShortHistoryIsUnreadableNotAFault) {
  EdgePages edge = MakeEdge(1);
  const UINT32 last = 2000000000u;
  // The stop falls on ring entry 37888, while 100 entries exist. The report therefore cannot take
  // the count as proof that the history is that long.
  auto* history = AtEnd<D3D12_AUTO_BREADCRUMB_OP>(edge, 100 * sizeof(UINT32));
  D3D12_AUTO_BREADCRUMB_NODE node = Node(4000000000u, &last, history);
  FakeDred dred;
  dred.head = &node;
  std::vector<std::string> lines = Report(dred);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "    (historico de operacoes ilegivel)");
  // The list is still classified as stopped, since that takes the counter and the count and not
  // the history.
  EXPECT_EQ(lines[2], Summary(1, 1, 1, 0, 0, false));
}

TEST(DredReport, BreadcrumbsRefusedSayWhyAndPageFaultsStillRun) {
  const struct {
    HRESULT result;
    const char* line;
  } cases[] = {
      {kNotCurrentlyAvailable,
       "  DRED breadcrumbs: 0x887A0022 (DXGI_ERROR_NOT_CURRENTLY_AVAILABLE) = o DRED nao estava "
       "ligado quando este device foi criado ([gpu] DRED=1)"},
      {E_FAIL, "  DRED breadcrumbs: 0x80004005 (E_FAIL)"},
  };
  for (const auto& c : cases) {
    FakeDred dred;
    dred.breadcrumbsResult = c.result;
    // Page faults are refused here too, so each call leaves one line: refused breadcrumbs write
    // neither totals nor the no-stop line.
    dred.pageFaultResult = kNotCurrentlyAvailable;
    std::vector<std::string> lines = Report(dred);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(lines[1],
              "  DRED falha de pagina: 0x887A0022 (DXGI_ERROR_NOT_CURRENTLY_AVAILABLE) = "
              "desligada ([gpu] DREDFalhaDePagina=1) ou nao houve");
  }
  // Here the breadcrumbs succeed with an empty list, so the totals and the no-stop line come first
  // and the page fault error is the third line. It shows just code and name, without the hint
  // about settings.
  FakeDred other;
  other.pageFaultResult = E_UNEXPECTED;
  std::vector<std::string> lines = Report(other);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "  DRED falha de pagina: 0x8000FFFF (E_UNEXPECTED)");
}

TEST(DredReport, PageFaultListsLiveAndFreedAllocations) {
  // The chains are declared from tail to head, so that each node can point to the next. The type
  // value 26 has no name in the report and must print as "?".
  D3D12_DRED_ALLOCATION_NODE freed2 = {"Velho", nullptr, (D3D12_DRED_ALLOCATION_TYPE)26, nullptr};
  D3D12_DRED_ALLOCATION_NODE freed1 = {nullptr, nullptr, D3D12_DRED_ALLOCATION_TYPE_COMMAND_LIST,
                                       &freed2};
  D3D12_DRED_ALLOCATION_NODE live2 = {nullptr, L"HeapPrincipal", D3D12_DRED_ALLOCATION_TYPE_HEAP,
                                      nullptr};
  D3D12_DRED_ALLOCATION_NODE live1 = {"TexturaDoCeu", nullptr, D3D12_DRED_ALLOCATION_TYPE_RESOURCE,
                                      &live2};
  FakeDred dred;
  dred.pageFault = {0x7FF00123000ull, &live1, &freed1};
  std::vector<std::string> lines = Report(dred);
  // The breadcrumb part comes first, so the last five lines are compared: the address, then the
  // live chain, then the freed one, each from its head on. Wide names are used where the narrow
  // one is null.
  std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "  DRED falha de pagina: endereco de GPU 0x7FF00123000",
                      "    alocacao existente no endereco: RESOURCE \"TexturaDoCeu\"",
                      "    alocacao existente no endereco: HEAP \"HeapPrincipal\"",
                      "    alocacao LIBERADA ha pouco no endereco: COMMAND_LIST \"(sem nome)\"",
                      "    alocacao LIBERADA ha pouco no endereco: ? \"Velho\"",
                  }));
}

TEST(DredReport, ZeroFaultAddressStillWalksTheAllocations) {
  D3D12_DRED_ALLOCATION_NODE live = {"Buffer", nullptr, D3D12_DRED_ALLOCATION_TYPE_RESOURCE,
                                     nullptr};
  FakeDred dred;
  // The address does not decide whether the allocations are walked: even with the remark that
  // there was no fault, the live one is listed.
  dred.pageFault = {0, &live, nullptr};
  std::vector<std::string> lines = Report(dred);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "  DRED falha de pagina: endereco de GPU 0x0 (zero = nao houve falha de pagina)");
  EXPECT_EQ(lines.back(), "    alocacao existente no endereco: RESOURCE \"Buffer\"");
}

TEST(DredReport, AllocationListsStopAtTwentyFourOrAnUnreadableNode) {
  EdgePages edge = MakeEdge(1);
  D3D12_DRED_ALLOCATION_NODE cyclic = {"Ciclo", nullptr, D3D12_DRED_ALLOCATION_TYPE_HEAP, nullptr};
  // Points to itself, so the same allocation is printed again and again until the limit ends the
  // walk.
  cyclic.pNext = &cyclic;
  std::vector<D3D12_DRED_ALLOCATION_NODE> chain(
      30, D3D12_DRED_ALLOCATION_NODE{"Cadeia", nullptr, D3D12_DRED_ALLOCATION_TYPE_FENCE, nullptr});
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i].pNext = &chain[i + 1];
  D3D12_DRED_ALLOCATION_NODE beforeHole = {
      "Antes", nullptr, D3D12_DRED_ALLOCATION_TYPE_FENCE,
      static_cast<const D3D12_DRED_ALLOCATION_NODE*>(Unreadable(edge))};
  FakeDred dred;
  // Each chain has its own limit of 24: the endless live one does not use up the share of the
  // freed one, which has 30 nodes and loses its last six.
  dred.pageFault = {0x1000, &cyclic, &chain[0]};
  std::vector<std::string> lines = Report(dred);
  EXPECT_EQ(CountPrefix(lines, "    alocacao existente no endereco: HEAP \"Ciclo\""), 24);
  EXPECT_EQ(CountPrefix(lines, "    alocacao LIBERADA ha pouco no endereco: FENCE \"Cadeia\""), 24);

  // The live chain prints its one good node and ends at the unreadable successor; the freed chain
  // is unreadable from its head and prints nothing, which leaves one allocation line in total.
  dred.pageFault = {0x1000, &beforeHole,
                    static_cast<const D3D12_DRED_ALLOCATION_NODE*>(Unreadable(edge))};
  lines = Report(dred);
  EXPECT_EQ(lines.back(), "    alocacao existente no endereco: FENCE \"Antes\"");
  EXPECT_EQ(CountPrefix(lines, "    alocacao"), 1);
}
