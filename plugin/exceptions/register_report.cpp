// The detailed picture of a faulting thread that the first-chance handler writes for the first
// few serious exceptions of each kind: registers, hex views, code and caller views, pointer trees
// and the recognisable raw stack. Runs inside the handler on the faulting thread: fixed stack
// buffers, every foreign byte probed first, every walk bounded; heap values go to the dump list.
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "dump/dump.h"
#include "exceptions/exceptions_internal.h"
#include "inspect/inspect.h"
#include "shared/address_space.h"

namespace {
const LONG kMaxTreeNodes = 1500;
const int kTreeRootSize = 128;
const int kTreeMaxDepth = 3;
const int kTreeRowBytes = 32;
const int kChildLabelSize = 64;
const int kHexTextLimit = 1196; // the hex text stops growing once past this length
const int kHexTextSize = kHexTextLimit + 8;
const int kHexViewBytes = 96;
const int kMaxUnwinds = 8; // the eighth unwind ends the walk: seven caller views
const DWORD kRawStackBytes = 0x800;
const uint64_t kSmallValueLimit = 0xFFFF; // counters, flags and ids rather than pointers
// A tree's lines go out in blocks, one write each: a block is written when full and after every
// node at this depth or nearer the register, so that lines are held back only while one depth-2
// subtree (at most 19 nodes' lines) is read.
const int kTreeFlushDepth = 2;

// Tree nodes visited in the current pointer-tree block; reset at the start of each block and
// shared by every reporting thread, so two simultaneous reports shorten each other's trees.
volatile LONG treeNodes = 0;

struct RegisterLabel {
  const char* label;
  DWORD64 CONTEXT::*value;
};

const RegisterLabel kHexViewRegisters[] = {
    {"[RCX]", &CONTEXT::Rcx}, {"[RDX]", &CONTEXT::Rdx}, {"[R8]", &CONTEXT::R8},
    {"[RBX]", &CONTEXT::Rbx}, {"[RSI]", &CONTEXT::Rsi}, {"[RDI]", &CONTEXT::Rdi},
};

const RegisterLabel kTreeRegisters[] = {
    {"RAX", &CONTEXT::Rax}, {"RBX", &CONTEXT::Rbx}, {"RCX", &CONTEXT::Rcx}, {"RDX", &CONTEXT::Rdx},
    {"RSI", &CONTEXT::Rsi}, {"RDI", &CONTEXT::Rdi}, {"RBP", &CONTEXT::Rbp}, {"R8", &CONTEXT::R8},
    {"R9", &CONTEXT::R9},   {"R10", &CONTEXT::R10}, {"R11", &CONTEXT::R11}, {"R12", &CONTEXT::R12},
    {"R13", &CONTEXT::R13}, {"R14", &CONTEXT::R14}, {"R15", &CONTEXT::R15},
};

const char* const kIndents[] = {"  ", "      ", "          ", "              "};

const char kHexDigits[] = "0123456789ABCDEF";

// Appends "XX" and the separator; the caller keeps `length` below the buffer's size.
int AppendHexByte(char* text, int length, unsigned char byte, char separator) {
  text[length++] = kHexDigits[byte >> 4];
  text[length++] = kHexDigits[byte & 0xF];
  text[length++] = separator;
  text[length] = '\0';
  return length;
}

bool IsHeapValue(uintptr_t value, ProbeMemo* memo) {
  return IsReadableRemembered(memo, value, 8) && !ModuleOfValue(value);
}

void LogHexRows(LogBlock* block, const char* indent, uintptr_t value, int size) {
  for (int row = 0; row < size; row += kTreeRowBytes) {
    char text[kTreeRowBytes * 3 + 1];
    int length = 0;
    text[0] = '\0';
    for (int i = row; i < row + kTreeRowBytes && i < size; ++i)
      length = AppendHexByte(text, length, *(const unsigned char*)(value + i), ' ');
    LogBlockLine(block, "%s   +%03X: %s", indent, row, text);
  }
}

void LogCallerViews(const CONTEXT* context) {
  CONTEXT frame = *context;
  for (int unwinds = 0; frame.Rip != 0;) {
    // A leaf function ends the walk too: its caller is not known from unwind data.
    if (UnwindOneFrame(&frame) != kUnwound) return;
    if (++unwinds == kMaxUnwinds || frame.Rip == 0) return;
    LogBytesAround("chamador", (uintptr_t)frame.Rip, 48, 16);
  }
}

void LogRawStack(uintptr_t stackPointer) {
  LogLine("  -- pilha bruta RSP..RSP+0x%lX (so valores reconheciveis) --", kRawStackBytes);
  // The stack is the faulting thread's own, held still while its report runs: one probe answers
  // for all its slots. A value's probes are answered only while that value is looked at.
  ProbeMemo stack = {0, 0, nullptr, false};
  for (DWORD offset = 0; offset < kRawStackBytes; offset += 8) {
    uintptr_t slot = stackPointer + offset;
    if (!IsReadableRemembered(&stack, slot, 8)) return;
    uintptr_t value = (uintptr_t) * (const uint64_t*)slot;
    if (value <= kSmallValueLimit) continue;
    char description[kValueTextSize];
    ProbeMemo memo = {0, 0, nullptr, false};
    DescribeValue(value, description, &memo);
    if (IsHeapValue(value, &memo)) AddHeapRange(value);
    if (description[0] != '\0' && strcmp(description, "memoria") != 0)
      LogLine("    [RSP+%03lX] %016llX %s", offset, (unsigned long long)value, description);
  }
}
} // namespace

void ResetPointerTreeBudget() { InterlockedExchange(&treeNodes, 0); }

void LogBytesAround(const char* label, uintptr_t address, int before, int after) {
  uintptr_t from = address - (uintptr_t)before;
  if (before < 0 || after < 0 || !IsReadable(from, (size_t)before + (size_t)after)) {
    LogLine("  %s: ilegivel", label);
    return;
  }
  char hex[kHexTextSize];
  int length = 0;
  hex[0] = '\0';
  for (int i = 0; i < before + after && length <= kHexTextLimit; ++i)
    length =
        AppendHexByte(hex, length, *(const unsigned char*)(from + i), i == before - 1 ? '|' : ' ');
  char where[kAddressTextSize];
  DescribeAddress(address, where);
  LogLine("  %s %s: %s", label, where, hex);
}

namespace {
// `memo` answers the probes of this node and of its children's checks; it is forgotten after
// each child's subtree, which takes long enough for memory to change.
void WriteTreeNode(LogBlock* block, ProbeMemo* memo, const char* label, uintptr_t value, int depth,
                   int size) {
  if (IsHeapValue(value, memo)) AddHeapRange(value);
  if (InterlockedIncrement(&treeNodes) > kMaxTreeNodes) return;

  char description[kValueTextSize];
  DescribeValue(value, description, memo);
  const char* indent = kIndents[depth < kTreeMaxDepth ? depth : kTreeMaxDepth];
  LogBlockLine(block, "%s%s = %016llX %s", indent, label, (unsigned long long)value, description);
  if (!IsReadableRemembered(memo, value, (size_t)size)) return;
  LogHexRows(block, indent, value, size);
  if (depth >= kTreeMaxDepth) return;

  int childSize = depth == 0 ? 128 : depth == 1 ? 64 : 32;
  for (int offset = 0; offset + 8 <= size; offset += 8) {
    uintptr_t child = (uintptr_t) * (const uint64_t*)(value + offset);
    if (child <= kSmallValueLimit || child == value) continue;
    char childLabel[kChildLabelSize];
    int written = _snprintf(childLabel, kChildLabelSize, "%s+%03X", label, offset);
    if (written < 0 || written >= kChildLabelSize) childLabel[kChildLabelSize - 1] = '\0';
    if (ModuleOfValue(child)) {
      char childDescription[kValueTextSize];
      DescribeValue(child, childDescription, memo);
      LogBlockLine(block, "%s     %s -> %016llX %s", indent, childLabel, (unsigned long long)child,
                   childDescription);
    } else if (IsReadableRemembered(memo, child, 8)) {
      WriteTreeNode(block, memo, childLabel, child, depth + 1, childSize);
      ForgetProbe(memo);
      if (depth + 1 <= kTreeFlushDepth) LogBlockFlush(block);
    }
  }
}
} // namespace

void LogPointerTree(const char* label, uintptr_t value, int depth, int size) {
  LogBlock block;
  LogBlockStart(&block);
  ProbeMemo memo = {0, 0, nullptr, false};
  WriteTreeNode(&block, &memo, label, value, depth, size);
  LogBlockFlush(&block);
}

void LogRegisterReport(EXCEPTION_POINTERS* pointers) {
  const CONTEXT* c = pointers->ContextRecord;
  LogLine("  RAX=%016llX RBX=%016llX RCX=%016llX RDX=%016llX", c->Rax, c->Rbx, c->Rcx, c->Rdx);
  LogLine("  RSI=%016llX RDI=%016llX RBP=%016llX RSP=%016llX", c->Rsi, c->Rdi, c->Rbp, c->Rsp);
  LogLine("  R8 =%016llX R9 =%016llX R10=%016llX R11=%016llX", c->R8, c->R9, c->R10, c->R11);
  LogLine("  R12=%016llX R13=%016llX R14=%016llX R15=%016llX", c->R12, c->R13, c->R14, c->R15);

  for (const RegisterLabel& reg : kHexViewRegisters) {
    uintptr_t value = (uintptr_t)(c->*reg.value);
    if (value > kLowestMappableAddress && IsReadable(value, kHexViewBytes))
      LogBytesAround(reg.label, value, 0, kHexViewBytes);
  }
  LogBytesAround("codigo", (uintptr_t)c->Rip, 96, 32);
  LogCallerViews(c);

  ResetPointerTreeBudget();
  LogLine("  -- memoria a partir dos registradores (%d niveis) --", kTreeMaxDepth);
  for (const RegisterLabel& reg : kTreeRegisters) {
    uintptr_t value = (uintptr_t)(c->*reg.value);
    if (value > kSmallValueLimit && (IsReadable(value, 8) || ModuleOfValue(value)))
      LogPointerTree(reg.label, value, 0, kTreeRootSize);
    else LogLine("  %s = %016llX", reg.label, (unsigned long long)value);
  }
  LogRawStack((uintptr_t)c->Rsp);
}
