// The saved exception while the end of the game dumps it: eight threads raise serious exceptions
// between the dump writer's read of the saved record and its read of the saved context (the
// scripted stand-in dbghelp.dll waits between the two and records both). The dump must carry one
// exception whole: the thread id, the record and the context all name the same thread. The program
// runs with WINEDLLOVERRIDES=dbghelp=n (see CMakeLists.txt) so that the game folder's dbghelp.dll
// is used.
#include <windows.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {
unsigned long long TagOf(unsigned long threadId) { return 0x100 + threadId % 0xFF00; }
} // namespace

TEST(FrozenSavedException, DumpCarriesOneWholeExceptionWhileEightThreadsFault) {
  std::string folder = MakeGameFolder();
  CopyBuildFile(folder, "standin\\dbghelp.dll", "dbghelp.dll");
  WriteFile(folder + "\\dbghelp_standin.txt", "slowread 4096\r\n");
  HostRun run =
      RunHost(folder,
              "waitlog \"gancho MessageBoxA\" 20000 exc-tagged-av storm-between-reads 8 10 "
              "end-terminate 0xC0000005",
              60000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0xC0000005u);

  std::string record = ReadFileBytes(folder + "\\dbghelp_standin.log");
  size_t at = record.find("exception read: ");
  ASSERT_NE(at, std::string::npos) << record;
  unsigned long threadId = 0;
  unsigned long long recordTag = 0, contextTag = 0;
  ASSERT_EQ(sscanf(record.c_str() + at, "exception read: thread %lu record 0x%llX context 0x%llX",
                   &threadId, &recordTag, &contextTag),
            3)
      << record;
  EXPECT_EQ(recordTag, TagOf(threadId)) << "the record belongs to the dump's thread";
  EXPECT_EQ(contextTag, TagOf(threadId)) << "the context belongs to the dump's thread";

  // The other threads did fault while the writer read: their headlines follow the first one.
  std::vector<std::string> lines = ReadLogLines(folder);
  int headlines = 0;
  for (const std::string& line : lines) headlines += line.rfind("EXCECAO 0xC0000005 em 0x", 0) == 0;
  EXPECT_GT(headlines, 1);
  int dump = FindLine(lines, "minidump gravado: ", 0, true);
  ASSERT_GE(dump, 0);
  EXPECT_NE(lines[dump].find(", com a excecao, "), std::string::npos) << lines[dump];
}
