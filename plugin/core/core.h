// Plug-in core: the log, the settings file's values, the plug-in's module and paths. Every other
// subsystem logs through LogLine and reads its own settings keys through ReadSetting*.
#pragma once
#include <windows.h>
#include <stddef.h>

#include "shared/log_text.h" // ToLogText, for every subsystem

#if defined(__GNUC__)
#define ZK_PRINTF(fmt, args) __attribute__((format(ms_printf, fmt, args)))
#else
#define ZK_PRINTF(fmt, args)
#endif

// For functions whose own frame a stack count relies on: never folded into their caller.
#if defined(_MSC_VER)
#define ZK_NOINLINE __declspec(noinline)
#else
#define ZK_NOINLINE __attribute__((noinline))
#endif

// One timestamped CR LF line in ZK_CrashLog.log; safe on any thread, dropped before the log opens.
void LogLine(const char* format, ...) ZK_PRINTF(1, 2);

// For a thread of ours that wakes at least once a second: reads the local time offset of the
// log's clock into its cache, so that lines written on the game's threads need not (under Wine
// reading it costs up to a millisecond once a second). Returns the milliseconds to sleep until
// just after the next multiple of `periodMilliseconds` of the clock, a minute's turn among them.
DWORD KeepLogClockFresh(DWORD periodMilliseconds);

// Lines that come with the game running as it should (the sampler's, the heartbeat, focus
// changes) are written between these two calls, on the thread that writes them. Once the
// end-of-process report is claimed such lines are dropped, so that the report and the dump
// helper's lines are the log's last words. Not nested; never around a report.
void BeginRoutineLines();
void EndRoutineLines();
// Start-up, before the log opens: how the log learns that the end-of-process report is claimed.
typedef bool (*RoutineLinesEnd)();
void SetRoutineLinesEnd(RoutineLinesEnd claimed);

// Lines of a burst (a pointer tree writes thousands) gathered on the caller's stack and written
// with one WriteFile, since under Wine each write costs more than the line's own work. Each line
// is formatted as LogLine formats it, with its own time; the block is written when the next line
// might not fit and by LogBlockFlush, which the writer calls after each bounded piece of work.
const int kLogBlockSize = 6144;
struct LogBlock {
  int used;
  char bytes[kLogBlockSize];
};
void LogBlockStart(LogBlock* block);
void LogBlockLine(LogBlock* block, const char* format, ...) ZK_PRINTF(2, 3);
void LogBlockFlush(LogBlock* block);

// A path or a text read from memory as the log shows it: with [log] Privado on (the default),
// the user's profile folder, user name and computer name are replaced by %USERPROFILE%,
// <usuario> and <computador>. Cut to `size` bytes, terminated; any thread, stack only.
// `textWasCut`: the text is the start of a longer one; a name cut at its end is hidden too.
const char* PrivateLogText(const char* text, char* out, int size, bool textWasCut = false);
// The same for a text in UTF-8 (a wide message box's), whose names have UTF-8's bytes.
const char* PrivateUtf8Text(const char* text, char* out, int size);
// ToLogText, then the same; returns the length written.
int ToPrivateLogText(const WCHAR* text, char* out, int size);

// The plug-in's module handle; set once by start-up before anything else runs.
extern HMODULE PluginModule;

// Folder of `module`'s file (null: the executable), cut after the last backslash, plus `name`.
// False, with `out` empty, when the composed path does not fit in `count` characters.
bool ComposeModulePath(HMODULE module, const WCHAR* name, WCHAR* out, size_t count);
// The folder that holds the log and the dumps (the plug-in's, or the fallback start-up chose)
// plus `name`; false when it does not fit in `count` characters.
bool ComposeOutputPath(const WCHAR* name, WCHAR* out, size_t count);

// The settings file's values, for the subsystem that owns each key; start-up has read the file.
// A missing key or an empty value gives the default silently; a value that is not understood
// gives one line "ini: [section] key=value <why>; usando <used>". An inline "; comment" after a
// value is not part of it.
const int kSettingValueSize = 64;  // characters read per value; a longer one arrives cut
const int kMostSwitch = 999999999; // nine digits, the longest number a value may hold
// The value as written, trimmed; false when there is none.
bool ReadSettingValue(const WCHAR* section, const WCHAR* key, WCHAR* value, int count);
// A whole number within lowest..highest; outside them the nearest limit, not a number `fallback`.
int ReadSettingNumber(const WCHAR* section, const WCHAR* key, int fallback, int lowest,
                      int highest);
// An on/off switch (0 off, any other number on); not a number gives `fallback`.
int ReadSettingSwitch(const WCHAR* section, const WCHAR* key, int fallback);
// The line for a value that is not understood, with what is used instead.
void ReportSettingNotUnderstood(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                                const char* used);
