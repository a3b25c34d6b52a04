// Pieces of the function hooks that only their own files call.
#pragma once

// From InstallProcessEndHooks, after the fail-fast hook: hooks both message boxes of user32
// (loading it) unless process attach already did, and writes their lines.
void InstallMessageBoxHooks();
