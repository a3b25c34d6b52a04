// The one-line verdict of the unhandled and end reports, for every kind of crash.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "exceptions/exceptions_internal.h"
#include "fixture_support.h"

namespace {
std::string BinPath(const char* file) { return std::string(ZK_BIN_DIR) + "/" + file; }

// Prints upper-case digits with no zero padding, the form the verdict texts use: 4096 becomes
// 0x1000. The cast matches the ll length modifier.
std::string Hex(uintptr_t value) {
  char text[32];
  snprintf(text, sizeof text, "0x%llX", (unsigned long long)value);
  return text;
}

// Passes no thread context, so the place in each verdict has to come from the record's own
// ExceptionAddress.
std::string ExceptionVerdict(const EXCEPTION_RECORD& record) {
  char text[kVerdictTextSize];
  ComposeExceptionVerdict(&record, nullptr, text);
  return text;
}

// Starts from a zeroed record, so NumberParameters serves both as the write index and as the final
// count: {1, 0} fills slots 0 and 1 and leaves the count at 2. The list must not exceed
// EXCEPTION_MAXIMUM_PARAMETERS, the size of the array.
EXCEPTION_RECORD Record(DWORD code, uintptr_t address,
                        std::initializer_list<ULONG_PTR> parameters) {
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = code;
  record.ExceptionAddress = (PVOID)address;
  for (ULONG_PTR parameter : parameters)
    record.ExceptionInformation[record.NumberParameters++] = parameter;
  return record;
}

// The verdict of a C++ throw of the fixture, composed where the first-chance handler meets it,
// while the throwing thread's stack still holds its frames.
std::string thrownVerdict;
LONG CALLBACK KeepCppVerdict(EXCEPTION_POINTERS* pointers) {
  // The Microsoft C++ runtime raises its throws with this code. Other exceptions pass on
  // untouched, so they cannot overwrite the kept verdict.
  if (pointers->ExceptionRecord->ExceptionCode != 0xE06D7363) return EXCEPTION_CONTINUE_SEARCH;
  char text[kVerdictTextSize];
  ComposeExceptionVerdict(pointers->ExceptionRecord, pointers->ContextRecord, text);
  thrownVerdict = text;
  // Dismisses the exception, so no catch block runs and Throw returns to FixtureThrowVerdict,
  // which can then remove the handler.
  return EXCEPTION_CONTINUE_EXECUTION;
}

std::string FixtureThrowVerdict(int type) {
  Fixture fixture = LoadFixture();
  PVOID handler = AddVectoredExceptionHandler(1, KeepCppVerdict);
  // Cleared so that a throw which never reaches the handler gives an empty verdict, not the one
  // left by an earlier call.
  thrownVerdict.clear();
  fixture.Throw(type, nullptr, 0, 4, 0);
  RemoveVectoredExceptionHandler(handler);
  return thrownVerdict;
}
} // namespace

TEST(ExceptionVerdict, EveryCrashKindInOneLine) {
  HMODULE host = LoadLibraryA(BinPath("ScriptHookV.dll").c_str());
  ASSERT_NE(host, nullptr);
  uintptr_t wait = (uintptr_t)GetProcAddress(host, "?scriptWait@@YAXK@Z");
  // The place reads as module, version, offset from the module base, then the export and the
  // distance into it. One byte past scriptWait gives the +0x1.
  std::string place = "ScriptHookV.dll 1.0.3372.0 +" + Hex(wait + 1 - (uintptr_t)host) +
                      " (?scriptWait@@YAXK@Z+0x1)";
  uintptr_t at = wait + 1;
  // A block that belongs to no module, so its verdict shows the bare address where the other rows
  // show a module.
  uintptr_t nowhere = (uintptr_t)AllocateBlock(4096);
  struct Row {
    EXCEPTION_RECORD record;
    std::string expected;
  };
  // For an access violation, parameter 0 is 0 for a read, 1 for a write and 8 for an execute, and
  // parameter 1 is the address touched. 0xFFF8 still counts as a null pointer while 0x10000 does
  // not. Without parameters the access violation falls back to the plain code, and the stack
  // overflow row leaves its parameters out of the text.
  const Row kRows[] = {
      {Record(0xC0000005, at, {1, 0}), "RESUMO: acesso ESCRITA em 0x0 (ponteiro nulo) em " + place},
      {Record(0xC0000005, at, {0, 0xFFF8}),
       "RESUMO: acesso LEITURA em 0xFFF8 (ponteiro nulo) em " + place},
      {Record(0xC0000005, at, {0, 0x10000}), "RESUMO: acesso LEITURA em 0x10000 em " + place},
      {Record(0xC0000005, nowhere, {8, nowhere}),
       "RESUMO: acesso EXECUCAO em " + Hex(nowhere) + " em " + Hex(nowhere)},
      {Record(0xC0000005, at, {}), "RESUMO: excecao 0xC0000005 em " + place},
      {Record(0xC00000FD, at, {1, 0x1000}), "RESUMO: estouro de pilha em " + place},
      {Record(0xC0000409, at, {2}), "RESUMO: fail fast 0xC0000409 (codigo 2) em " + place},
      {Record(0xC0000094, at, {}),
       "RESUMO: excecao 0xC0000094 (divisao inteira por zero) em " + place},
      {Record(0xE0001234, at, {}), "RESUMO: excecao 0xE0001234 em " + place},
      {Record(0xE06D7363, at, {}), "RESUMO: excecao C++ de tipo desconhecido em " + place},
  };
  for (const Row& row : kRows) EXPECT_EQ(ExceptionVerdict(row.record), row.expected);
}

