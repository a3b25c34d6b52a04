// Retention of old dumps: once per game run the supervisor deletes the oldest of the dump
// folder's ZK_CrashLog_AAAAMMDD_HHMMSS[_N].dmp beyond the newest [dump] Manter. Only names of
// exactly that form are ever touched, and only files that are minidumps themselves (no link,
// and the minidump signature first); age is read from the name, not from the file's times,
// which copying or unpacking changes.
#include <string.h>

#include "core/core.h"
#include "dump/dump.h"

namespace {
const int kMostKept = 4096; // [dump] Manter is read as at most this many
const WCHAR kPattern[] = L"ZK_CrashLog_*.dmp";
const char kMinidumpSignature[4] = {'M', 'D', 'M', 'P'};

// The newest `keep` keys seen so far, ascending; used by the supervisor thread only.
ULONGLONG newest[kMostKept];
int newestCount = 0;

bool ReadDigits(const WCHAR*& text, int count, ULONGLONG* value) {
  for (int i = 0; i < count; ++i, ++text) {
    if (*text < L'0' || *text > L'9') return false;
    *value = *value * 10 + (*text - L'0');
  }
  return true;
}

// Date, time and variant number of one of our dump names as one ordered number; false for any
// other name ("_1", leading zeros and suffixes above 99 are not names we write).
bool DumpNameKey(const WCHAR* name, ULONGLONG* key) {
  // The search ignores case and may match short names: the name itself is checked exactly.
  const WCHAR kPrefix[] = L"ZK_CrashLog_";
  const int kPrefixLength = 12;
  for (int i = 0; i < kPrefixLength; ++i)
    if (name[i] != kPrefix[i]) return false;
  const WCHAR* text = name + kPrefixLength;
  ULONGLONG stamp = 0, variant = 1;
  if (!ReadDigits(text, 8, &stamp) || *text++ != L'_' || !ReadDigits(text, 6, &stamp)) return false;
  if (*text == L'_') {
    ++text;
    variant = 0;
    const WCHAR* digits = text;
    while (*text >= L'0' && *text <= L'9' && text - digits < 3)
      variant = variant * 10 + (*text++ - L'0');
    if (text == digits || *digits == L'0' || variant < 2 || variant > 99) return false;
  }
  if (lstrcmpW(text, L".dmp") != 0) return false;
  *key = stamp * 100 + variant;
  return true;
}

void Remember(ULONGLONG key, int keep) {
  int at;
  if (newestCount < keep) {
    at = newestCount++;
    for (; at > 0 && newest[at - 1] > key; --at) newest[at] = newest[at - 1];
  } else {
    if (key <= newest[0]) return;
    // Full: the oldest kept key drops out and the new one slides up to its place.
    for (at = 0; at + 1 < keep && newest[at + 1] < key; ++at) newest[at] = newest[at + 1];
  }
  newest[at] = key;
}

// Deletes the file through the handle that checked it, so that what is deleted is what was
// checked: not a reparse point (the link itself is opened, never followed) and beginning with
// the minidump signature. Under Wine a Unix symbolic link looks like a plain file and opens as its
// target; the signature keeps any other file it leads to. A dump another game still writes is
// not shared for deletion and stays.
bool DeleteIfMinidump(const WCHAR* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  char signature[sizeof kMinidumpSignature];
  DWORD got = 0;
  bool minidump = GetFileInformationByHandle(file, &info) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  ReadFile(file, signature, sizeof signature, &got, nullptr) &&
                  got == sizeof signature &&
                  memcmp(signature, kMinidumpSignature, sizeof signature) == 0;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  bool deleted = minidump && SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                                        sizeof disposition);
  CloseHandle(file);
  return deleted;
}

// Calls `visit` with each of our dump names in the folder and its key.
template <typename Visit>
void ForEachDump(const WCHAR* folder, Visit visit) {
  WCHAR pattern[MAX_PATH];
  if (lstrlenW(folder) + lstrlenW(kPattern) >= MAX_PATH) return;
  lstrcpyW(pattern, folder);
  lstrcatW(pattern, kPattern);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    ULONGLONG key;
    // A link named like a dump is not ours to count or delete, wherever it leads.
    const DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (!(found.dwFileAttributes & kNotAFile) && DumpNameKey(found.cFileName, &key))
      visit(found.cFileName, key);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}
} // namespace

int PruneOldDumps(int keep) {
  WCHAR folder[MAX_PATH];
  if (keep <= 0 || !ComposeOutputPath(L"", folder, MAX_PATH)) return 0;
  if (keep > kMostKept) keep = kMostKept;
  newestCount = 0;
  int total = 0;
  ForEachDump(folder, [&](const WCHAR*, ULONGLONG key) {
    Remember(key, keep);
    ++total;
  });
  if (total <= keep) return 0;
  ULONGLONG oldestKept = newest[0];
  int deleted = 0;
  ForEachDump(folder, [&](const WCHAR* name, ULONGLONG key) {
    WCHAR path[MAX_PATH];
    if (key >= oldestKept || lstrlenW(folder) + lstrlenW(name) >= MAX_PATH) return;
    lstrcpyW(path, folder);
    lstrcatW(path, name);
    if (DeleteIfMinidump(path)) ++deleted;
  });
  return deleted;
}
