// Places a hook on a DLL's exported function the 14-byte way when its prologue allows it, else
// the 5-byte way through a relay, and writes the hook's line. The process-end and message-box
// hooks use it, in process attach (quietly) or on the supervisor's thread.
#include "core/core.h"
#include "hooks/hook_engine.h"

// The 14-byte way when the prologue allows it, else the 5-byte way through a relay. Wine's
// RaiseFailFastException and message boxes give fewer than 14 movable bytes. Quiet: no line at
// all, the outcome only in `placed` (process attach writes nothing of its own here).
void HookExportQuietly(void* function, const char* name, void* replacement, void** slot,
                       unsigned* placed) {
  unsigned n = MeasurePrologue(function, name, kAbsoluteJumpSize, true);
  if (n != 0) {
    if (HookLong(function, replacement, n, slot)) *placed = kLongHook;
    return;
  }
  n = MeasurePrologue(function, name, kRelativeJumpSize, true);
  if (n == 0) return;
  HookShort(function, replacement, n, slot);
  if (*slot) *placed = n;
}

// The hook's line; a hook placed before (in process attach) is only reported.
void HookExport(HMODULE module, const char* moduleName, const char* name, void* replacement,
                void** slot, unsigned* placed) {
  void* function = (void*)GetProcAddress(module, name);
  if (!function) return;
  if (!*slot) HookExportQuietly(function, name, replacement, slot, placed);
  if (*placed == kLongHook) {
    LogLine("gancho %s OK", name);
  } else if (*placed != 0) {
    LogLine("gancho %s OK (salto curto, %u bytes)", name, *placed);
  } else if (MeasurePrologue(function, name, kAbsoluteJumpSize, true) != 0) {
    LogLine("gancho %s FALHOU", name);
  } else {
    unsigned n = MeasurePrologue(function, name, kRelativeJumpSize, false); // its refusal line
    if (n != 0)
      LogLine("gancho %s FALHOU: sem memoria livre a menos de 2 GB do %s (salto curto, %u bytes)",
              name, moduleName, n);
  }
}
