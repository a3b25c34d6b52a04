// The names a log that players post must not show, and the rewrite that hides them: the user's
// profile folder becomes %USERPROFILE%, the user name <usuario>, the computer name <computador>.
// Both deliverables collect the names once at start-up; the rewrite runs on report and end paths,
// so it uses the caller's buffers only: no heap, no lock, one pass bounded by the text's length.
#pragma once
#include <windows.h>

#include "shared/log_text.h"

#define ZK_PROFILE_PLACEHOLDER "%USERPROFILE%"
#define ZK_USER_PLACEHOLDER "<usuario>"
#define ZK_COMPUTER_PLACEHOLDER "<computador>"

const int kPrivateNameCount = 7; // profile in both forms, two user names, three computer names
const int kPrivateNameSize = 2 * MAX_PATH; // a name in the log's code page, terminator included
// A name this short ("VM", "Al") is hidden only where it stands alone, not inside other words.
const int kShortPrivateName = 2;

struct PrivateName {
  char lower[kPrivateNameSize]; // the name as the log shows it, in lower case
  char upper[kPrivateNameSize]; // and in upper case, byte for byte the same length
  int length;
  bool isFolder; // a path: it must end where the text ends or a path goes on
  const char* placeholder;
};

struct PrivateNames {
  int count;
  PrivateName names[kPrivateNameCount]; // longest first, so a longer name wins where both match
  bool opens[256]; // bytes a name can begin with: most of a text is passed over on one look-up
};

inline bool IsPrivateWordByte(char c) {
  unsigned char u = (unsigned char)c;
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// `length` bytes of `text` at the name, compared without case; a slash matches a backslash.
inline bool SameBytes(const PrivateName& name, const char* text) {
  for (int i = 0; i < name.length; ++i) {
    char c = text[i];
    if (c == '\0') return false;
    if (c != name.lower[i] && c != name.upper[i] &&
        !(IsPathSeparator(c) && IsPathSeparator(name.lower[i])))
      return false;
  }
  return true;
}

inline bool PrivateNameAt(const PrivateName& name, const char* text, int at) {
  if (!SameBytes(name, text + at)) return false;
  char after = text[at + name.length];
  // "C:\Users\Ana" is not the start of "C:\Users\Ana2" nor of "C:\Users\Ana.old".
  if (name.isFolder)
    return !IsPrivateWordByte(after) && after != '.' && after != '_' && after != '-';
  if (name.length > kShortPrivateName) return true;
  return !IsPrivateWordByte(after) && (at == 0 || !IsPrivateWordByte(text[at - 1]));
}

// The rest of a cut text, from `at`, as the first bytes of a name the cut ended: two bytes or
// more, from the start of a word. A folder's own start ("C:\Us") is only a path; the user name
// in it is a name of its own and is caught as one.
inline bool CutNameAt(const PrivateName& name, const char* text, int at) {
  if (name.isFolder || (at > 0 && IsPrivateWordByte(text[at - 1]))) return false;
  int rest = lstrlenA(text + at);
  if (rest < 2 || rest >= name.length) return false;
  for (int i = 0; i < rest; ++i)
    if (text[at + i] != name.lower[i] && text[at + i] != name.upper[i]) return false;
  return true;
}

// `text` with every name in its placeholder, into `out` of `size` bytes, cut there and always
// terminated (a placeholder may be longer than its name); returns `out`. Null names copy as is.
// `textWasCut`: the text is the start of a longer one, so a name may have been cut at its end.
inline const char* HidePrivateNames(const PrivateNames* names, const char* text, char* out,
                                    int size, bool textWasCut = false) {
  int used = 0;
  if (size <= 0) return out;
  for (int at = 0; text[at] != '\0' && used < size - 1;) {
    const PrivateName* found = nullptr;
    int length = 0;
    bool opensName = names && names->opens[(unsigned char)text[at]];
    for (int i = 0; opensName && i < names->count && !found; ++i) {
      if (PrivateNameAt(names->names[i], text, at)) {
        found = &names->names[i];
        length = found->length;
      } else if (textWasCut && CutNameAt(names->names[i], text, at)) {
        found = &names->names[i];
        length = lstrlenA(text + at);
      }
    }
    if (!found) {
      out[used++] = text[at++];
      continue;
    }
    for (const char* p = found->placeholder; *p && used < size - 1; ++p) out[used++] = *p;
    at += length;
  }
  out[used] = '\0';
  return out;
}

// `text` in the log's code page, or in UTF-8 (where a wide message box's text is logged).
inline int ToNameBytes(const WCHAR* text, char* out, int size, bool utf8) {
  if (!utf8) return ToLogText(text, out, size);
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr);
  if (length <= 0) {
    out[0] = '\0';
    return 0;
  }
  return length - 1;
}

