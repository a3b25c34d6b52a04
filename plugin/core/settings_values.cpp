// Reads one value of the settings file for whichever subsystem owns its key: the value as
// written, a number within limits or an on/off switch, with one "ini: " line for a value that is
// not understood. Start-up reads the file once (settings_file.cpp); these look keys up in it. An
// inline "; comment" after a value is not part of it.
#include <stdio.h>

#include "core/core_internal.h"

namespace {
bool IsBlank(WCHAR c) { return c == L' ' || c == L'\t'; }

// "ini: [section] key=value <why>; usando <used>", the value as written.
void ReportValue(const WCHAR* section, const WCHAR* key, const WCHAR* value, const char* why,
                 const char* used) {
  char sectionText[16], keyText[32], valueText[kSettingValueSize * 4];
  ToLogText(section, sectionText, sizeof sectionText);
  ToLogText(key, keyText, sizeof keyText);
  ToLogText(value, valueText, sizeof valueText);
  LogLine("ini: [%s] %s=%s %s; usando %s", sectionText, keyText, valueText, why, used);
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
} // namespace

// The value as written, without an inline "; comment" and the blanks around it. False when the
// file, the section or the key is missing, or the value is empty: the default holds silently.
bool ReadSettingValue(const WCHAR* section, const WCHAR* key, WCHAR* value, int count) {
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

void ReportSettingNotUnderstood(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                                const char* used) {
  ReportValue(section, key, value, "nao reconhecido", used);
}

// Text that is not a number gives `fallback`, a number outside lowest..highest the nearest
// limit.
NumberReading NumberWithin(const WCHAR* value, int fallback, int lowest, int highest, int* number) {
  *number = fallback;
  if (!ParseNumber(value, number)) return kNotANumber;
  if (*number >= lowest && *number <= highest) return kNumberUnderstood;
  *number = *number < lowest ? lowest : highest;
  return kOutOfRange;
}

void ReportNumberNotUnderstood(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                               NumberReading reading, int lowest, int highest, int used) {
  char why[64], usedText[16];
  if (reading == kOutOfRange)
    _snprintf(why, sizeof why, "fora do intervalo de %d a %d", lowest, highest);
  else lstrcpynA(why, "nao reconhecido", sizeof why);
  _snprintf(usedText, sizeof usedText, "%d", used);
  ReportValue(section, key, value, why, usedText);
}

// A number key: absent gives `fallback` silently; one not understood gives what NumberWithin
// says, with its line.
int ReadSettingNumber(const WCHAR* section, const WCHAR* key, int fallback, int lowest,
                      int highest) {
  WCHAR value[kSettingValueSize];
  int number = fallback;
  if (!ReadSettingValue(section, key, value, kSettingValueSize)) return fallback;
  NumberReading reading = NumberWithin(value, fallback, lowest, highest, &number);
  if (reading != kNumberUnderstood)
    ReportNumberNotUnderstood(section, key, value, reading, lowest, highest, number);
  return number;
}

int ReadSettingSwitch(const WCHAR* section, const WCHAR* key, int fallback) {
  return ReadSettingNumber(section, key, fallback, -kMostSwitch, kMostSwitch);
}
