// Name tables checked against the vendor's own headers: each enumerator's value must print its
// own name, so a value typed wrongly in the table shows up here.
#include <gtest/gtest.h>

#include "gpu/gpu.h"
// The vendor header asks for a newer rpcndr.h than MinGW-w64's; taken first, its guard holds.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

namespace {
// Tables of value and name pairs are built from the Direct3D headers and compared with what the
// lookup functions return. Each table row takes both halves from one symbol where the header has
// it, so the expected name can't drift from its value. The operation and allocation tables are
// used twice: once as names that must be found, and once as the exclusion list for a sweep in
// which the remaining values must give the fallback text. A name added to a lookup function
// therefore needs a row here too, or the sweep fails.
struct Case {
  uint32_t value;
  const char* name;
};

// The # operator takes its argument unexpanded, so NAMED(S_OK) yields the text "S_OK" even though
// S_OK is itself a macro, while the cast beside it gets the expanded value.
#define NAMED(symbol) \
  { (uint32_t)(symbol), #symbol }
// Pastes the suffix onto the enumerator's prefix for the value and keeps the suffix alone as the
// text, because the lookup returns "DISPATCH" and not the full enumerator name.
#define OP(suffix) \
  { (uint32_t) D3D12_AUTO_BREADCRUMB_OP_##suffix, #suffix }
#define ALLOCATION(suffix) \
  { (uint32_t) D3D12_DRED_ALLOCATION_TYPE_##suffix, #suffix }

// Codes are held unsigned and cast back to HRESULT for the call, which keeps the bit pattern of
// failure codes with the top bit set.
const Case kKnownResults[] = {
    NAMED(S_OK),
    NAMED(E_NOTIMPL),
    NAMED(E_NOINTERFACE),
    NAMED(E_POINTER),
    NAMED(E_ABORT),
    NAMED(E_FAIL),
    NAMED(E_UNEXPECTED),
    NAMED(E_ACCESSDENIED),
    NAMED(E_OUTOFMEMORY),
    NAMED(E_INVALIDARG),
    NAMED(DXGI_ERROR_INVALID_CALL),
    NAMED(DXGI_ERROR_NOT_FOUND),
    NAMED(DXGI_ERROR_UNSUPPORTED),
    NAMED(DXGI_ERROR_DEVICE_REMOVED),
    NAMED(DXGI_ERROR_DEVICE_HUNG),
    NAMED(DXGI_ERROR_DEVICE_RESET),
    NAMED(DXGI_ERROR_WAS_STILL_DRAWING),
    NAMED(DXGI_ERROR_DRIVER_INTERNAL_ERROR),
    NAMED(DXGI_ERROR_NOT_CURRENTLY_AVAILABLE),
    NAMED(DXGI_ERROR_SESSION_DISCONNECTED),
    NAMED(DXGI_ERROR_ACCESS_DENIED),
    NAMED(DXGI_ERROR_SDK_COMPONENT_MISSING),
    NAMED(D3D12_ERROR_ADAPTER_NOT_FOUND),
    NAMED(D3D12_ERROR_DRIVER_VERSION_MISMATCH),
};

// Neighbours of known codes and success codes other than S_OK have no name. 0x887A0026 is
// DXGI_ERROR_ACCESS_LOST: it must not borrow the session name, which belongs to 0x887A0028.
const uint32_t kUnnamedResults[] = {0x887A0003, 0x80004000, 0x00000001, 0x80004006, 0x887A0021,
                                    0x887A0026, 0x887E0000, 0x887E0003, 0xFFFFFFFF, 0x8007000D};

// Every operation the vendor header of this build knows, then the later ones by their numbers.
const Case kKnownOps[] = {
    OP(SETMARKER),
    OP(BEGINEVENT),
    OP(ENDEVENT),
    OP(DRAWINSTANCED),
    OP(DRAWINDEXEDINSTANCED),
    OP(EXECUTEINDIRECT),
    OP(DISPATCH),
    OP(COPYBUFFERREGION),
    OP(COPYTEXTUREREGION),
    OP(COPYRESOURCE),
    OP(COPYTILES),
    OP(RESOLVESUBRESOURCE),
    OP(CLEARRENDERTARGETVIEW),
    OP(CLEARUNORDEREDACCESSVIEW),
    OP(CLEARDEPTHSTENCILVIEW),
    OP(RESOURCEBARRIER),
    OP(EXECUTEBUNDLE),
    OP(PRESENT),
    OP(RESOLVEQUERYDATA),
    OP(BEGINSUBMISSION),
    OP(ENDSUBMISSION),
    OP(DECODEFRAME),
    OP(PROCESSFRAMES),
    OP(ATOMICCOPYBUFFERUINT),
    OP(ATOMICCOPYBUFFERUINT64),
    OP(RESOLVESUBRESOURCEREGION),
    OP(WRITEBUFFERIMMEDIATE),
    OP(DECODEFRAME1),
    OP(SETPROTECTEDRESOURCESESSION),
    OP(DECODEFRAME2),
    OP(PROCESSFRAMES1),
    OP(BUILDRAYTRACINGACCELERATIONSTRUCTURE),
    OP(EMITRAYTRACINGACCELERATIONSTRUCTUREPOSTBUILDINFO),
    OP(COPYRAYTRACINGACCELERATIONSTRUCTURE),
    OP(DISPATCHRAYS),
    OP(INITIALIZEMETACOMMAND),
    OP(EXECUTEMETACOMMAND),
    OP(ESTIMATEMOTION),
    OP(RESOLVEMOTIONVECTORHEAP),
    OP(SETPIPELINESTATE1),
    OP(INITIALIZEEXTENSIONCOMMAND),
    OP(EXECUTEEXTENSIONCOMMAND),
    OP(DISPATCHMESH),
    OP(ENCODEFRAME),
    OP(RESOLVEENCODEROUTPUTMETADATA),
    {45, "BARRIER"},
    {46, "BEGIN_COMMAND_LIST"},
    {47, "DISPATCHGRAPH"},
    {48, "SETPROGRAM"},
    {49, "ENCODEFRAME1"},
    {50, "RESOLVEENCODEROUTPUTMETADATA1"},
    {51, "RESOLVEINPUTPARAMLAYOUT"},
    {52, "PROCESSFRAMES2"},
    {53, "SET_WORK_GRAPH_MAXIMUM_GPU_INPUT_RECORDS"},
    {54, "WAITBARRIER"},
    {55, "SIGNALBARRIER"},
    {57, "COPYBUFFERREGIONS"},
    {58, "COPYTEXTUREREGIONS"},
    {59, "COPYRESOURCES"},
    {60, "ASYNCCOPYTILES"},
    {61, "ASYNCRESOLVESUBRESOURCEREGION"},
    {62, "ASYNCRESOLVEQUERYDATA"},
    {63, "CLEARBOUNDDEPTHSTENCILVIEW"},
    {64, "CLEARBOUNDRENDERTARGETVIEWS"},
    {65, "CLEARTEXTURESUBRESOURCES"},
    {66, "FILLBUFFERS"},
    {255, "NONE"},
};

// INVALID is 0xFFFFFFFF in the header, far from the other values, so a lookup that covers only the
// dense range would miss it.
const Case kKnownAllocations[] = {
    ALLOCATION(INVALID),
    ALLOCATION(COMMAND_QUEUE),
    ALLOCATION(COMMAND_ALLOCATOR),
    ALLOCATION(PIPELINE_STATE),
    ALLOCATION(COMMAND_LIST),
    ALLOCATION(FENCE),
    ALLOCATION(DESCRIPTOR_HEAP),
    ALLOCATION(HEAP),
    ALLOCATION(QUERY_HEAP),
    ALLOCATION(COMMAND_SIGNATURE),
    ALLOCATION(PIPELINE_LIBRARY),
    ALLOCATION(VIDEO_DECODER),
    ALLOCATION(VIDEO_PROCESSOR),
    ALLOCATION(RESOURCE),
    ALLOCATION(PASS),
    ALLOCATION(CRYPTOSESSION),
    ALLOCATION(CRYPTOSESSIONPOLICY),
    ALLOCATION(PROTECTEDRESOURCESESSION),
    ALLOCATION(VIDEO_DECODER_HEAP),
    ALLOCATION(COMMAND_POOL),
    ALLOCATION(COMMAND_RECORDER),
    ALLOCATION(STATE_OBJECT),
    ALLOCATION(METACOMMAND),
    ALLOCATION(SCHEDULINGGROUP),
    ALLOCATION(VIDEO_MOTION_ESTIMATOR),
    ALLOCATION(VIDEO_MOTION_VECTOR_HEAP),
    ALLOCATION(VIDEO_EXTENSION_COMMAND),
    ALLOCATION(VIDEO_ENCODER),
    ALLOCATION(VIDEO_ENCODER_HEAP),
};

// The count is passed along because an array argument decays to a pointer and loses its length.
bool InTable(const Case* table, size_t count, uint32_t value) {
  for (size_t i = 0; i < count; ++i)
    if (table[i].value == value) return true;
  return false;
}
} // namespace

TEST(ResultName, NamesEveryKnownCode) {
  // EXPECT_STREQ compares the characters; comparing the returned pointers would say nothing about
  // the text.
  for (const Case& c : kKnownResults)
    EXPECT_STREQ(c.name, ResultName((HRESULT)c.value)) << std::hex << c.value;
}

TEST(ResultName, UnknownCodesHaveTheFixedText) {
  // Unknown codes get a real string, so a caller can put the result straight into a log line.
  for (uint32_t code : kUnnamedResults)
    EXPECT_STREQ("sem nome na tabela", ResultName((HRESULT)code)) << std::hex << code;
}

TEST(BreadcrumbOpName, NamesEveryOperation) {
  for (const Case& c : kKnownOps) EXPECT_STREQ(c.name, BreadcrumbOpName(c.value)) << c.value;
}

TEST(BreadcrumbOpName, EverythingElseIsAQuestionMark) {
  // 56 is a hole in the enumeration; sweep past NONE and probe the far end of the range.
  const size_t count = sizeof kKnownOps / sizeof kKnownOps[0];
  // 45 rows come from the header and 22 are written by number: 45 to 55, 57 to 66, and 255. The
  // fixed total makes a dropped or added row show up, and has to be changed together with the
  // table.
  EXPECT_EQ(67u, count);
  // All 67 listed values lie below 1024, so the sweep probes the other 957, including 56 and
  // everything from 67 to 254.
  for (uint32_t op = 0; op < 1024; ++op) {
    if (!InTable(kKnownOps, count, op)) {
      EXPECT_STREQ("?", BreadcrumbOpName(op)) << op;
    }
  }
  EXPECT_STREQ("?", BreadcrumbOpName(0xFFFFFFFF));
  // This is the first value that turns negative as a signed 32-bit number, so a range check done
  // in signed arithmetic would let it through.
  EXPECT_STREQ("?", BreadcrumbOpName(0x80000000));
}

TEST(AllocationTypeName, NamesEveryType) {
  for (const Case& c : kKnownAllocations)
    EXPECT_STREQ(c.name, AllocationTypeName(c.value)) << c.value;
}

TEST(AllocationTypeName, EverythingElseIsAQuestionMark) {
  // The enumeration starts at 19 and skips 26, 31 and 33.
  const size_t count = sizeof kKnownAllocations / sizeof kKnownAllocations[0];
  // Values 19 to 49 are 31 numbers; less the three gaps that leaves 28, and INVALID makes 29.
  EXPECT_EQ(29u, count);
  for (uint32_t type = 0; type < 1024; ++type) {
    // INVALID lies outside the sweep, so 28 values are skipped here and 996 are probed.
    if (!InTable(kKnownAllocations, count, type)) {
      EXPECT_STREQ("?", AllocationTypeName(type)) << type;
    }
  }
  // The direct neighbour of INVALID: only 0xFFFFFFFF itself may have a name at this end of the
  // range.
  EXPECT_STREQ("?", AllocationTypeName(0xFFFFFFFE));
}
