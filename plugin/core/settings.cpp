// Owns the settings of ZK_CrashLog.ini, read next to the game's executable: [log] and [heap] for
// start-up, [gpu], [teste], [travamento] and [dump] for the supervisor. Start-up reads the file
// once per game start (settings_file.cpp keeps its text); each key is looked up there. A missing
// key takes its default silently; a value that is not understood is named in one line together
// with what is used instead. An inline "; comment" after a value is not part of it.
#include <stdio.h>

#include "core/core_internal.h"
#include "shared/dump_contract.h"

volatile LONG DumpType = kDumpMedium; // until ReadDumpTypeSetting has run

namespace {
const int kValueSize = 64;       // characters read per value; a longer one arrives cut
const int kTipoSize = 32;        // [dump] Tipo is compared as at most 31 characters
const int kLargestLogBound = 1048576; // MB
const int kMostDumpsKept = 4096;

// Written once by the supervisor (ReadGpuAndTestSettings) before any reader runs.
bool dredOn = false;
bool dredPageFaultsOn = false;
bool removalWatchOn = false;
int removeDeviceAfter = 0;
int hangSeconds = 0; // [travamento] Segundos; 0 = no hang watch
// Written once by start-up: the [log] bound is read before the log opens, so a value not
// understood is kept for its line after the banner instead of reading the file twice.
WCHAR logBoundNotUnderstood[kValueSize]; // as written; empty when understood or absent
int logBoundUsed = 0;
bool settingsFileFound = false; // ZK_CrashLog.ini is there as a file
const int kDefaultHangSeconds = 30;
const int kMaxHangSeconds = 3600; // keeps the limit in milliseconds within 32 bits

const char* OnOff(bool on, const char* onWord, const char* offWord) { return on ? onWord : offWord; }

bool SettingsPath(WCHAR* path, size_t count) {
  return ComposeModulePath(nullptr, L"ZK_CrashLog.ini", path, count);
}

bool IsBlank(WCHAR c) { return c == L' ' || c == L'\t'; }

// The value as written, without an inline "; comment" and the blanks around it. False when the
// file, the section or the key is missing, or the value is empty: the default holds silently.
bool ReadValue(const WCHAR* section, const WCHAR* key, WCHAR* value, int count) {
  SettingsFileValue(section, key, value, count);
  int end = 0;
  while (value[end] && value[end] != L';') ++end;
  while (end > 0 && IsBlank(value[end - 1])) --end;
  value[end] = L'\0';
  int start = 0;
  while (IsBlank(value[start])) ++start;
  if (start > 0) MoveMemory(value, value + start, (end - start + 1) * sizeof(WCHAR));
  return value[0] != L'\0';
}

void ReportNotUnderstood(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                         const char* used) {
  char sectionText[16], keyText[32], valueText[kValueSize * 4];
  ToLogText(section, sectionText, sizeof sectionText);
  ToLogText(key, keyText, sizeof keyText);
  ToLogText(value, valueText, sizeof valueText);
  LogLine("ini: [%s] %s=%s nao reconhecido; usando %s", sectionText, keyText, valueText, used);
}

// A whole decimal number with an optional sign, of at most nine digits.
bool ParseNumber(const WCHAR* text, int* number) {
  bool negative = *text == L'-';
  if (*text == L'-' || *text == L'+') ++text;
  int digits = 0, value = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text, ++digits) value = value * 10 + (*text - L'0');
  if (*text != L'\0' || digits == 0 || digits > 9) return false;
  *number = negative ? -value : value;
  return true;
}

// Text that is not a number gives `fallback`, a number outside lowest..highest the nearest
// limit; false for both, which are not understood.
bool NumberWithin(const WCHAR* value, int fallback, int lowest, int highest, int* number) {
  *number = fallback;
  if (!ParseNumber(value, number)) *number = fallback;
  else if (*number < lowest) *number = lowest;
  else if (*number > highest) *number = highest;
  else return true;
  return false;
}

void ReportNumberNotUnderstood(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                               int used) {
  char usedText[16];
  _snprintf(usedText, sizeof usedText, "%d", used);
  ReportNotUnderstood(section, key, value, usedText);
}

// A number key: absent gives `fallback` silently; one not understood gives what NumberWithin
// says, with its line.
int ReadNumber(const WCHAR* section, const WCHAR* key, int fallback, int lowest, int highest) {
  WCHAR value[kValueSize];
  int number = fallback;
  if (!ReadValue(section, key, value, kValueSize)) return fallback;
  if (!NumberWithin(value, fallback, lowest, highest, &number))
    ReportNumberNotUnderstood(section, key, value, number);
  return number;
}

