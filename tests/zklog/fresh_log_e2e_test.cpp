// zklog on the log the stand-in game has just written, one case per way a game ends: the run's
// end, what ended it and the dump, as zklog.exe --json answers them. The committed golden logs
// pin zklog's whole answer on logs written once (by today's plug-in and by an older one); these
// show that it still reads what the product writes now.
#include <gtest/gtest.h>

#include "e2e.h"
#include "zklog_answer.h"

namespace {
// Every ending starts once the plug-in is in place: its last hook is on the message boxes.
#define ZK_HOOKS_READY "pre ScriptHookV.dll waitlog \"gancho MessageBoxA\" 20000 "

struct Ending {
  const char* name;
  const char* ini;                  // ZK_CrashLog.ini, or null
  const char* host;                 // the stand-in game's verbs
  unsigned limitMs;                 // the game is ended from outside after this long
  const char* cause;                // in zklog's "cause" ("null": nothing ended the run)
  const char* end;                  // in its "end"
  const char* dump;                 // in its "dump"
  const char* extraField = nullptr; // another field, and what it holds
  const char* extra = nullptr;
};

const Ending kEndings[] = {
    {"Crash", nullptr, ZK_HOOKS_READY "exc-crash av", 60000, "\"kind\":\"unhandled_exception\"",
     "\"code\":\"0xC0000005\"", "\"writer\":\"helper\"", "cause",
     "\"probable_module\":\"zk_host.exe\""},
    // A C++ exception that nothing handles (the stand-in game resumes the throws it catches, so
    // a caught throw before it would be resumed as well).
    {"CppThrow", nullptr, ZK_HOOKS_READY "exc-crash raise 0xE06D7363", 60000,
     "\"headline\":\"EXCECAO NAO TRATADA 0xE06D7363 ", "\"code\":\"0xE06D7363\"",
     "\"writer\":\"helper\"", "exceptions", "\"cpp\":1"},
    {"FailFast", nullptr, ZK_HOOKS_READY "end-failfast 0xC0000409", 60000, "\"kind\":\"fail_fast\"",
     "\"code\":\"0xC0000409\"", "\"writer\":\"helper\""},
    // The watch removes the device 5 s after the sampler started; the game then ends with the
    // removal's code, as a game does that loses its device.
    {"GpuRemoval", "[gpu]\r\nDRED=1\r\n[teste]\r\nRemoverDeviceApos=5\r\n",
     "pre ScriptHookV.dll waitlog \"gpu: DRED ligado\" 20000 d3d12_device "
     "waitlog \"gpu: fim do relato\" 150000 exit 0x887A0005",
     180000, "\"kind\":\"gpu_removed\"", "\"code\":\"0x887A0005\"", "\"writer\":\"helper\"",
     "cause", "\"headline\":\"GPU REMOVIDA: GetDeviceRemovedReason = 0x887A0005 "},
    // Ended from outside, as the task manager does: no code of the game runs, the log just stops.
    {"Killed", nullptr, ZK_HOOKS_READY "sleep 600000", 8000, "null", "\"recorded\":false",
     "\"reason\":\"sem fim registrado\""},
    {"MessageBox", nullptr,
     ZK_HOOKS_READY "msgbox-w \"Erro fatal\" \"Falha ao carregar o mod\" exit 1", 60000,
     "\"kind\":\"message_box\"", "\"code\":\"0x00000001\"",
     "\"reason\":\"fim com codigo comum: o plug-in so grava dump num codigo de erro\"", "cause",
     "\"headline\":\"MESSAGEBOX [Erro fatal] Falha ao carregar o mod\""},
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class FreshLog : public testing::TestWithParam<Ending> {};
} // namespace

TEST_P(FreshLog, ZklogTellsHowTheGameEnded) {
  const Ending& ending = GetParam();
  std::string game = MakeGameFolder();
  CopyBuildFile(game, "ZK_CrashDump.exe");
  CopyBuildFile(game, "ScriptHookV.dll");
  CopyBuildFile(game, "d3d12.dll");
  CopyBuildFile(game, "D3D12Core.dll");
  if (ending.ini) WriteFile(game + "\\ZK_CrashLog.ini", ending.ini);
  HostRun run = RunHost(game, ending.host, ending.limitMs);
  bool killedFromOutside = std::string(ending.end) == "\"recorded\":false";
  EXPECT_EQ(run.timedOut, killedFromOutside) << run.output;

  std::string json = ZklogLastRun(game);
  ASSERT_FALSE(json.empty());
  EXPECT_NE(JsonField(json, "runs_total"), "0") << json;
  std::string cause = JsonField(json, "cause");
  if (std::string(ending.cause) == "null") {
    EXPECT_EQ(cause, "null") << json;
  } else {
    EXPECT_NE(cause.find(ending.cause), std::string::npos) << json;
  }
  EXPECT_NE(JsonField(json, "end").find(ending.end), std::string::npos) << json;
  EXPECT_NE(JsonField(json, "dump").find(ending.dump), std::string::npos) << json;
  if (ending.extraField) {
    EXPECT_NE(JsonField(json, ending.extraField).find(ending.extra), std::string::npos) << json;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, FreshLog, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });
