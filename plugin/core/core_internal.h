// Declarations of the plug-in core for its own files and for start-up (main/): the log's opening,
// the clock, the settings file and the start-up settings.
#pragma once
#include <stdarg.h>

#include "core/core.h"

void InitLogLock();    // the log's lock and its clock
void InitLocalClock(); // by InitLogLock
// Hour, minute, second and millisecond of the local time, as GetLocalTime gives them, without
// its lock: the other SYSTEMTIME fields are left as they are.
void LocalTimeOfDay(SYSTEMTIME* now);
// The same from a given UTC moment (FILETIME ticks), a cache word and the source of the local
// offset in seconds, read when the cache is empty, in another minute or a second old.
typedef LONG (*LocalOffsetReader)(ULONGLONG utcTicks);
void LocalTimeOfDayAt(ULONGLONG utcTicks, volatile LONG64* cache, LocalOffsetReader readOffset,
                      SYSTEMTIME* now);
// Reads the offset for `utcTicks` into the cache word, as LocalTimeOfDayAt does when the word is
// stale and as KeepLogClockFresh does for the log's own; returns the word.
LONG64 RefreshLocalOffset(ULONGLONG utcTicks, volatile LONG64* cache, LocalOffsetReader readOffset);
// How long a keeper woken at `utcMilliseconds` sleeps: until just after the next multiple of the
// period on that clock (a second's and a minute's turn are such multiples for periods of 250,
// 500 or 1000 ms).
DWORD MillisecondsToKeeperWake(ULONGLONG utcMilliseconds, DWORD periodMilliseconds);
// `format` with `args` as _vsnprintf writes it into `room` bytes, cut there, unterminated;
// returns the bytes written.
int FormatLineText(char* out, int room, const char* format, va_list args);
DWORD OpenLog(const WCHAR* path); // opens once; 0, or the error that leaves the log silent
// Opens the log next to the plug-in, else in %LOCALAPPDATA%\ZK_CrashLog\; a log above the bound
// (MB, 0 = none) is first set aside whole as ZK_CrashLog_anterior.log. Both failing: silent.
void OpenLogWhereWritable(int boundMegabytes);
void LogWhereTheLogIs(int boundMegabytes); // after the banner: the fallback and set-aside lines
void LogSessionLine();                     // "sessao: " date, Windows version, game and version
// Reads the file at `path` whole, in one visit, for SettingsFileValue; true when it is there as a
// file (read or not: a locked one keeps every default). A later read replaces the earlier text.
bool ReadSettingsFile(const WCHAR* path);
// `key` of `section` as GetPrivateProfileStringW with an empty default would give it from the
// text read last; empty when there is none.
void SettingsFileValue(const WCHAR* section, const WCHAR* key, WCHAR* value, int count);
// Each section line (key null) and each key line, in the order of the text read last: names as
// the file holds them, `length` characters each, not terminated; a key before any section comes
// with a null section. Comment lines and empty keys are skipped.
typedef void (*SettingsNameVisitor)(void* context, const WCHAR* section, int sectionLength,
                                    const WCHAR* key, int keyLength);
void VisitSettingsNames(SettingsNameVisitor visit, void* context);
void LoadSettings();    // reads ZK_CrashLog.ini once; before any Read* below
void LogSettingsFile(); // which settings file was read, or that none was
// One line for each section and key of the file that the plug-in does not read, with the nearest
// one it does; a key inside an unknown section goes with its section's line.
void ReportUnknownSettingsNames();
int ReadLogBoundMegabytes();  // [log] TamanhoMaximoMB, default 20, 0 = no bound
void ReportLogBoundSetting(); // its line when the value was not understood
// [log] Privado, default on; read before the log opens, its line (if not understood) later.
bool ReadPrivateSetting();
void ReportPrivateSetting();
// Collects the names the log hides (on) or none (off); before the first line with a path.
void StartPrivateText(bool on);
void AddSystemPrivateNames(); // the system's computer names too; by the supervisor, off the lock
void ReportPrivacySetting();  // whether names are hidden, after the hang watch's line
// How a number value was read, for the [log] values whose line comes after the log opens.
enum NumberReading { kNumberUnderstood, kNotANumber, kOutOfRange };
// `value` as a number within lowest..highest: text that is not a number gives `fallback`, a
// number outside the limits the nearest one.
NumberReading NumberWithin(const WCHAR* value, int fallback, int lowest, int highest, int* number);
// The "ini: " line of a number value that was not understood, with the number used instead.
void ReportNumberNotUnderstood(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                               NumberReading reading, int lowest, int highest, int used);
// The file version "a.b.c.d" of `module`'s version resource; false when it has none.
bool ModuleFileVersion(HMODULE module, char* text, int size);
