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

// Every section and key the plug-in reads, one row each: a new setting is one more row. A name in
// the file that no row has gets a line naming the nearest row.
struct KnownSetting {
  const WCHAR* section;
  const WCHAR* key;
};
const KnownSetting kKnownSettings[] = {
    {L"log", L"TamanhoMaximoMB"},
    {L"log", L"Privado"},
    {L"heap", L"Forca64GB"},
    {L"gpu", L"DRED"},
    {L"gpu", L"DREDFalhaDePagina"},
    {L"gpu", L"VigiaRemocao"},
    {L"teste", L"RemoverDeviceApos"},
    {L"dump", L"Tipo"},
    {L"dump", L"Manter"},
    {L"dump", L"PilhaComSimbolos"},  // read by ZK_CrashDump
    {L"travamento", L"Segundos"},
};
const int kKnownCount = sizeof kKnownSettings / sizeof kKnownSettings[0];
const int kNameSize = 48;            // characters of a name compared and logged; longer is cut
const int kMostNameLines = 20;       // lines on unknown names; a file of garbage earns no more
const int kMostSwitch = 999999999;   // nine digits, as ParseNumber reads them

enum NumberReading { kNumberUnderstood, kNotANumber, kOutOfRange };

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
NumberReading logBoundReading = kNumberUnderstood;
WCHAR privateNotUnderstood[kValueSize]; // [log] Privado as written, when it was not understood
bool privateOn = true;                  // [log] Privado; read by start-up before the log opens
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

// "ini: [section] key=value <why>; usando <used>", the value as written.
void ReportValue(const WCHAR* section, const WCHAR* key, const WCHAR* value, const char* why,
                 const char* used) {
  char sectionText[16], keyText[32], valueText[kValueSize * 4];
  ToLogText(section, sectionText, sizeof sectionText);
  ToLogText(key, keyText, sizeof keyText);
  ToLogText(value, valueText, sizeof valueText);
  LogLine("ini: [%s] %s=%s %s; usando %s", sectionText, keyText, valueText, why, used);
}

void ReportNotUnderstood(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                         const char* used) {
  ReportValue(section, key, value, "nao reconhecido", used);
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
  else
    lstrcpynA(why, "nao reconhecido", sizeof why);
  _snprintf(usedText, sizeof usedText, "%d", used);
  ReportValue(section, key, value, why, usedText);
}

// A number key: absent gives `fallback` silently; one not understood gives what NumberWithin
// says, with its line.
int ReadNumber(const WCHAR* section, const WCHAR* key, int fallback, int lowest, int highest) {
  WCHAR value[kValueSize];
  int number = fallback;
  if (!ReadValue(section, key, value, kValueSize)) return fallback;
  NumberReading reading = NumberWithin(value, fallback, lowest, highest, &number);
  if (reading != kNumberUnderstood)
    ReportNumberNotUnderstood(section, key, value, reading, lowest, highest, number);
  return number;
}

int ReadSwitch(const WCHAR* section, const WCHAR* key, int fallback) {
  return ReadNumber(section, key, fallback, -kMostSwitch, kMostSwitch);
}

// Page faults are recorded only by DRED: without it the key changes nothing, and says so.
const char* PageFaultsWord() {
  if (!dredPageFaultsOn) return "desligada";
  return dredOn ? "LIGADA" : "sem efeito (so com [gpu] DRED=1)";
}

WCHAR LowerAscii(WCHAR c) { return c >= L'A' && c <= L'Z' ? (WCHAR)(c + 32) : c; }

// Edits (insert, delete, replace) from one name to the other, ASCII case ignored; each name is
// taken up to kNameSize characters.
int NameDistance(const WCHAR* a, int aLength, const WCHAR* b) {
  int bLength = lstrlenW(b);
  if (aLength > kNameSize) aLength = kNameSize;
  if (bLength > kNameSize) bLength = kNameSize;
  int row[kNameSize + 1];
  for (int j = 0; j <= bLength; ++j) row[j] = j;
  for (int i = 1; i <= aLength; ++i) {
    int diagonal = row[0];
    row[0] = i;
    for (int j = 1; j <= bLength; ++j) {
      int above = row[j];
      int replace = diagonal + (LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]) ? 0 : 1);
      int best = above + 1 < row[j - 1] + 1 ? above + 1 : row[j - 1] + 1;
      row[j] = replace < best ? replace : best;
      diagonal = above;
    }
  }
  return row[bLength];
}

