// The inline-hook engine, shared by the process-end hooks and their tests.
// Hooks are installed once and never removed; a slot is the pointer through which a replacement
// reaches the hooked function's original code (its trampoline).
#pragma once
#include <windows.h>
#include <stdint.h>

// Bytes of the absolute jump "FF 25 00000000 <8-byte destination>".
const unsigned kAbsoluteJumpSize = 14;
// Bytes of the relative jump "E9 <32-bit displacement>".
const unsigned kRelativeJumpSize = 5;
// Where the trampoline starts inside a relay.
const unsigned kRelayTrampolineOffset = 16;
// A relay lies at most this far from its target, so the relative jump always reaches it.
const uintptr_t kRelayReach = 0x70000000;

// Length of the shortest run of whole known prologue instructions covering `wanted` bytes, or 0
// (with one log line unless `quiet`) when an instruction on the way is not known.
unsigned MeasurePrologue(const void* code, const char* name, unsigned wanted, bool quiet);

// Moves `n` (14..50) bytes into a new trampoline, stores it in `slot`, then puts an absolute jump
// to `replacement` over the target. Returns the trampoline, or null with the target unchanged.
void* HookLong(void* target, void* replacement, unsigned n, void** slot);

// Moves `n` (5..15) bytes into a relay within reach of a relative jump and puts that jump (plus
// fillers) over the target. `slot` receives the trampoline, or stays as it was on failure.
void HookShort(void* target, void* replacement, unsigned n, void** slot);

// How HookExportQuietly placed a hook: 0 not yet, kLongHook the 14-byte way, else the bytes of
// the 5-byte way.
const unsigned kLongHook = ~0u;
// The 14-byte way when the prologue allows it, else the 5-byte way through a relay, without a
// line: the outcome only in `placed`. `slot` receives the trampoline.
void HookExportQuietly(void* function, const char* name, void* replacement, void** slot,
                       unsigned* placed);
// `name` of `module` hooked as above unless `slot` already holds its trampoline, then its line
// ("gancho <name> OK", the short jump's bytes, or why it failed).
void HookExport(HMODULE module, const char* moduleName, const char* name, void* replacement,
                void** slot, unsigned* placed);

// The lowest address HookShort considers for the relay of `target`; the search ends, excluded,
// at target + kRelayReach.
uintptr_t RelaySearchStart(uintptr_t target, uintptr_t granularity);
