// The per-code-address memory of the C++ throw walk: function-table answers and unwind steps,
// each valid in the module-unload generation it was found in. Called by the unwinder and by the
// C++ repeat's own short walk; a static table that is only ever tried, never waited for.
#include <string.h>

#include "core/core.h"
#include "inspect/inspect_internal.h"

namespace {
const int kFunctionEntrySlots = 64; // a power of two; direct-mapped by code address
const int kRegisterCount = 16;      // Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8..R15
const int kRspIndex = 4;
// Frames above this size are always unwound by the system: a step is learnt on stacks of markers
// made on this thread's stack.
const size_t kMaxStepBytes = 2048;
const int kMarkerSlots = (int)(kMaxStepBytes / 8) + 2;
// Slot i of a learning stack holds its tag + i, far from any address or small value: what a
// register was restored from shows in it. The frame register's stack has the second tag.
const DWORD64 kStackMarker = 0x5AFE5AFE00000000ull;
const SHORT kNotRestored = -1;

enum StepState {
  kStepUnknown = 0, // not learnt yet
  kStepUnusable,    // the system's unwinder is needed: a machine frame, a frame above
                    // kMaxStepBytes, or a step that did not come out the same as the system's
  kStepKnown,
};

// What RtlVirtualUnwind does from one code address: every slot it reads lies at a fixed offset
// from one base, the stack pointer or the frame register less its offset (which of the two
// depends only on where the address lies: prologue, body or epilogue). From there the caller's
// Rip lies at base + returnSlot, its Rsp 8 above, and each restored register at its own offset.
// The offsets depend only on the code address and the unwind data, which stay the same while
// the module stays loaded; a machine frame reads the caller's Rsp from the stack and is never
// learnt.
struct LearnedStep {
  LONG state;
  int baseRegister;  // kRspIndex, or the frame register
  USHORT baseOffset; // base = that register - baseOffset
  USHORT returnSlot;
  USHORT reach;                   // bytes above the base the step reads
  SHORT saved[kRegisterCount];    // offset from the base, or kNotRestored
  SHORT savedXmm[kRegisterCount]; // the same for Xmm0..Xmm15
};

struct RememberedCode {
  LONG generation;
  DWORD64 address;
  DWORD64 imageBase;
  PRUNTIME_FUNCTION entry;
  LearnedStep step;
};

// `sequence` is odd while a writer fills the slot; readers that see it change discard what they
// read, and a writer that finds it odd gives up, so no one ever waits.
struct CodeSlot {
  volatile LONG sequence;
  RememberedCode code;
};
// Written by any thread that looked up or learnt something new; read by every throw's walk.
CodeSlot codeSlots[kFunctionEntrySlots];

CodeSlot* SlotOf(DWORD64 address) {
  return &codeSlots[((address >> 2) ^ (address >> 11)) & (kFunctionEntrySlots - 1)];
}

// x86-64 keeps loads in program order: a reader of a slot needs only the compiler kept from
// moving its loads across the sequence reads; a full fence would cost every frame of a walk.
#if defined(_MSC_VER)
#define ZK_LOADS_IN_ORDER() _ReadWriteBarrier()
#else
#define ZK_LOADS_IN_ORDER() __asm__ __volatile__("" ::: "memory")
#endif

bool ReadSlot(DWORD64 address, LONG generation, RememberedCode* code) {
  CodeSlot* slot = SlotOf(address);
  LONG before = slot->sequence;
  if (before & 1) return false;
  ZK_LOADS_IN_ORDER();
  *code = slot->code;
  ZK_LOADS_IN_ORDER();
  return slot->sequence == before && code->generation == generation && code->address == address;
}

// Runs `fill` on the slot of `address` unless another writer holds it.
template <typename Fill>
void WriteSlot(DWORD64 address, Fill fill) {
  CodeSlot* slot = SlotOf(address);
  LONG before = slot->sequence;
  if ((before & 1) || InterlockedCompareExchange(&slot->sequence, before + 1, before) != before)
    return;
  fill(&slot->code);
  InterlockedExchange(&slot->sequence, before + 2);
}

void RememberEntry(DWORD64 address, LONG generation, DWORD64 imageBase, PRUNTIME_FUNCTION entry) {
  WriteSlot(address, [&](RememberedCode* code) {
    code->generation = generation;
    code->address = address;
    code->imageBase = imageBase;
    code->entry = entry;
    code->step.state = kStepUnknown;
  });
}

void RememberStep(DWORD64 address, LONG generation, const LearnedStep& step) {
  WriteSlot(address, [&](RememberedCode* code) {
    if (code->generation == generation && code->address == address) code->step = step;
  });
}

// The step's base for these registers; 0 when its slots do not all lie in this thread's stack.
uintptr_t StackBaseOf(const LearnedStep& step, const DWORD64* registers) {
  uintptr_t base = (uintptr_t)registers[step.baseRegister] - step.baseOffset;
  return base % 8 == 0 && InOwnStack(base, step.reach) ? base : 0;
}

DWORD64 ReadSlotAt(uintptr_t base, int offset) { return *(const DWORD64*)(base + offset); }

// The step applied from `base`, whose slots the caller knows to be readable; `xmm` may be null.
void ApplyStep(const LearnedStep& step, uintptr_t base, DWORD64* registers, DWORD64* rip,
               M128A* xmm) {
  for (int r = 0; r < kRegisterCount; ++r)
    if (step.saved[r] != kNotRestored) registers[r] = ReadSlotAt(base, step.saved[r]);
  for (int x = 0; xmm && x < kRegisterCount; ++x)
    if (step.savedXmm[x] != kNotRestored)
      memcpy(&xmm[x], (const void*)(base + step.savedXmm[x]), sizeof(M128A));
  *rip = ReadSlotAt(base, step.returnSlot);
  registers[kRspIndex] = base + step.returnSlot + 8;
}

// A learning stack: slot i holds `tag` + i, so a value read from it names its slot.
struct MarkedStack {
  DWORD64 tag;
  DWORD64 slots[kMarkerSlots];
};

void Mark(MarkedStack* stack, DWORD64 tag) {
  stack->tag = tag;
  for (int i = 0; i < kMarkerSlots; ++i) stack->slots[i] = tag + i;
}

// The byte offset of the slot `value` was read from, or -1 when it was read from none.
int MarkedOffset(const MarkedStack& stack, DWORD64 value) {
  DWORD64 slot = value - stack.tag;
  return slot < (DWORD64)kMarkerSlots ? 8 * (int)slot : -1;
}

// Where a register came back from: -1 when unchanged, -2 when from nowhere a step explains.
int RestoredFrom(const MarkedStack& stack, DWORD64 value, DWORD64 before) {
  if (value == before) return -1;
  int offset = MarkedOffset(stack, value);
  return offset >= 0 ? offset : -2;
}

// Reads the step off a learner unwound from the stack `from`; false when anything came back that
// no step explains.
bool ReadStep(const CONTEXT& learner, const DWORD64* before, const MarkedStack& from,
              LearnedStep* step) {
  DWORD64 moved = learner.Rsp - (DWORD64)(uintptr_t)from.slots;
  if (moved < 8 || moved > kMaxStepBytes || moved % 8 != 0) return false;
  step->returnSlot = (USHORT)(moved - 8);
  if (MarkedOffset(from, learner.Rip) != step->returnSlot) return false;
  size_t reach = moved;
  const DWORD64* registers = &learner.Rax;
  for (int r = 0; r < kRegisterCount; ++r) {
    int offset = r == kRspIndex ? -1 : RestoredFrom(from, registers[r], before[r]);
    if (offset == -2) return false;
    step->saved[r] = offset < 0 ? kNotRestored : (SHORT)offset;
    if (offset >= 0 && (size_t)offset + 8 > reach) reach = offset + 8;
  }
  const M128A* xmm = &learner.Xmm0;
  for (int x = 0; x < kRegisterCount; ++x) {
    step->savedXmm[x] = kNotRestored;
    if (xmm[x].Low == 0 && xmm[x].High == 0) continue;
    int offset = MarkedOffset(from, (DWORD64)xmm[x].Low);
    if (offset < 0 || (DWORD64)xmm[x].High != (DWORD64)xmm[x].Low + 1) return false;
    step->savedXmm[x] = (SHORT)offset;
    if ((size_t)offset + 16 > reach) reach = offset + 16;
  }
  if (reach > kMaxStepBytes + 8) return false;
  step->reach = (USHORT)reach;
  step->state = kStepKnown;
  return true;
}

// Unwinds a copy of the frame at `address` whose stack pointer and frame register each point at a
// stack of markers, and reads the step off the registers it comes back with.
ZK_NOINLINE bool LearnStep(DWORD64 imageBase, PRUNTIME_FUNCTION entry, DWORD64 address,
                           int frameRegister, size_t frameOffset, LearnedStep* step) {
  MarkedStack belowRsp, belowFrame;
  Mark(&belowRsp, kStackMarker);
  Mark(&belowFrame, kStackMarker + 0x10000);
  CONTEXT learner;
  memset(&learner, 0, sizeof learner);
  learner.ContextFlags = CONTEXT_FULL;
  learner.Rip = address;
  learner.Rsp = (DWORD64)(uintptr_t)belowRsp.slots;
  DWORD64* registers = &learner.Rax;
  if (frameRegister != 0) registers[frameRegister] = (uintptr_t)belowFrame.slots + frameOffset;
  DWORD64 before[kRegisterCount];
  memcpy(before, registers, sizeof before);
  PVOID handlerData = nullptr;
  DWORD64 establisherFrame = 0;
  RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, address, entry, &learner, &handlerData,
                   &establisherFrame, nullptr);
  step->baseRegister = kRspIndex;
  step->baseOffset = 0;
  if (ReadStep(learner, before, belowRsp, step)) return true;
  step->baseRegister = frameRegister;
  step->baseOffset = (USHORT)frameOffset;
  return frameRegister != 0 && ReadStep(learner, before, belowFrame, step);
}

