// The plug-in's fixed name tables: HRESULTs, breadcrumb operations and DRED allocation types.
// Pure lookups over constant data, so exception handlers and the dying process may call them.
// The names are plain text here, so they print whatever the build's Direct3D headers know.
#include "gpu/gpu.h"
#include "gpu/named_value.h"

namespace {
// Three constant tables of value and name pairs feed one linear search, and each public function
// only picks its table and the text for a miss. The HRESULT rows are spliced in from an include
// file, so a row added there needs no change here. Nothing is written or allocated and no state is
// shared, so calls need no set-up or order and may overlap on several threads.
const NamedValue kResultNames[] = {
#include "gpu/result_name_table.inc"
};

// D3D12_AUTO_BREADCRUMB_OP; 56 is not a value of the enumeration.
const NamedValue kBreadcrumbOps[] = {
    {0, "SETMARKER"},
    {1, "BEGINEVENT"},
    {2, "ENDEVENT"},
    {3, "DRAWINSTANCED"},
    {4, "DRAWINDEXEDINSTANCED"},
    {5, "EXECUTEINDIRECT"},
    {6, "DISPATCH"},
    {7, "COPYBUFFERREGION"},
    {8, "COPYTEXTUREREGION"},
    {9, "COPYRESOURCE"},
    {10, "COPYTILES"},
    {11, "RESOLVESUBRESOURCE"},
    {12, "CLEARRENDERTARGETVIEW"},
    {13, "CLEARUNORDEREDACCESSVIEW"},
    {14, "CLEARDEPTHSTENCILVIEW"},
    {15, "RESOURCEBARRIER"},
    {16, "EXECUTEBUNDLE"},
    {17, "PRESENT"},
    {18, "RESOLVEQUERYDATA"},
    {19, "BEGINSUBMISSION"},
    {20, "ENDSUBMISSION"},
    {21, "DECODEFRAME"},
    {22, "PROCESSFRAMES"},
    {23, "ATOMICCOPYBUFFERUINT"},
    {24, "ATOMICCOPYBUFFERUINT64"},
    {25, "RESOLVESUBRESOURCEREGION"},
    {26, "WRITEBUFFERIMMEDIATE"},
    {27, "DECODEFRAME1"},
    {28, "SETPROTECTEDRESOURCESESSION"},
    {29, "DECODEFRAME2"},
    {30, "PROCESSFRAMES1"},
    {31, "BUILDRAYTRACINGACCELERATIONSTRUCTURE"},
    {32, "EMITRAYTRACINGACCELERATIONSTRUCTUREPOSTBUILDINFO"},
    {33, "COPYRAYTRACINGACCELERATIONSTRUCTURE"},
    {34, "DISPATCHRAYS"},
    {35, "INITIALIZEMETACOMMAND"},
    {36, "EXECUTEMETACOMMAND"},
    {37, "ESTIMATEMOTION"},
    {38, "RESOLVEMOTIONVECTORHEAP"},
    {39, "SETPIPELINESTATE1"},
    {40, "INITIALIZEEXTENSIONCOMMAND"},
    {41, "EXECUTEEXTENSIONCOMMAND"},
    {42, "DISPATCHMESH"},
    {43, "ENCODEFRAME"},
    {44, "RESOLVEENCODEROUTPUTMETADATA"},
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

// D3D12_DRED_ALLOCATION_TYPE; the enumeration starts at 19 and has gaps.
const NamedValue kAllocationTypes[] = {
    {0xFFFFFFFF, "INVALID"},
    {19, "COMMAND_QUEUE"},
    {20, "COMMAND_ALLOCATOR"},
    {21, "PIPELINE_STATE"},
    {22, "COMMAND_LIST"},
    {23, "FENCE"},
    {24, "DESCRIPTOR_HEAP"},
    {25, "HEAP"},
    {27, "QUERY_HEAP"},
    {28, "COMMAND_SIGNATURE"},
    {29, "PIPELINE_LIBRARY"},
    {30, "VIDEO_DECODER"},
    {32, "VIDEO_PROCESSOR"},
    {34, "RESOURCE"},
    {35, "PASS"},
    {36, "CRYPTOSESSION"},
    {37, "CRYPTOSESSIONPOLICY"},
    {38, "PROTECTEDRESOURCESESSION"},
    {39, "VIDEO_DECODER_HEAP"},
    {40, "COMMAND_POOL"},
    {41, "COMMAND_RECORDER"},
    {42, "STATE_OBJECT"},
    {43, "METACOMMAND"},
    {44, "SCHEDULINGGROUP"},
    {45, "VIDEO_MOTION_ESTIMATOR"},
    {46, "VIDEO_MOTION_VECTOR_HEAP"},
    {47, "VIDEO_EXTENSION_COMMAND"},
    {48, "VIDEO_ENCODER"},
    {49, "VIDEO_ENCODER_HEAP"},
};

// Taking the table by reference to array lets the compiler deduce N, so the bound follows the rows
// when one is added or removed. A plain pointer would lose that count and not compile here.
template <size_t N>
const char* Lookup(const NamedValue (&table)[N], uint32_t value, const char* unknown) {
  // Rows are matched by value, never used as an index, because the values have gaps: breadcrumb
  // operation 57 sits at index 56. Row order is therefore free, but if a value appears twice the
  // first row wins.
  for (size_t i = 0; i < N; ++i)
    if (table[i].value == value) return table[i].name;
  // The caller's own text comes back on a miss, so the result can go straight to a %s without a
  // null check.
  return unknown;
}
} // namespace

// HRESULT is signed while the rows hold unsigned values. The cast keeps the bit pattern, so a
// failure code such as 0x887A0005, negative as an HRESULT, is compared as 0x887A0005.
const char* ResultName(HRESULT result) {
  return Lookup(kResultNames, (uint32_t)result, "sem nome na tabela");
}

// Operation 56 matches no row, so the search runs to the end and gives "?".
const char* BreadcrumbOpName(uint32_t op) { return Lookup(kBreadcrumbOps, op, "?"); }

// Type 22 stops at the fifth row with "COMMAND_LIST"; 26 falls in a gap and gives "?".
const char* AllocationTypeName(uint32_t type) { return Lookup(kAllocationTypes, type, "?"); }