bool SameName(const WCHAR* name, int length, const WCHAR* known) {
  return length == lstrlenW(known) && NameDistance(name, length, known) == 0;
}

// The first row of a known section (key null) or the row of a known key; -1 for none.
int KnownRow(const WCHAR* section, int sectionLength, const WCHAR* key, int keyLength) {
  for (int i = 0; section && i < kKnownCount; ++i)
    if (SameName(section, sectionLength, kKnownSettings[i].section) &&
        (!key || SameName(key, keyLength, kKnownSettings[i].key)))
      return i;
  return -1;
}

// The row whose section is nearest to `name`.
const KnownSetting& NearestSection(const WCHAR* name, int length) {
  int best = 0, bestDistance = MAXINT;
  for (int i = 0; i < kKnownCount; ++i) {
    int distance = NameDistance(name, length, kKnownSettings[i].section);
    if (distance < bestDistance) best = i, bestDistance = distance;
  }
  return kKnownSettings[best];
}

// The row nearest to a key of `section` (null: before any section): the key's own distance,
// one more for a key of another section, so that a key put under the wrong section finds its own.
const KnownSetting& NearestKey(const WCHAR* section, int sectionLength, const WCHAR* key,
                               int keyLength, bool* sameSection) {
  int best = 0, bestDistance = MAXINT;
  for (int i = 0; i < kKnownCount; ++i) {
    const KnownSetting& known = kKnownSettings[i];
    bool same = section && SameName(section, sectionLength, known.section);
    int distance = NameDistance(key, keyLength, known.key) + (same ? 0 : 1);
    if (distance < bestDistance) best = i, bestDistance = distance, *sameSection = same;
  }
  return kKnownSettings[best];
}

// A name of the file as log text, cut to kNameSize characters.
void NameText(const WCHAR* name, int length, char* text, int size) {
  WCHAR copy[kNameSize + 1];
  if (length > kNameSize) length = kNameSize;
  CopyMemory(copy, name, length * sizeof(WCHAR));
  copy[length] = L'\0';
  ToLogText(copy, text, size);
}

// The walk over the file's names. The profile reader takes only the first section of a name
// and the first key of a name in it, so a later one is as ignored as a misspelt one.
struct NameCheck {
  int lines;                     // lines written so far
  int beyond;                    // names past kMostNameLines, counted only
  bool skipKeys;                 // keys of the section reported or ignored as a whole
  bool sectionSeen[kKnownCount]; // by the section's first row
  bool keySeen[kKnownCount];
};

bool TakeLine(NameCheck* check) {
  if (check->lines == kMostNameLines) {
    ++check->beyond;
    return false;
  }
  ++check->lines;
  return true;
}

void CheckSection(NameCheck* check, const WCHAR* section, int length) {
  int row = KnownRow(section, length, nullptr, 0);
  check->skipKeys = row < 0 || check->sectionSeen[row];
  if (!check->skipKeys) {
    check->sectionSeen[row] = true;
    return;
  }
  if (!TakeLine(check)) return;
  char name[kNameSize * 4], nearest[kNameSize * 4];
  NameText(section, length, name, sizeof name);
  if (row >= 0) {
    LogLine("ini: [%s] repetida; so a primeira [%s] vale, esta e ignorada", name, name);
    return;
  }
  ToLogText(NearestSection(section, length).section, nearest, sizeof nearest);
  LogLine("ini: [%s] nao e uma secao conhecida (quis dizer [%s]?); ignorada", name, nearest);
}

void CheckKey(NameCheck* check, const WCHAR* section, int sectionLength, const WCHAR* key,
              int keyLength) {
  if (check->skipKeys) return;
  int row = KnownRow(section, sectionLength, key, keyLength);
  bool repeated = row >= 0 && check->keySeen[row];
  if (row >= 0) check->keySeen[row] = true;
  if ((row >= 0 && !repeated) || !TakeLine(check)) return;
  char sectionText[kNameSize * 4], keyText[kNameSize * 4], where[kNameSize * 8 + 32];
  NameText(key, keyLength, keyText, sizeof keyText);
  if (section) {
    NameText(section, sectionLength, sectionText, sizeof sectionText);
    _snprintf(where, sizeof where, "[%s] %s", sectionText, keyText);
  } else {
    _snprintf(where, sizeof where, "%s (antes de toda secao)", keyText);
  }
  if (repeated) {
    LogLine("ini: %s repetida; so a primeira vale, esta e ignorada", where);
    return;
  }
  bool sameSection = false;
  const KnownSetting& nearest = NearestKey(section, sectionLength, key, keyLength, &sameSection);
  char nearestSection[kNameSize * 4], nearestKey[kNameSize * 4];
  ToLogText(nearest.section, nearestSection, sizeof nearestSection);
  ToLogText(nearest.key, nearestKey, sizeof nearestKey);
  if (sameSection)
    LogLine("ini: %s nao e uma chave conhecida (quis dizer %s?); ignorada", where, nearestKey);
  else
    LogLine("ini: %s nao e uma chave conhecida (quis dizer [%s] %s?); ignorada", where,
            nearestSection, nearestKey);
}

