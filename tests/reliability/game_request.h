// Reading and rewriting the stand-in game's DumpRequest and heap range list from the test, so
// that one game can serve many helper runs with different requests.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

#include "../../shared/dump_request.h"
#include "helper_game.h"

// A game that must outlive a long series of helper runs stays up this long unless ended.
const unsigned kLongGameMs = 3600000;
bool ReadGameRequest(const Game& game, DumpRequest* request);
bool WriteGameMemory(const Game& game, uint64_t address, const void* bytes, size_t size);
// Runs the helper from `folder` with exactly this command line; ~0 when it had to be killed.
DWORD RunWithCommandLine(const std::string& folder, const std::string& line, unsigned limitMs);
