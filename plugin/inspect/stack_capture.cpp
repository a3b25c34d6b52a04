// Writing call stacks: unwinding a faulting context with the modules' unwind tables, and
// capturing the caller's own stack. Runs in exception handlers and hooks: every stack read is
// probed first, the walks are bounded, and the context copy lives on the stack.
#include "core/core.h"
#include "inspect/inspect.h"

namespace {
const int kMaxUnwoundFrames = 40;
const int kMaxCapturedFrames = 48;
const size_t kUnwindStackProbe = 256;
} // namespace

void UnwindStack(const CONTEXT* context) {
  CONTEXT frame = *context;
  char text[kAddressTextSize];
  for (int index = 0; index < kMaxUnwoundFrames && frame.Rip != 0; ++index) {
    DescribeAddress((uintptr_t)frame.Rip, text);
    LogLine("    #%02d %s", index, text);

    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(frame.Rip, &imageBase, nullptr);
    if (entry) {
      if (!IsReadable((uintptr_t)frame.Rsp, kUnwindStackProbe)) return;
      PVOID handlerData = nullptr;
      DWORD64 establisherFrame = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, frame.Rip, entry, &frame, &handlerData,
                       &establisherFrame, nullptr);
    } else {
      // A leaf function keeps its return address on top of the stack.
      if (frame.Rsp == 0 || !IsReadable((uintptr_t)frame.Rsp, 8)) return;
      frame.Rip = *(const DWORD64*)frame.Rsp;
      frame.Rsp += 8;
    }
  }
}

void CaptureCallerStack(const char* label) {
  PVOID frames[kMaxCapturedFrames];
  // Skipping one frame drops this function, so #00 lies in whoever called it.
  USHORT count = RtlCaptureStackBackTrace(1, kMaxCapturedFrames, frames, nullptr);
  LogLine("  pilha (%s):", label);
  char text[kAddressTextSize];
  for (USHORT index = 0; index < count; ++index) {
    DescribeAddress((uintptr_t)frames[index], text);
    LogLine("    #%02u %s", (unsigned)index, text);
  }
}
