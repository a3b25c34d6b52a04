// The DRED data of the stand-in's removed device, fixed so that the end-to-end test can name
// every line of the report it produces:
//   "ListaSombras" on "FilaDireta"      stopped after 3 of 20 operations
//   a list without any name             stopped after 20 of 22, the last two with unknown ops
//   wide names with non-ASCII letters    stopped after 1 of 4
//   "ListaPronta"                        all 5 operations done
//   "ListaParada"                        none of 7 done
// and a page fault at 0x7FF00123000 with two live and two freed allocations.
#include "standin.h"

namespace {
// Both functions below answer with this when the device was created without the matching DRED
// enablement.
const HRESULT kNotCurrentlyAvailable = (HRESULT)0x887A0022;

// Pastes the short name onto the vendor's prefix, so OP(DISPATCH) becomes
// D3D12_AUTO_BREADCRUMB_OP_DISPATCH. It is undefined again after the last history.
#define OP(name) D3D12_AUTO_BREADCRUMB_OP_##name
// With a last value of 3, indexes 0 to 2 are complete and DRAWINSTANCED at index 3 is the first
// unfinished operation. The array length must stay equal to the count of 20 in kShadow, since a
// reader has only that count to go by.
const D3D12_AUTO_BREADCRUMB_OP kShadowHistory[20] = {OP(BEGINEVENT),
                                                     OP(SETMARKER),
                                                     OP(RESOURCEBARRIER),
                                                     OP(DRAWINSTANCED),
                                                     OP(DRAWINDEXEDINSTANCED),
                                                     OP(DISPATCH),
                                                     OP(COPYRESOURCE),
                                                     OP(ENDEVENT),
                                                     OP(PRESENT),
                                                     OP(CLEARRENDERTARGETVIEW),
                                                     OP(EXECUTEINDIRECT),
                                                     OP(COPYTILES),
                                                     OP(ENDEVENT),
                                                     OP(ENDEVENT),
                                                     OP(ENDEVENT),
                                                     OP(ENDEVENT),
                                                     OP(ENDEVENT),
                                                     OP(ENDEVENT),
                                                     OP(ENDEVENT),
                                                     OP(ENDEVENT)};
// Twelve markers fill indexes 0 to 11, and eight varied operations follow at 12 to 19. With 20
// completed, the first unfinished entry is the bare value 56 at index 20, so a report has to print
// an operation it has no name for right at the stopping point.
const D3D12_AUTO_BREADCRUMB_OP kNamelessHistory[22] = {OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(SETMARKER),
                                                       OP(BEGINEVENT),
                                                       OP(RESOURCEBARRIER),
                                                       OP(DRAWINSTANCED),
                                                       OP(DISPATCH),
                                                       OP(COPYBUFFERREGION),
                                                       OP(DISPATCHRAYS),
                                                       OP(ESTIMATEMOTION),
                                                       OP(ENDEVENT),
                                                       (D3D12_AUTO_BREADCRUMB_OP)56,
                                                       (D3D12_AUTO_BREADCRUMB_OP)300};
// One operation is complete, so the list stopped at the first DISPATCH, index 1.
const D3D12_AUTO_BREADCRUMB_OP kWideHistory[4] = {OP(BEGINEVENT), OP(DISPATCH), OP(DISPATCH),
                                                  OP(ENDEVENT)};
// Shared by two nodes: kNone counts all seven entries, while kDone counts only the first five.
// Shortening it below seven would let a reader of kNone run past the end.
const D3D12_AUTO_BREADCRUMB_OP kShortHistory[7] = {
    OP(DRAWINSTANCED), OP(DRAWINSTANCED), OP(DRAWINSTANCED), OP(DRAWINSTANCED),
    OP(DRAWINSTANCED), OP(DRAWINSTANCED), OP(DRAWINSTANCED)};
#undef OP

// Nodes hold a pointer to the last completed value and not the value itself, so each number needs
// static storage of its own. It counts finished operations, which makes it also the index of the
// first unfinished one.
const UINT32 kShadowLast = 3, kNamelessLast = 20, kWideLast = 1, kDoneLast = 5, kNoneLast = 0;
// Both wide names contain U+00F3, which takes two bytes (C3 B3) in UTF-8, so the converted text is
// longer in bytes than in characters.
const wchar_t kWideListName[] = L"P\u00f3s-processo";
const wchar_t kWideQueueName[] = L"Fila de c\u00f3pia";

// Makes a recognisable pointer value with no object behind it. A reader may print or compare these
// pointers but must not call through them.
#define FAKE(type, value) reinterpret_cast<type*>((uintptr_t)(value))
// The nodes are defined from tail to head because each one takes the address of the next. This is
// the tail, so its next pointer is null. Its last value of 0 against a count of 7 describes a list
// that never completed an operation.
const D3D12_AUTO_BREADCRUMB_NODE kNone = {"ListaParada",
                                          nullptr,
                                          "FilaDireta",
                                          nullptr,
                                          FAKE(ID3D12GraphicsCommandList, 0xA5),
                                          FAKE(ID3D12CommandQueue, 0xB1),
                                          7,
                                          &kNoneLast,
                                          kShortHistory,
                                          nullptr};
// The last value equals the count, 5 of 5, so there is no unfinished operation. Index 5 still
// exists in the shared array but lies outside this list, and a reader must not report it as the
// stopping point.
const D3D12_AUTO_BREADCRUMB_NODE kDone = {"ListaPronta",
                                          nullptr,
                                          "FilaDireta",
                                          nullptr,
                                          FAKE(ID3D12GraphicsCommandList, 0xA4),
                                          FAKE(ID3D12CommandQueue, 0xB1),
                                          5,
                                          &kDoneLast,
                                          kShortHistory,
                                          &kNone};
// Only the wide name fields are set, so a reader that looks at the narrow ones alone would take
// this list for nameless. It is also the one node on queue 0xB2.
const D3D12_AUTO_BREADCRUMB_NODE kWide = {nullptr,
                                          kWideListName,
                                          nullptr,
                                          kWideQueueName,
                                          FAKE(ID3D12GraphicsCommandList, 0xA3),
                                          FAKE(ID3D12CommandQueue, 0xB2),
                                          4,
                                          &kWideLast,
                                          kWideHistory,
                                          &kDone};
// All four name fields are null, which leaves the pointers 0xA2 and 0xB1 as the only
// identification. The queue pointer is the one that the other nodes call "FilaDireta", but the
// name is not repeated here.
const D3D12_AUTO_BREADCRUMB_NODE kNameless = {nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              FAKE(ID3D12GraphicsCommandList, 0xA2),
                                              FAKE(ID3D12CommandQueue, 0xB1),
                                              22,
                                              &kNamelessLast,
                                              kNamelessHistory,
                                              &kWide};
// Head of the chain, reached through StandinBreadcrumbs. Following the next pointers gives
// kShadow, kNameless, kWide, kDone and kNone, the same order as list pointers 0xA1 to 0xA5.
const D3D12_AUTO_BREADCRUMB_NODE kShadow = {"ListaSombras",
                                            nullptr,
                                            "FilaDireta",
                                            nullptr,
                                            FAKE(ID3D12GraphicsCommandList, 0xA1),
                                            FAKE(ID3D12CommandQueue, 0xB1),
                                            20,
                                            &kShadowLast,
                                            kShadowHistory,
                                            &kNameless};
#undef FAKE

// Tail of the freed list. The type is a bare number cast to the enumeration, so the report must
// cope with a value given without an enumerator.
const D3D12_DRED_ALLOCATION_NODE kFreedOld = {"Velho", nullptr, (D3D12_DRED_ALLOCATION_TYPE)26,
                                              nullptr};
// Head of the freed list, with neither a narrow nor a wide name, so only its type describes it.
const D3D12_DRED_ALLOCATION_NODE kFreedList = {nullptr, nullptr,
                                               D3D12_DRED_ALLOCATION_TYPE_COMMAND_LIST, &kFreedOld};
// Tail of the live list, named through the wide field only.
const D3D12_DRED_ALLOCATION_NODE kLiveHeap = {nullptr, L"HeapPrincipal",
                                              D3D12_DRED_ALLOCATION_TYPE_HEAP, nullptr};
// Head of the live list, named through the narrow field only. Together the two live nodes exercise
// both name fields in one walk.
const D3D12_DRED_ALLOCATION_NODE kLiveTexture = {"TexturaDoCeu", nullptr,
                                                 D3D12_DRED_ALLOCATION_TYPE_RESOURCE, &kLiveHeap};
} // namespace

