// Process inspection: probes and report pieces shared by every report of the plug-in.
// All of it is safe inside exception handlers and hooks: stack buffers only, no lock but the log's.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

const size_t kAddressTextSize = 300;

// "module.dll+0x9F0" when a loaded module holds the address, else "0x7FF612340000".
void DescribeAddress(uintptr_t address, char* text /* kAddressTextSize bytes */);
// Room for the nearest export appended to a code address: " (name+0x71)".
const size_t kExportTextSize = 224;
const size_t kFrameTextSize = kAddressTextSize + kExportTextSize;
// DescribeAddress plus, for an address in a module's code after its first exported function, the
// nearest export: "ScriptHookV.dll+0x1601 (scriptWait+0x71)", "x.dll+0x2010 (#12+0x10)".
void DescribeCodeAddress(uintptr_t address, char* text /* kFrameTextSize bytes */);
// "scriptWait+0x71" (or "#12+0x71" for an export without a name) for `address` in the code
// section of the image at `moduleBase`: the nearest exported function at or below it in the same
// section. False, text empty, when the image has no export there or cannot be read.
bool ExportNameAt(uintptr_t moduleBase, uintptr_t address, char* text, size_t capacity);
// The whole place of an address for a one-line verdict: "zk_host.exe 1.2.3.4 +0x44F0
// (funcao+0x10)", "sem versao" when the image has no version resource; the bare form outside
// modules.
const size_t kPlaceTextSize = kFrameTextSize + 64;
void DescribeCodePlace(uintptr_t address, char* text /* kPlaceTextSize bytes */);
// True when `path` lies inside the Windows folder: the system's module, not the game's or a mod's.
bool IsSystemModulePath(const wchar_t* path);
// The module whose image holds the address, or null; takes no reference.
HMODULE ModuleContaining(uintptr_t address);
// True when every byte of [address, address + length) is committed, readable, non-guard memory.
bool IsReadable(uintptr_t address, size_t length);
// GetModuleFileNameW, except while another thread holds the loader lock: then the file name
// without its folder, from the loader's list. Length in characters, 0 when unknown.
DWORD ModulePathW(HMODULE module, wchar_t* path, DWORD capacity);
// ModulePathW into `path` (MAX_PATH characters), then the file name inside it without its
// folder; null when unknown.
const wchar_t* ModuleFileNameW(HMODULE module, wchar_t* path);
// The id of the thread that owns the loader lock now, 0 when it is free.
DWORD LoaderLockOwner();
// True when another thread owns the loader lock: the system's module queries would wait for it.
bool LoaderLockHeldElsewhere();
// The loaded module holding `address` from the loader's list, read without its lock, with its
// file name (no folder) in `name` when given; null when not found.
HMODULE FindModuleInLoaderList(uintptr_t address, wchar_t* name, size_t capacity);
// The loaded module whose file name (no folder) is `baseName`, from the same list; null when none.
// What GetModuleHandle answers for a bare name, without its file-system search for a module that
// is not loaded, which under Wine costs a millisecond or more.
HMODULE FindLoadedModuleByName(const wchar_t* baseName);
// The loaded modules in load order, from the same list and read the same way: no lock, no heap,
// every record probed, at most 4096 of them.
struct LoadedModuleWalk {
  uintptr_t head;
  uintptr_t entry;
  int walked;
};
// False when the list cannot be read.
bool StartLoadedModuleWalk(LoadedModuleWalk* walk);
// The next module's base, size and full path (empty when it cannot be read or does not fit in
// `capacity` characters with its terminator); false at the end of the list.
bool NextLoadedModule(LoadedModuleWalk* walk, uintptr_t* base, ULONG* size, wchar_t* path,
                      size_t capacity);