int ReadSwitch(const WCHAR* section, const WCHAR* key, int fallback) {
  return ReadNumber(section, key, fallback, -999999999, 999999999);
}
} // namespace

void LoadSettings() {
  WCHAR path[MAX_PATH];
  settingsFileFound = SettingsPath(path, MAX_PATH) && ReadSettingsFile(path);
}

int ReadLogBoundMegabytes() {
  WCHAR value[kValueSize];
  int number = 20;
  logBoundNotUnderstood[0] = L'\0';
  if (ReadValue(L"log", L"TamanhoMaximoMB", value, kValueSize) &&
      !NumberWithin(value, 20, 0, kLargestLogBound, &number)) {
    lstrcpynW(logBoundNotUnderstood, value, kValueSize);
    logBoundUsed = number;
  }
  return number;
}

void ReportLogBoundSetting() {
  if (logBoundNotUnderstood[0])
    ReportNumberNotUnderstood(L"log", L"TamanhoMaximoMB", logBoundNotUnderstood, logBoundUsed);
}

void LogSettingsFile() {
  WCHAR path[MAX_PATH];
  char text[MAX_PATH * 2];
  bool known = SettingsPath(path, MAX_PATH);
  ToLogText(known ? path : L"ZK_CrashLog.ini", text, sizeof text);
  if (settingsFileFound)
    LogLine("ini: configuracoes lidas de %s", text);
  else
    LogLine("ini: %s nao existe; valem os padroes de todas as chaves", text);
}

bool ReadForca64GB() { return ReadSwitch(L"heap", L"Forca64GB", 1) != 0; }

void ReadGpuAndTestSettings() {
  dredOn = ReadSwitch(L"gpu", L"DRED", 0) != 0;
  dredPageFaultsOn = ReadSwitch(L"gpu", L"DREDFalhaDePagina", 0) != 0;
  removalWatchOn = ReadSwitch(L"gpu", L"VigiaRemocao", 0) != 0;
  removeDeviceAfter = ReadSwitch(L"teste", L"RemoverDeviceApos", 0);
  if (removeDeviceAfter < 0) removeDeviceAfter = 0;
  if (dredOn || removeDeviceAfter > 0) removalWatchOn = true;
  hangSeconds = ReadNumber(L"travamento", L"Segundos", kDefaultHangSeconds, 0, kMaxHangSeconds);

  LogLine("gpu: DRED %s, falha de pagina %s, vigia da remocao %s, teste de remocao %s "
          "(ini [gpu] DRED / DREDFalhaDePagina / VigiaRemocao; [teste] RemoverDeviceApos)",
          OnOff(dredOn, "LIGADO", "desligado"), OnOff(dredPageFaultsOn, "LIGADA", "desligada"),
          OnOff(removalWatchOn, "LIGADA", "desligada"),
          OnOff(removeDeviceAfter > 0, "LIGADO", "desligado"));
}

// The hang watch is no GPU setting: players and tools read the line above as the GPU's.
void ReportHangWatchSetting() {
  if (hangSeconds > 0)
    LogLine("travamento: vigia LIGADA, %d s (ini [travamento] Segundos)", hangSeconds);
  else
    LogLine("travamento: vigia desligada (ini [travamento] Segundos)");
}

void ReadDumpTypeSetting() {
  WCHAR kind[kValueSize];
  LONG type = kDumpMedium;
  if (ReadValue(L"dump", L"Tipo", kind, kValueSize)) {
    // A value longer than 31 characters is compared cut, so it matches nothing.
    WCHAR compared[kTipoSize];
    lstrcpynW(compared, kind, kTipoSize);
    if (lstrcmpiW(compared, L"nenhum") == 0) type = kDumpNone;
    else if (lstrcmpiW(compared, L"pequeno") == 0) type = kDumpSmall;
    else if (lstrcmpiW(compared, L"medio") != 0) ReportNotUnderstood(L"dump", L"Tipo", kind, "medio");
  }
  InterlockedExchange(&DumpType, type);
}

int ReadKeptDumps() { return ReadNumber(L"dump", L"Manter", 10, 0, kMostDumpsKept); }

bool DredEnabled() { return dredOn; }
bool DredPageFaultsEnabled() { return dredPageFaultsOn; }
bool RemovalWatchEnabled() { return removalWatchOn; }
int RemoveDeviceAfterSeconds() { return removeDeviceAfter; }
int HangWatchSeconds() { return hangSeconds; }