void CheckName(void* context, const WCHAR* section, int sectionLength, const WCHAR* key,
               int keyLength) {
  if (key) CheckKey((NameCheck*)context, section, sectionLength, key, keyLength);
  else CheckSection((NameCheck*)context, section, sectionLength);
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
  if (!ReadValue(L"log", L"TamanhoMaximoMB", value, kValueSize)) return number;
  logBoundReading = NumberWithin(value, 20, 0, kLargestLogBound, &number);
  if (logBoundReading != kNumberUnderstood) {
    lstrcpynW(logBoundNotUnderstood, value, kValueSize);
    logBoundUsed = number;
  }
  return number;
}

void ReportLogBoundSetting() {
  if (logBoundNotUnderstood[0])
    ReportNumberNotUnderstood(L"log", L"TamanhoMaximoMB", logBoundNotUnderstood, logBoundReading,
                              0, kLargestLogBound, logBoundUsed);
}

void LogSettingsFile() {
  WCHAR path[MAX_PATH];
  char text[MAX_PATH * 2];
  bool known = SettingsPath(path, MAX_PATH);
  ToPrivateLogText(known ? path : L"ZK_CrashLog.ini", text, sizeof text);
  if (settingsFileFound)
    LogLine("ini: configuracoes lidas de %s", text);
  else
    LogLine("ini: %s nao existe; valem os padroes de todas as chaves", text);
}

void ReportUnknownSettingsNames() {
  NameCheck check;
  ZeroMemory(&check, sizeof check);
  VisitSettingsNames(CheckName, &check);
  if (check.beyond > 0)
    LogLine("ini: e mais %d nomes desconhecidos, tambem ignorados", check.beyond);
}

bool ReadPrivateSetting() {
  WCHAR value[kValueSize];
  int number = 1;
  privateNotUnderstood[0] = L'\0';
  if (ReadValue(L"log", L"Privado", value, kValueSize) &&
      NumberWithin(value, 1, -kMostSwitch, kMostSwitch, &number) == kNotANumber)
    lstrcpynW(privateNotUnderstood, value, kValueSize);
  privateOn = number != 0;
  return privateOn;
}

void ReportPrivateSetting() {
  if (privateNotUnderstood[0])
    ReportNumberNotUnderstood(L"log", L"Privado", privateNotUnderstood, kNotANumber, -kMostSwitch,
                              kMostSwitch, 1);
}

bool ReadForca64GB() { return ReadSwitch(L"heap", L"Forca64GB", 1) != 0; }

void ReadGpuAndTestSettings() {
  dredOn = ReadSwitch(L"gpu", L"DRED", 0) != 0;
  dredPageFaultsOn = ReadSwitch(L"gpu", L"DREDFalhaDePagina", 0) != 0;
  removalWatchOn = ReadSwitch(L"gpu", L"VigiaRemocao", 0) != 0;
  removeDeviceAfter = ReadNumber(L"teste", L"RemoverDeviceApos", 0, 0, kMostSwitch);
  if (dredOn || removeDeviceAfter > 0) removalWatchOn = true;
  hangSeconds = ReadNumber(L"travamento", L"Segundos", kDefaultHangSeconds, 0, kMaxHangSeconds);

  LogLine("gpu: DRED %s, falha de pagina %s, vigia da remocao %s, teste de remocao %s "
          "(ini [gpu] DRED / DREDFalhaDePagina / VigiaRemocao; [teste] RemoverDeviceApos)",
          OnOff(dredOn, "LIGADO", "desligado"), PageFaultsWord(),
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

// Whether the log hides the player's names; its own line, read with the other start-up settings.
void ReportPrivacySetting() {
  LogLine("privacidade: %s (ini [log] Privado)", OnOff(privateOn, "LIGADA", "desligada"));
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
