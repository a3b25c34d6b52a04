// Game context: the latest sampled game state, its report block, and the script host binding.
#pragma once
#include <windows.h>

// "  contexto do jogo (label): ..." block from the latest complete sample; any thread, no lock.
void LogGameContext(const char* label);
// Finds the loaded script host and registers the sampler; true once registered.
bool BindScriptHookV();
// Set when the sampler script first runs; ScriptStartTick is its GetTickCount then.
bool ScriptRan();
DWORD ScriptStartTick();
// Once the sampler has run: its thread, and GetTickCount when it last got control back from a wait.
DWORD SamplerThreadId();
DWORD SamplerLastRunTick();
