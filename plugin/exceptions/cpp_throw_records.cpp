// MSVC C++ throw records: the thrown type's names from ThrowInfo, CatchableTypeArray and the type
// descriptors, and what a thrown _com_error or std::exception carries. Called by the C++ decoder
// on the throwing thread, inside the first-chance handler: every foreign record is probed first
// (through the decoder's memo), and the texts live on the stack.
#include <string.h>

#include "core/core.h"
#include "exceptions/cpp_exception_internal.h"
#include "gpu/gpu.h"

namespace {
const ULONG_PTR kMsvcMagics[] = {0x19930520, 0x19930521, 0x19930522};
const int kMaxCatchableTypes = 16;
const int kTypeTextLimit = 499; // no more names once the text passes this length
const int kTypeNameCapacity = 96;
const int kMessageCapacity = 200;

bool IsMsvcMagic(ULONG_PTR magic) {
  for (ULONG_PTR known : kMsvcMagics)
    if (magic == known) return true;
  return false;
}

DWORD ReadDword(uintptr_t address) { return *(const DWORD*)address; }

// A type descriptor's decorated name: printable, beginning with "." and at least 2 characters
// (a thrown int is ".H"). The printable-text read wants 4 for its yes, but leaves a shorter text
// in the buffer, so the rule is applied to what it read.
bool ReadTypeName(uintptr_t source, char* name /* kTypeNameCapacity bytes */, ProbeMemo* memo) {
  ReadPrintableString(source, name, kTypeNameCapacity, memo);
  return name[0] == '.' && name[1] != '\0';
}

// Copies `text` and its terminator to `destination + length`; the new length. By hand: the C
// runtime's formatting costs a repeat a tenth of its time under Wine. The type text stays below
// kTypeTextLimit + 2 + kTypeNameCapacity characters, inside kTypeTextSize.
int AppendText(char* destination, int length, const char* text) {
  while (*text) destination[length++] = *text++;
  destination[length] = '\0';
  return length;
}

void LogComError(uintptr_t object) {
  if (IsReadable(object, 16) && ModuleOfValue((uintptr_t) * (const uint64_t*)object)) {
    HRESULT result = (HRESULT)ReadDword(object + 8);
    LogLine("  _com_error HRESULT 0x%08lX (%s)", (unsigned long)result, ResultName(result));
  } else {
    LogLine("  _com_error: objeto ilegivel ou sem vftable de modulo - HRESULT nao lido");
  }
}

void LogWhat(uintptr_t object) {
  if (!IsReadable(object, 16)) return;
  char message[kMessageCapacity], shown[kMessageCapacity];
  bool cut = false;
  if (ReadPrintableString((uintptr_t) * (const uint64_t*)(object + 8), message, kMessageCapacity,
                          nullptr, &cut))
    LogLine("  what(): \"%s\"", PrivateLogText(message, shown, sizeof shown, cut));
}
} // namespace

bool ThrowRecords(const EXCEPTION_RECORD* record, uintptr_t* throwInfo, uintptr_t* base) {
  if (record->NumberParameters <= 3 || !IsMsvcMagic(record->ExceptionInformation[0])) return false;
  *throwInfo = record->ExceptionInformation[2];
  *base = record->ExceptionInformation[3];
  return true;
}

uintptr_t ThrownObject(const EXCEPTION_RECORD* record) {
  return record->NumberParameters > 3 && IsMsvcMagic(record->ExceptionInformation[0])
             ? record->ExceptionInformation[1]
             : 0;
}

void ReadTypeNames(ThrowReport* report, ProbeMemo* memo) {
  report->types[0] = '\0';
  uintptr_t throwInfo, base;
  if (!ThrowRecords(report->record, &throwInfo, &base)) return;
  if (!IsReadableRemembered(memo, throwInfo, 16)) return;
  DWORD arrayOffset = ReadDword(throwInfo + 12);
  if (arrayOffset == 0) return;
  uintptr_t array = base + arrayOffset;
  if (!IsReadableRemembered(memo, array, 8)) return;
  DWORD count = ReadDword(array);
  if (count < 1 || count > kMaxCatchableTypes) return;

  int length = 0;
  for (DWORD i = 0; i < count && length <= kTypeTextLimit; ++i) {
    uintptr_t slot = array + 4 + 4 * (uintptr_t)i;
    if (!IsReadableRemembered(memo, slot, 4)) return;
    uintptr_t catchable = base + ReadDword(slot);
    if (!IsReadableRemembered(memo, catchable, 8)) return;
    char name[kTypeNameCapacity];
    if (!ReadTypeName(base + ReadDword(catchable + 4) + 16, name, memo)) return;
    if (length > 0) length = AppendText(report->types, length, ", ");
    length = AppendText(report->types, length, name);
  }
}

void LogThrownObject(const ThrowReport* report) {
  if (strstr(report->types, "_com_error")) LogComError(report->object);
  else if (strstr(report->types, "exception@std")) LogWhat(report->object);
}
