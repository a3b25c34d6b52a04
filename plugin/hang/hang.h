// Hang watch: notices a game window that stopped answering and reports the hang while the game
// keeps running. Started by the supervisor; the process-end hooks coordinate with it.
#pragma once
#include <windows.h>

// Supervisor: reads [travamento] Segundos (0 off to 3600; a value not understood gets its line
// now), and later writes the watch's own line. Until read the watch is off.
void ReadHangWatchSetting();
void ReportHangWatchSetting();
int HangWatchSeconds();

// Thread routine, started when [travamento] Segundos is above 0; ends once the game's
// end-of-process report has begun.
DWORD WINAPI HangWatchThread(LPVOID);
// For the end-of-process hook, right after it claimed its report: waits until a hang report or
// hang dump under way has stopped (at most 5 s, or 205 s while the hang's helper runs), so that
// the two reports never run at once and never share the dump request.
void WaitForHangReport();
// The message-box hooks: a box of the game opens with this caption and text, or closes again.
void NoteMessageBoxOpen(const char* caption, const char* text);
void NoteMessageBoxClosed();
