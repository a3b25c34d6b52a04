// Owns the settings file's start-up part: where ZK_CrashLog.ini is (next to the game's
// executable), reading it once per game start, the line on which file was read, and the [log]
// keys that start-up needs before the log opens. Every other key is read by the subsystem it
// switches (settings_values.cpp); a missing key takes its default silently.
#include "core/core_internal.h"

namespace {
const int kDefaultLogBound = 20;      // MB
const int kLargestLogBound = 1048576; // MB

// Written once by start-up: the [log] bound is read before the log opens, so a value not
// understood is kept for its line after the banner instead of reading the file twice.
WCHAR logBoundNotUnderstood[kSettingValueSize]; // as written; empty when understood or absent
int logBoundUsed = 0;
NumberReading logBoundReading = kNumberUnderstood;
WCHAR privateNotUnderstood[kSettingValueSize]; // [log] Privado as written, when not understood
bool privateOn = true;          // [log] Privado; read by start-up before the log opens
bool settingsFileFound = false; // ZK_CrashLog.ini is there as a file

bool SettingsPath(WCHAR* path, size_t count) {
  return ComposeModulePath(nullptr, L"ZK_CrashLog.ini", path, count);
}
} // namespace

void LoadSettings() {
  WCHAR path[MAX_PATH];
  settingsFileFound = SettingsPath(path, MAX_PATH) && ReadSettingsFile(path);
}

int ReadLogBoundMegabytes() {
  WCHAR value[kSettingValueSize];
  int number = kDefaultLogBound;
  logBoundNotUnderstood[0] = L'\0';
  if (!ReadSettingValue(L"log", L"TamanhoMaximoMB", value, kSettingValueSize)) return number;
  logBoundReading = NumberWithin(value, kDefaultLogBound, 0, kLargestLogBound, &number);
  if (logBoundReading != kNumberUnderstood) {
    lstrcpynW(logBoundNotUnderstood, value, kSettingValueSize);
    logBoundUsed = number;
  }
  return number;
}

void ReportLogBoundSetting() {
  if (logBoundNotUnderstood[0])
    ReportNumberNotUnderstood(L"log", L"TamanhoMaximoMB", logBoundNotUnderstood, logBoundReading, 0,
                              kLargestLogBound, logBoundUsed);
}

void LogSettingsFile() {
  WCHAR path[MAX_PATH];
  char text[MAX_PATH * 2];
  bool known = SettingsPath(path, MAX_PATH);
  ToPrivateLogText(known ? path : L"ZK_CrashLog.ini", text, sizeof text);
  if (settingsFileFound) LogLine("ini: configuracoes lidas de %s", text);
  else LogLine("ini: %s nao existe; valem os padroes de todas as chaves", text);
}

bool ReadPrivateSetting() {
  WCHAR value[kSettingValueSize];
  int number = 1;
  privateNotUnderstood[0] = L'\0';
  if (ReadSettingValue(L"log", L"Privado", value, kSettingValueSize) &&
      NumberWithin(value, 1, -kMostSwitch, kMostSwitch, &number) == kNotANumber)
    lstrcpynW(privateNotUnderstood, value, kSettingValueSize);
  privateOn = number != 0;
  return privateOn;
}

void ReportPrivateSetting() {
  if (privateNotUnderstood[0])
    ReportNumberNotUnderstood(L"log", L"Privado", privateNotUnderstood, kNotANumber, -kMostSwitch,
                              kMostSwitch, 1);
}

// Whether the log hides the player's names; its own line, read with the other start-up settings.
void ReportPrivacySetting() {
  LogLine("privacidade: %s (ini [log] Privado)", privateOn ? "LIGADA" : "desligada");
}
