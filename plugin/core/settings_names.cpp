// The check of the settings file's names: one line for each section or key that no subsystem
// reads, naming the nearest one it does, so that a misspelt key is not silently ignored. Start-up
// runs it once, right after the line on which file was read.
#include <stdio.h>

#include "core/core_internal.h"

namespace {
// Every section and key the plug-in and its helper read (each subsystem reads its own keys), one
// row each: a new setting is one more row. A name in the file that no row has gets a line naming
// the nearest row.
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
    {L"dump", L"PilhaComSimbolos"}, // read by ZK_CrashDump
    {L"travamento", L"Segundos"},
};
const int kKnownCount = sizeof kKnownSettings / sizeof kKnownSettings[0];
const int kNameSize = 48;      // characters of a name compared and logged; longer is cut
const int kMostNameLines = 20; // lines on unknown names; a file of garbage earns no more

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

void ReportUnknownSettingsNames() {
  NameCheck check;
  ZeroMemory(&check, sizeof check);
  VisitSettingsNames(CheckName, &check);
  if (check.beyond > 0)
    LogLine("ini: e mais %d nomes desconhecidos, tambem ignorados", check.beyond);
}