// Adds `name` (wide, as the system gives it) unless it is empty, too long or already there.
inline void AddPrivateName(PrivateNames* names, const WCHAR* name, bool isFolder,
                           const char* placeholder, bool utf8 = false) {
  WCHAR lower[MAX_PATH], upper[MAX_PATH];
  int wideLength = lstrlenW(name);
  if (wideLength == 0 || wideLength >= MAX_PATH || names->count >= kPrivateNameCount) return;
  int lowerLength =
      LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, name, wideLength + 1, lower, MAX_PATH);
  int upperLength =
      LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, name, wideLength + 1, upper, MAX_PATH);
  if (lowerLength == 0 || upperLength == 0) {
    lstrcpynW(lower, name, MAX_PATH);
    lstrcpynW(upper, name, MAX_PATH);
  }
  PrivateName entry;
  entry.length = ToNameBytes(lower, entry.lower, kPrivateNameSize, utf8);
  int upperBytes = ToNameBytes(upper, entry.upper, kPrivateNameSize, utf8);
  if (upperBytes != entry.length) {
    // Cases of another byte length in this code page: the name as given, ASCII letters folded.
    entry.length = ToNameBytes(name, entry.lower, kPrivateNameSize, utf8);
    for (int i = 0; i <= entry.length; ++i) {
      char c = entry.lower[i];
      entry.lower[i] = c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
      entry.upper[i] = c >= 'a' && c <= 'z' ? (char)(c - 32) : c;
    }
  }
  if (entry.length == 0) return;
  entry.isFolder = isFolder;
  entry.placeholder = placeholder;
  for (int i = 0; i < names->count; ++i)
    if (names->names[i].length == entry.length && SameBytes(names->names[i], entry.lower)) return;
  names->opens[(unsigned char)entry.lower[0]] = true;
  names->opens[(unsigned char)entry.upper[0]] = true;
  if (IsPathSeparator(entry.lower[0])) names->opens['\\'] = names->opens['/'] = true;
  int slot = names->count++;
  while (slot > 0 && names->names[slot - 1].length < entry.length) {
    names->names[slot] = names->names[slot - 1];
    --slot;
  }
  names->names[slot] = entry;
}

// The profile folder (%USERPROFILE%, without a final backslash), the user name (%USERNAME% and
// the profile folder's own name, which differ for some accounts) and the computer name
// (%COMPUTERNAME%), from the environment Windows gives every process of the session. Cheap and
// loads nothing: start-up runs this under the loader lock.
inline void CollectPrivateNames(PrivateNames* names, bool utf8 = false) {
  WCHAR value[MAX_PATH];
  ZeroMemory(names, sizeof *names);
  DWORD length = GetEnvironmentVariableW(L"USERPROFILE", value, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    while (length > 3 && IsPathSeparator((char)value[length - 1])) value[--length] = L'\0';
    AddPrivateName(names, value, true, ZK_PROFILE_PLACEHOLDER, utf8);
    const WCHAR* last = value;
    for (DWORD i = 0; i < length; ++i)
      if (value[i] == L'\\' || value[i] == L'/') last = value + i + 1;
    if (last != value) AddPrivateName(names, last, false, ZK_USER_PLACEHOLDER, utf8);
  }
  length = GetEnvironmentVariableW(L"USERNAME", value, MAX_PATH);
  if (length > 0 && length < MAX_PATH)
    AddPrivateName(names, value, false, ZK_USER_PLACEHOLDER, utf8);
  length = GetEnvironmentVariableW(L"COMPUTERNAME", value, MAX_PATH);
  if (length > 0 && length < MAX_PATH)
    AddPrivateName(names, value, false, ZK_COMPUTER_PLACEHOLDER, utf8);
}

// The system's own computer names, NetBIOS and DNS (longer than 15 characters, or changed since
// the session began), and the profile folder's short 8.3 form ("C:\Users\FULANO~1"), which
// programs started through old APIs carry in their paths. Each asks the system (half a
// millisecond under Wine, a disk look-up for the short form): the plug-in adds them off the
// loader lock.
inline void AddSystemComputerNames(PrivateNames* names, bool utf8 = false) {
  WCHAR value[MAX_PATH], shortForm[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"USERPROFILE", value, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    DWORD shortLength = GetShortPathNameW(value, shortForm, MAX_PATH);
    while (shortLength > 3 && IsPathSeparator((char)shortForm[shortLength - 1]))
      shortForm[--shortLength] = L'\0';
    if (shortLength > 0 && shortLength < MAX_PATH)
      AddPrivateName(names, shortForm, true, ZK_PROFILE_PLACEHOLDER, utf8);
  }
  DWORD size = MAX_PATH;
  if (GetComputerNameW(value, &size))
    AddPrivateName(names, value, false, ZK_COMPUTER_PLACEHOLDER, utf8);
  size = MAX_PATH;
  if (GetComputerNameExW(ComputerNameDnsHostname, value, &size))
    AddPrivateName(names, value, false, ZK_COMPUTER_PLACEHOLDER, utf8);
}