// Registers `routine` (the LdrDllNotification form) with ntdll's LdrRegisterDllNotification for
// the rest of the process; false when ntdll has no such call or refused it.
bool RegisterLoaderNotification(PVOID routine);
// Start-up: counts module unloads from now on; false when the loader would not tell.
bool WatchModuleUnloads();
// Module unloads since WatchModuleUnloads; -1 when they are not watched, so nothing is known.
LONG ModuleUnloadGeneration();
// A readable region seen moments ago: it answers the probes of one short piece of a report (one
// tree node, one stack slot) without asking the system again. Empty when end is 0; a piece that
// takes long (a whole subtree) is followed by ForgetProbe, since memory may change meanwhile.
struct ImageRegions;
struct ProbeMemo {
  uintptr_t start;
  uintptr_t end;
  ImageRegions* images; // may be null; see ImageRegions
  // Set once an answer did not come from an image region (private memory, a failed or spanning
  // probe): what was read through this memo may then differ next time in the same generation.
  bool leftImages;
};
inline void ForgetProbe(ProbeMemo* memo) { memo->start = memo->end = 0; }
// Readable regions of module images, found by probes of one module-unload generation (see
// ModuleUnloadGeneration): while no module has been unloaded since, each still holds the same
// image, so a memo pointing here answers from them without a probe, and adds to them each image
// region it probes. Whoever keeps them across reports drops them when the generation moves on.
const int kImageRegionsKept = 8;
struct ImageRegions {
  uintptr_t start[kImageRegionsKept];
  uintptr_t end[kImageRegionsKept];
  int count;
};
// The region of a module image holding `address` (VirtualQuery's, which never spans two
// sections of different protection); false when the address is not inside an image.
bool ImageRegionOf(uintptr_t address, uintptr_t* start, uintptr_t* end);
// IsReadable, answered from `memo` when the range lies inside the region it holds; otherwise
// probed, and the region remembered when it alone holds the range. A null memo probes every time.
bool IsReadableRemembered(ProbeMemo* memo, uintptr_t address, size_t length);
// Copies up to min(capacity - 1, 96) printable ASCII characters; true when at least 4 were taken.
// destination must hold min(capacity, 97) bytes; capacity at least 2. Probes through `memo`.
// `cut`, when given: true when the string goes on past what was taken.
bool ReadPrintableString(uintptr_t source, char* destination, int capacity,
                         ProbeMemo* memo = nullptr, bool* cut = nullptr);

enum UnwindStep {
  kUnwound,       // `frame` now holds the caller's registers
  kLeafFrame,     // no function entry: a leaf keeps its return address on top of the stack
  kUnwindBlocked, // a slot the unwinder would read is unreadable (stale frame pointer, bad
                  // return slot, unreadable stack or unwind data): the walk ends here
};
// RtlLookupFunctionEntry, answered from a small table of earlier answers of the same
// module-unload generation (see ModuleUnloadGeneration) when it holds `address`; lock-free.
PRUNTIME_FUNCTION LookupFunctionEntryRemembered(DWORD64 address, DWORD64* imageBase);
// The integer registers (Rax..R15, CONTEXT's order) and Rip of one frame of a walk.
struct FrameRegisters {
  DWORD64 registers[16];
  DWORD64 rip;
};
// One frame up, from the unwind step remembered for `frame->rip` in `generation` (learnt by an
// earlier UnwindOneFrame with known image regions): reads only this thread's committed stack, no
// system call. False, nothing changed, when no step is known or its slots lie outside the stack.
bool StepToCallerRemembered(LONG generation, FrameRegisters* frame);
// One frame up, in place, with the module's unwind data, after probing every stack slot the
// unwinder reads: saved registers, the return slot and slots addressed from a frame register.
// `memo` (may be null) answers the probes of the unwind data, which lie together in a module;
// one with known image regions also has the function table looked up through
// LookupFunctionEntryRemembered, and unwinds with a remembered step when one is known.
UnwindStep UnwindOneFrame(CONTEXT* frame, ProbeMemo* memo = nullptr);
// Frame lines "    #%02d %s" of a faulting context, at most 40; the caller's context is not
// changed.
void UnwindStack(const CONTEXT* context);
// The same walk, stopped after `maxFrames` lines.
void UnwindStackFrames(const CONTEXT* context, int maxFrames);
// "  pilha (%s):" and up to 48 frame lines of the calling thread, #00 in the caller.
void CaptureCallerStack(const char* label);

// "  memoria: ..." with the process's and the system's figures in whole MB.
void LogMemoryStatus();
// Heading, one line per loaded module with base, size and link time stamp, footer.
void LogModuleList(const char* label);
// Thread routine: a "foco:" line whenever the game window gains or loses the foreground.
DWORD WINAPI FocusWatch(LPVOID);
