// Writing call stacks: unwinding a faulting context with the modules' unwind tables, and
// capturing the caller's own stack. Runs in exception handlers and hooks: every stack slot the
// unwinder will read is probed first, the walks are bounded, and the context copy lives on the
// stack. The C++ throw walk also unwinds with the steps remembered per code address
// (remembered_unwind).
#include <string.h>

#include "core/core.h"
#include "inspect/inspect_internal.h"

// The committed part of this thread's own stack is readable without asking the system: the walk
// of the C++ throw path stays free of system calls.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
bool InOwnStack(uintptr_t from, size_t length) {
  const NT_TIB* tib = (const NT_TIB*)NtCurrentTeb();
  return from >= (uintptr_t)tib->StackLimit && from + length >= from &&
         from + length <= (uintptr_t)tib->StackBase;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {
const int kMaxUnwoundFrames = 40;
const int kMaxCapturedFrames = 48;
const int kMaxWalkedFrames = 256; // frames unwound, folded runs included
const int kMaxChainedInfos = 8;   // chained unwind data is one or two levels deep in practice
const BYTE kChainInfoFlag = 0x4;  // UNW_FLAG_CHAININFO: a RUNTIME_FUNCTION follows the codes
const size_t kReturnSlot = 8;

// Unwind operation codes of the x64 unwind data, as the unwinder reads them.
enum UnwindOp {
  kPushNonvolatile = 0,
  kAllocLarge = 1,
  kAllocSmall = 2,
  kSetFramePointer = 3,
  kSaveNonvolatile = 4,
  kSaveNonvolatileFar = 5,
  kEpilogOrSaveXmm = 6,
  kSaveXmmFar = 7,
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
  kPushMachineFrame = 10,
};

// What the unwinder will read of one frame, measured from the frame's base.
struct FrameShape {
  size_t reach;       // bytes from the base: pushes, allocations, saved registers, return slot
  int frameRegister;  // 0 none, else the index of the register the frame is addressed from
  size_t frameOffset; // base = that register - frameOffset
  bool inPrologue;    // the frame register may not be set up yet
};

bool StackReadable(uintptr_t from, size_t length) {
  return InOwnStack(from, length) || IsReadable(from, length);
}

DWORD CodeWord(const BYTE* codes, int index) { return *(const USHORT*)(codes + 2 * index); }
DWORD CodeDword(const BYTE* codes, int index) {
  return CodeWord(codes, index) | (CodeWord(codes, index + 1) << 16);
}

size_t Larger(size_t a, size_t b) { return a > b ? a : b; }

// Adds one unwind info (and the ones it chains to) to `shape`; `below` is the frame size of the
// infos already read, which lie below this one. False when the data cannot be read or is unknown.
bool MeasureUnwindInfo(uintptr_t imageBase, DWORD unwindData, size_t below, int depth,
                       FrameShape* shape, ProbeMemo* memo) {
  uintptr_t info = imageBase + unwindData;
  if (depth >= kMaxChainedInfos || !IsReadableRemembered(memo, info, 4)) return false;
  const BYTE* header = (const BYTE*)info;
  BYTE flags = header[0] >> 3;
  int count = header[2];
  size_t codeBytes = 2 * (size_t)((count + 1) & ~1);
  bool chained = (flags & kChainInfoFlag) != 0;
  if (!IsReadableRemembered(memo, info + 4, codeBytes + (chained ? sizeof(RUNTIME_FUNCTION) : 0)))
    return false;
  if (shape->frameRegister == 0) {
    shape->frameRegister = header[3] & 0xF;
    shape->frameOffset = 16 * (size_t)(header[3] >> 4);
  }
  const BYTE* codes = header + 4;
  size_t frame = 0, reach = 0;
  for (int i = 0; i < count;) {
    int op = codes[2 * i + 1] & 0xF, opInfo = codes[2 * i + 1] >> 4;
    int slots = 1;
    switch (op) {
    case kPushNonvolatile: frame += 8; break;
    case kAllocLarge:
      slots = opInfo == 0 ? 2 : 3;
      if (i + slots > count) return false;
      frame += opInfo == 0 ? 8 * (size_t)CodeWord(codes, i + 1) : CodeDword(codes, i + 1);
      break;
    case kAllocSmall: frame += 8 * (size_t)opInfo + 8; break;
    case kSetFramePointer: break;
    case kSaveNonvolatile:
    case kSaveXmm128:
      slots = 2;
      if (i + slots > count) return false;
      reach = Larger(reach, (op == kSaveXmm128 ? 16 : 8) * ((size_t)CodeWord(codes, i + 1) + 1));
      break;
    case kSaveNonvolatileFar:
    case kSaveXmm128Far:
      slots = 3;
      if (i + slots > count) return false;
      reach = Larger(reach, CodeDword(codes, i + 1) + 16);
      break;
    case kEpilogOrSaveXmm: slots = 2; break;
    case kSaveXmmFar: slots = 3; break;
    case kPushMachineFrame: reach = Larger(reach, frame + (opInfo ? 48 : 40)); break;
    default: return false;
    }
    i += slots;
  }
  shape->reach = Larger(shape->reach, below + Larger(frame + kReturnSlot, reach));
  if (!chained) return true;
  const RUNTIME_FUNCTION* next = (const RUNTIME_FUNCTION*)(codes + codeBytes);
  return MeasureUnwindInfo(imageBase, next->UnwindData, below + frame, depth + 1, shape, memo);
}

// The lowest stack address the unwinder reads from: the frame register's base once the prologue
// has set it up, else the stack pointer.
uintptr_t FrameBase(const CONTEXT* frame, const FrameShape& shape) {
  if (shape.frameRegister == 0 || shape.inPrologue) return (uintptr_t)frame->Rsp;
  const DWORD64* registers = &frame->Rax; // Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8..R15
  return (uintptr_t)registers[shape.frameRegister] - shape.frameOffset;
}

} // namespace

UnwindStep UnwindOneFrame(CONTEXT* frame, ProbeMemo* memo) {
  // Read before the lookup: an unload during it leaves what it found filed under a past generation.
  LONG generation = memo && memo->images ? ModuleUnloadGeneration() : -1;
  if (UnwindRemembered(generation, frame)) return kUnwound;
  DWORD64 imageBase = 0;
  PRUNTIME_FUNCTION entry = memo && memo->images
                                ? LookupFunctionEntryIn(generation, frame->Rip, &imageBase)
                                : RtlLookupFunctionEntry(frame->Rip, &imageBase, nullptr);
  if (!entry) return kLeafFrame;
  FrameShape shape = {};
  if (!MeasureUnwindInfo((uintptr_t)imageBase, entry->UnwindData, 0, 0, &shape, memo))
    return kUnwindBlocked;
  const BYTE* header = (const BYTE*)(uintptr_t)(imageBase + entry->UnwindData);
  shape.inPrologue = frame->Rip - (imageBase + entry->BeginAddress) < header[1];
  // Inside a prologue or an epilogue the unwinder reads upward from the stack pointer instead of
  // the frame's base; both ranges are probed.
  uintptr_t top = (uintptr_t)frame->Rsp, base = FrameBase(frame, shape);
  if (!StackReadable(top, shape.reach)) return kUnwindBlocked;
  if (base != top && !StackReadable(base, shape.reach)) return kUnwindBlocked;
  UnwindAndRemember(generation, imageBase, entry, shape.frameRegister, shape.frameOffset, frame);
  return kUnwound;
}

namespace {
// A run of frames at one address (recursion), written as one line when the run ends: "#03 x+0x45DD
// (repetido 37 vezes)". Frame numbers stay the depth in the stack, so the next line skips ahead.
struct FrameRun {
  uintptr_t address;
  int index;
  int count;
  char text[kFrameTextSize];
};

void WriteFrameRun(const FrameRun& run) {
  if (run.count == 0) return;
  if (run.count == 1) LogLine("    #%02d %s", run.index, run.text);
  else LogLine("    #%02d %s (repetido %d vezes)", run.index, run.text, run.count);
}

// The functions every thread starts in (kernel32's thunk, ntdll's start routine): below them a
// stack holds no more calls, and what a walk still finds there is stale.
bool IsThreadStart(const char* text) {
  return strstr(text, " (BaseThreadInitThunk+") != nullptr ||
         strstr(text, " (RtlUserThreadStart+") != nullptr;
}

// Adds the frame at `address` (depth `index`); false when the walk ends here: a null return
// address, one outside every module below the thread's start, or `maxLines` lines written.
struct FrameWalk {
  FrameRun run;
  int lines;
  int maxLines;
  bool belowThreadStart;
};

bool AddFrame(FrameWalk* walk, uintptr_t address, int index) {
  FrameRun* run = &walk->run;
  if (address == 0) return false;
  if (run->count > 0 && address == run->address) {
    ++run->count;
    return true;
  }
  WriteFrameRun(*run);
  if (run->count > 0) ++walk->lines;
  run->count = 0;
  if (walk->lines >= walk->maxLines) return false;
  bool inModule = DescribeCodeAddressIn(address, run->text);
  if (!inModule && walk->belowThreadStart) return false;
  if (IsThreadStart(run->text)) walk->belowThreadStart = true;
  run->address = address;
  run->index = index;
  run->count = 1;
  return true;
}

void FinishWalk(FrameWalk* walk) { WriteFrameRun(walk->run); }
} // namespace

void UnwindStack(const CONTEXT* context) { UnwindStackFrames(context, kMaxUnwoundFrames); }

void UnwindStackFrames(const CONTEXT* context, int maxFrames) {
  CONTEXT frame = *context;
  FrameWalk walk = {};
  walk.maxLines = maxFrames;
  // A folded recursion costs one line however deep it goes; the walk itself stays bounded.
  for (int index = 0; index < kMaxWalkedFrames && AddFrame(&walk, (uintptr_t)frame.Rip, index);
       ++index) {
    UnwindStep step = UnwindOneFrame(&frame);
    if (step == kUnwindBlocked) break;
    if (step == kLeafFrame) {
      // A leaf function keeps its return address on top of the stack.
      if (frame.Rsp == 0 || !StackReadable((uintptr_t)frame.Rsp, 8)) break;
      frame.Rip = *(const DWORD64*)frame.Rsp;
      frame.Rsp += 8;
    }
  }
  FinishWalk(&walk);
}

// Never inlined: skipping one frame drops this function, so #00 lies in whoever called it; folded
// into its caller, the skip would drop the caller instead.
ZK_NOINLINE void CaptureCallerStack(const char* label) {
  PVOID frames[kMaxCapturedFrames];
  USHORT count = RtlCaptureStackBackTrace(1, kMaxCapturedFrames, frames, nullptr);
  LogLine("  pilha (%s):", label);
  FrameWalk walk = {};
  walk.maxLines = kMaxCapturedFrames;
  for (USHORT index = 0; index < count && AddFrame(&walk, (uintptr_t)frames[index], index);
       ++index) {
  }
  FinishWalk(&walk);
}