// The flag is the breadcrumb setting D3D12CreateDevice recorded when the reference count was zero,
// so enabling DRED later does not change the answer for a live device. On refusal the output is
// left untouched, and callers must check the result before reading it.
HRESULT StandinBreadcrumbs(bool enabledAtCreation, D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* output) {
  if (!enabledAtCreation) return kNotCurrentlyAvailable;
  // The nodes are constant static data, so the caller neither frees nor changes them, and repeated
  // calls return the same chain.
  output->pHeadAutoBreadcrumbNode = &kShadow;
  return S_OK;
}

// Depends on the page fault setting alone, so a device may give breadcrumbs and refuse this, or
// the reverse. As above, a refusal writes nothing to the output.
HRESULT StandinPageFault(bool enabledAtCreation, D3D12_DRED_PAGE_FAULT_OUTPUT* output) {
  if (!enabledAtCreation) return kNotCurrentlyAvailable;
  output->PageFaultVA = 0x7FF00123000ull;
  // The live and freed allocations are two separate chains of two nodes each, both ending in null.
  // A node carries names and a type but no address, so nothing in the data ties the faulting
  // address to one allocation.
  output->pHeadExistingAllocationNode = &kLiveTexture;
  output->pHeadRecentFreedAllocationNode = &kFreedList;
  return S_OK;
}
