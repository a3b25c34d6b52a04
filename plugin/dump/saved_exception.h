// Inside the dump subsystem: the rule that decides whether a saved first-chance exception is why
// the game ends. saved_exception.cpp applies it when the end freezes the copy; tests give it cases.
#pragma once
#include <windows.h>

#include "dump/dump.h"

// A game's handler that ends the game at once does so within this time of the exception.
const ULONGLONG kEndFollowsExceptionMs = 5000;

// The copy is why a game ends on thread `endingThread` at `endMs`, whose return addresses are
// `frames`: the exception that ends the game; or one raised within kEndFollowsExceptionMs of the
// end (a handler of the game that ended it at once); or one this thread is still dispatching (its
// faulting address lies on the ending stack: a crash box of the game held it for longer). A fault
// the game handled and ran on from, seconds before, is not.
bool CopyExplainsEnd(const SavedExceptionCopy& copy, DWORD endingThread, ULONGLONG endMs,
                     void* const* frames, int frameCount);