TEST(ExceptionVerdict, CppThrowNamesTheFirstThrownTypeAndTheThrowingModule) {
  // Raised inside the system's RaiseException: the place is the first frame outside Windows.
  std::string verdict = FixtureThrowVerdict(kFixtureRuntimeError);
  // Only the start is compared, because the offset after the plus sign depends on how the fixture
  // was built. An empty verdict also fails the comparison.
  std::string expected =
      "RESUMO: excecao C++ .?AVruntime_error@std@@ em zk_cppfixture.dll sem versao +";
  EXPECT_EQ(verdict.compare(0, expected.size(), expected), 0) << verdict;
  // A throw info without its type array names no type.
  verdict = FixtureThrowVerdict(kFixtureNoArray);
  expected = "RESUMO: excecao C++ de tipo desconhecido em zk_cppfixture.dll sem versao +";
  EXPECT_EQ(verdict.compare(0, expected.size(), expected), 0) << verdict;
}

TEST(EndVerdict, ExitCodeErrorFailFastAndTheSavedException) {
  HMODULE host = LoadLibraryA(BinPath("ScriptHookV.dll").c_str());
  ASSERT_NE(host, nullptr);
  uintptr_t wait = (uintptr_t)GetProcAddress(host, "?scriptWait@@YAXK@Z");
  std::string place = "ScriptHookV.dll 1.0.3372.0 +" + Hex(wait + 1 - (uintptr_t)host) +
                      " (?scriptWait@@YAXK@Z+0x1)";
  static SavedExceptionCopy saved = {};
  saved.saved = 1;
  saved.record = Record(0xC0000005, wait + 1, {0, 0x20});
  struct Row {
    LONG status;
    bool failFast;
    // Zero means the caller is not known, and the verdict then ends without a place, as in the row
    // with code 3.
    uintptr_t caller;
    const SavedExceptionCopy* saved;
    std::string expected;
  };
  // The saved exception supplies the text only when its code equals the exit status: 0xC0000005
  // matches the saved record and gives the read of 0x20, while 0xC0000409 with the same copy is
  // reported as a plain error. The failFast flag changes the wording for that same status.
  const Row kRows[] = {
      {0, false, wait + 1, nullptr, "RESUMO: fim com codigo 0 em " + place},
      {3, false, 0, nullptr, "RESUMO: fim com codigo 3"},
      {(LONG)0xC0000005, false, wait + 1, &saved,
       "RESUMO: acesso LEITURA em 0x20 (ponteiro nulo) em " + place},
      {(LONG)0xC0000409, false, wait + 1, &saved, "RESUMO: fim com erro 0xC0000409 em " + place},
      {(LONG)0xC0000409, true, wait + 1, nullptr, "RESUMO: fail fast 0xC0000409 em " + place},
  };
  for (const Row& row : kRows) {
    char text[kVerdictTextSize];
    ComposeEndVerdict(row.status, row.failFast, row.caller, row.saved, text);
    EXPECT_EQ(std::string(text), row.expected);
  }
}
