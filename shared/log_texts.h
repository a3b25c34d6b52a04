// The beginnings of the log lines that zklog reads: the plug-in and ZK_CrashDump write each line
// starting with these texts, and zklog compiles the same file in to find them, so that a line
// changed on one side changes on the other or fails to build. Literals only, for concatenation
// with the rest of each line's format.
#pragma once
#include "dump_contract.h"

// Start of a game run.
#define ZK_TEXT_BANNER "==== ZK_CrashLog " // version, " iniciado (pid %lu) ===="
#define ZK_TEXT_BANNER_PID " iniciado (pid "
#define ZK_TEXT_SESSION "sessao: "
#define ZK_TEXT_LOG_FALLBACK "log: a pasta do plug-in nao aceita escrita"

// Reports that may say what ended a run, and the pieces zklog keeps of them.
#define ZK_TEXT_EXCEPTION "EXCECAO 0x"
#define ZK_TEXT_UNHANDLED "EXCECAO NAO TRATADA 0x"
#define ZK_TEXT_ACCESS "  acesso "
#define ZK_TEXT_CPP_TYPES "  C++ lancou: "
#define ZK_TEXT_CPP_ORIGIN "  origem: "
#define ZK_TEXT_CPP_FIRST_ORIGIN " (primeira vez"
#define ZK_TEXT_CPP_REPEAT_ORIGIN " | origem "
#define ZK_TEXT_CPP_REPEAT_COUNT " (registro "
#define ZK_TEXT_CPP_TABLE_FULL " (tabela de origens cheia"
#define ZK_TEXT_END "FIM DO PROCESSO: "
#define ZK_TEXT_FAIL_FAST "RaiseFailFastException codigo 0x"
#define ZK_TEXT_GPU_REMOVED "GPU REMOVIDA: GetDeviceRemovedReason = 0x"
#define ZK_TEXT_MESSAGE_BOX "MESSAGEBOX ["
#define ZK_TEXT_HANG "TRAVAMENTO: "
#define ZK_TEXT_HANG_RECOVERED "o jogo voltou a responder"
#define ZK_TEXT_HANG_SCRIPT_THREAD "  thread principal do jogo "
#define ZK_TEXT_HANG_STACK_UNREADABLE "  pilha da thread "
#define ZK_TEXT_HANG_MESSAGE_BOX "  messagebox aberta: "

// Blocks every report may carry, and the sampler's own lines.
#define ZK_TEXT_MEMORY "  memoria: "
#define ZK_TEXT_CONTEXT "  contexto do jogo ("
#define ZK_TEXT_SAMPLER "jogo: pos "
#define ZK_TEXT_SCREEN "tela: "

// The plug-in's dump lines.
#define ZK_TEXT_DUMP_OFF "minidump: desligado"
#define ZK_TEXT_HELPER_MISSING "minidump: ZK_CrashDump.exe nao esta na pasta"
#define ZK_TEXT_HELPER_NOT_STARTED "minidump: nao consegui iniciar o ZK_CrashDump.exe"
#define ZK_TEXT_HELPER_STARTED "minidump: ZK_CrashDump.exe iniciado"
#define ZK_TEXT_HELPER_EXITED "minidump: ZK_CrashDump.exe terminou com codigo "
#define ZK_TEXT_HELPER_TIMED_OUT \
  "minidump: o ZK_CrashDump.exe nao terminou em " ZK_NUMBER_TEXT(ZK_HELPER_WAIT_SECONDS) " s"
#define ZK_TEXT_DUMP_NOT_CREATED "minidump: nao consegui criar "
#define ZK_TEXT_DUMP_GAVE_UP \
  "minidump: demorou mais de " ZK_NUMBER_TEXT(ZK_IN_PROCESS_DUMP_WAIT_SECONDS) " s"
#define ZK_TEXT_DUMP_WRITTEN "minidump gravado: "
#define ZK_TEXT_DUMP_FAILED "minidump FALHOU: "
#define ZK_TEXT_NO_DBGHELP "minidump: dbghelp indisponivel" // alone on its line at the end

// ZK_CrashDump's lines, after its "[ZK_CrashDump] " tag.
#define ZK_TEXT_REQUEST_READ "pedido lido: pid "
#define ZK_TEXT_ATTEMPT "dump " // level, then ": GRAVADO " or ": FALHOU"
#define ZK_TEXT_ATTEMPT_WRITTEN ": GRAVADO "
#define ZK_TEXT_NO_ATTEMPT_WROTE "nenhuma tentativa gravou o dump"
#define ZK_TEXT_GAME_NOT_OPENED "nao consegui abrir o processo"
#define ZK_TEXT_REQUEST_NOT_READ "nao consegui ler o pedido"
#define ZK_TEXT_REQUEST_INVALID "pedido invalido"
#define ZK_TEXT_HELPER_NO_DBGHELP "dbghelp.dll indisponivel"
#define ZK_TEXT_HELPER_WATCHDOG \
  "tempo total de " ZK_NUMBER_TEXT(ZK_HELPER_WATCHDOG_SECONDS) " s estourado"
#define ZK_TEXT_HELPER_CRASHED "o proprio ZK_CrashDump falhou"