// The learnt step must bring the real frame exactly where the system's unwinder brought it.
bool SameAsUnwound(const LearnedStep& step, const CONTEXT& before, const CONTEXT& unwound) {
  CONTEXT stepped = before;
  uintptr_t base = (uintptr_t)(&stepped.Rax)[step.baseRegister] - step.baseOffset;
  ApplyStep(step, base, &stepped.Rax, &stepped.Rip, &stepped.Xmm0);
  return stepped.Rip == unwound.Rip &&
         memcmp(&stepped.Rax, &unwound.Rax, kRegisterCount * sizeof(DWORD64)) == 0 &&
         memcmp(&stepped.Xmm0, &unwound.Xmm0, kRegisterCount * sizeof(M128A)) == 0;
}
} // namespace

PRUNTIME_FUNCTION LookupFunctionEntryRemembered(DWORD64 address, DWORD64* imageBase) {
  // Read before the lookup: an unload during it leaves the answer filed under a past generation.
  return LookupFunctionEntryIn(ModuleUnloadGeneration(), address, imageBase);
}

PRUNTIME_FUNCTION LookupFunctionEntryIn(LONG generation, DWORD64 address, DWORD64* imageBase) {
  RememberedCode code;
  if (generation >= 0 && ReadSlot(address, generation, &code)) {
    *imageBase = code.imageBase;
    return code.entry;
  }
  *imageBase = 0;
  PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(address, imageBase, nullptr);
  // A leaf answer (no entry) is not kept: a module loaded there later is not an unload.
  if (entry && generation >= 0) RememberEntry(address, generation, *imageBase, entry);
  return entry;
}

bool UnwindRemembered(LONG generation, CONTEXT* frame) {
  RememberedCode code;
  if (generation < 0 || !ReadSlot(frame->Rip, generation, &code) || code.step.state != kStepKnown)
    return false;
  uintptr_t base = StackBaseOf(code.step, &frame->Rax);
  if (base == 0) return false;
  ApplyStep(code.step, base, &frame->Rax, &frame->Rip, &frame->Xmm0);
  return true;
}

void UnwindAndRemember(LONG generation, DWORD64 imageBase, PRUNTIME_FUNCTION entry,
                       int frameRegister, size_t frameOffset, CONTEXT* frame) {
  RememberedCode code;
  bool learning = generation >= 0 && ReadSlot(frame->Rip, generation, &code) &&
                  code.step.state == kStepUnknown && code.entry == entry;
  CONTEXT before;
  if (learning) before = *frame;
  PVOID handlerData = nullptr;
  DWORD64 establisherFrame = 0;
  RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, frame->Rip, entry, frame, &handlerData,
                   &establisherFrame, nullptr);
  if (!learning) return;
  LearnedStep step = {};
  if (!LearnStep(imageBase, entry, before.Rip, frameRegister, frameOffset, &step) ||
      !SameAsUnwound(step, before, *frame))
    step.state = kStepUnusable;
  RememberStep(before.Rip, generation, step);
}

bool StepToCallerRemembered(LONG generation, FrameRegisters* frame) {
  RememberedCode code;
  if (generation < 0 || !ReadSlot(frame->rip, generation, &code) || code.step.state != kStepKnown)
    return false;
  uintptr_t base = StackBaseOf(code.step, frame->registers);
  if (base == 0) return false;
  ApplyStep(code.step, base, frame->registers, &frame->rip, nullptr);
  return true;
}
