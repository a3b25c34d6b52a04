// The walk of a throwing thread's frames for the C++ decoder: from the exception's own context,
// inside the thread's stack limits, one frame at a time, and the fast path that tells a silent
// repeat from the kept type names, known code regions and remembered unwind steps alone, outside
// the report guard. On the throwing thread: stack only, every slot probed or inside its stack.
#include <string.h>

#include "exceptions/cpp_exception_internal.h"
#include "inspect/inspect.h"

namespace {
// Frames in these modules are the runtime's raise machinery, not the code that threw; "msvcr"
// covers msvcrt.dll and the older msvcr100/110/120.dll, whose _CxxThrowException code may use.
const char* const kRuntimeModules[] = {"KERNELBASE", "KERNEL32", "ntdll", "VCRUNTIME",
                                       "ucrtbase",   "MSVCP",    "msvcr"};

// The throwing thread's frames from the exception's own context, inside its stack limits.
// MinGW's gs-segment read trips a false -Warray-bounds once inlined; MSVC needs no guard.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
const NT_TIB* CurrentThreadBlock() { return (const NT_TIB*)NtCurrentTeb(); }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Unwinds the frame recorded last to its caller, inside the thread's stack limits; false when
// the walk cannot go on.
bool UnwindToCaller(FrameWalk* walk) {
  CONTEXT* frame = &walk->frame;
  uintptr_t rsp = (uintptr_t)frame->Rsp;
  if (rsp < walk->stackLimit || rsp + 8 > walk->stackBase || rsp % 8 != 0) return false;
  UnwindStep step = UnwindOneFrame(frame, &walk->unwindData);
  if (step == kUnwindBlocked) return false;
  if (step == kLeafFrame) {
    frame->Rip = *(const DWORD64*)rsp;
    frame->Rsp = rsp + 8;
    return true;
  }
  return (uintptr_t)frame->Rsp > rsp;
}

// Records the next frame, up to 40; false when the walk has no more. A frame is unwound only
// when the one after it is asked for.
bool WalkOneFrame(FrameWalk* walk, ThrowReport* report) {
  if (walk->ended) return false;
  walk->ended = true;
  if (report->frameCount > 0 && !UnwindToCaller(walk)) return false;
  if (report->frameCount >= kMaxFrames || walk->frame.Rip == 0) return false;
  report->frames[report->frameCount++] = (uintptr_t)walk->frame.Rip;
  walk->ended = false;
  return true;
}

// ASCII-only, case-insensitive prefix test of a module's file name.
bool NameStartsWith(const WCHAR* name, const char* prefix) {
  for (; *prefix; ++prefix, ++name) {
    WCHAR c = *name;
    if (c >= L'a' && c <= L'z') c = (WCHAR)(c - L'a' + L'A');
    char p = *prefix;
    if (p >= 'a' && p <= 'z') p = (char)(p - 'a' + 'A');
    if (c != (WCHAR)(unsigned char)p) return false;
  }
  return true;
}

// The wide query: the narrow one converts through a heap buffer, and the heap may be locked or
// corrupt while a throw is reported.
bool IsInRuntimeModule(uintptr_t address) {
  HMODULE module = ModuleOfValue(address);
  if (!module) return false;
  WCHAR path[MAX_PATH];
  const WCHAR* name = ModuleFileNameW(module, path);
  if (!name) return false;
  for (const char* prefix : kRuntimeModules)
    if (NameStartsWith(name, prefix)) return true;
  return false;
}

// Answered from the code regions seen in this generation; else the module is asked, and its
// code region remembered.
bool IsRuntimeFrame(uintptr_t address, CodeRegions* code) {
  for (int i = 0; i < code->count && i < kCodeRegionsKept; ++i)
    if (address >= code->start[i] && address < code->end[i]) return code->runtime[i];
  bool runtime = IsInRuntimeModule(address);
  uintptr_t start, end;
  if (code->count < kCodeRegionsKept && ModuleOfValue(address) &&
      ImageRegionOf(address, &start, &end)) {
    code->start[code->count] = start;
    code->end[code->count] = end;
    code->runtime[code->count++] = runtime;
  }
  return runtime;
}

// Whether the frame's code lies in a region known in this generation, and which kind it is.
bool KnownRuntimeFrame(uintptr_t address, const CodeRegions& code, bool* runtime) {
  for (int i = 0; i < code.count && i < kCodeRegionsKept; ++i) {
    if (address >= code.start[i] && address < code.end[i]) {
      *runtime = code.runtime[i];
      return true;
    }
  }
  return false;
}
} // namespace

void StartWalk(FrameWalk* walk, ThrowReport* report, const CONTEXT* context, ImageRegions* images) {
  const NT_TIB* tib = CurrentThreadBlock();
  walk->stackLimit = (uintptr_t)tib->StackLimit;
  walk->stackBase = (uintptr_t)tib->StackBase;
  walk->frame = *context;
  walk->ended = false;
  ForgetProbe(&walk->unwindData);
  walk->unwindData.images = images;
  walk->unwindData.leftImages = false;
  report->frameCount = 0;
}

void WalkToOriginAndCaller(FrameWalk* walk, ThrowReport* report, CodeRegions* code) {
  report->originIndex = -1;
  while (WalkOneFrame(walk, report)) {
    if (report->originIndex >= 0) return; // the caller was just recorded
    int last = report->frameCount - 1;
    if (!IsRuntimeFrame(report->frames[last], code)) report->originIndex = last;
  }
}

void WalkToTheEnd(FrameWalk* walk, ThrowReport* report) {
  while (WalkOneFrame(walk, report)) {
  }
}

// A throw that writes nothing, told and counted without the report guard. Nothing it reads can
// fault: the exception's own record and context, the plug-in's tables (the kept type names, the
// known code regions, the remembered unwind steps) and this thread's committed stack. At anything
// those do not answer (a frame with no remembered step or known region, a new origin, a line
// due) it gives up having counted nothing, and the guarded report does the whole work; where it
// answers, its frames are the ones that walk would find.
bool CountedWithoutGuard(ThrowReport* report, const CodeRegions& code) {
  if (!report->typesKnown || code.count == 0) return false;
  const NT_TIB* tib = CurrentThreadBlock();
  FrameRegisters frame;
  memcpy(frame.registers, &report->context->Rax, sizeof frame.registers);
  frame.rip = report->context->Rip;
  report->frameCount = 0;
  report->originIndex = -1;
  for (;;) {
    uintptr_t rip = (uintptr_t)frame.rip;
    if (rip == 0 || report->frameCount >= kMaxFrames) return false;
    report->frames[report->frameCount++] = rip;
    if (report->originIndex >= 0) break; // the caller was just recorded
    bool runtime;
    if (!KnownRuntimeFrame(rip, code, &runtime)) return false;
    if (!runtime) report->originIndex = report->frameCount - 1;
    // The guarded walk's own bounds: it goes on only from an aligned Rsp inside the stack, and
    // only upward.
    uintptr_t rsp = (uintptr_t)frame.registers[4];
    if (rsp < (uintptr_t)tib->StackLimit || rsp + 8 > (uintptr_t)tib->StackBase || rsp % 8 != 0 ||
        !StepToCallerRemembered(report->generation, &frame) || frame.registers[4] <= rsp)
      return false;
  }
  return CountSilentThrow(OriginKey(report), report);
}
