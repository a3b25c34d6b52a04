// Owns the text of ZK_CrashLog.ini: start-up reads the file once, in one visit, and every setting
// is then looked up in memory by the rules of the system's profile reader
// (GetPrivateProfileString), so that each value means what that reader would have answered; a
// test compares the two on tricky and random files. Settings and the supervisor call it; nothing
// here runs on a crash path.
#include "core/core_internal.h"

namespace {
const WCHAR kDosEndOfFile = 0x1a; // the profile reader counts it as a blank

// Written by ReadSettingsFile, once on the loader's thread before any reader exists; the text
// lives as long as the process.
WCHAR* settingsText = nullptr; // the file decoded to UTF-16; null while it could not be read
int settingsLength = 0;        // characters in settingsText

// Only these: no other Unicode space, nor NUL, is left out around names and values.
bool IsProfileBlank(WCHAR c) {
  return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f' || c == kDosEndOfFile;
}

WCHAR AsciiLower(WCHAR c) { return c >= L'A' && c <= L'Z' ? (WCHAR)(c + 32) : c; }

// A name as the file holds it (which may contain a NUL, where the reader's copy of it ends)
// against the name asked for, without regard to ASCII case.
bool SameName(const WCHAR* held, int heldLength, const WCHAR* wanted) {
  int i = 0;
  for (; wanted[i]; ++i)
    if (i >= heldLength || AsciiLower(held[i]) != AsciiLower(wanted[i])) return false;
  return i == heldLength || held[i] == L'\0';
}

// The profile reader's answer for a value: cut at `count` - 1 characters, and without the quotes
// when it starts and ends with the same one (only when the whole value fits, as the reader does).
void CopyValue(const WCHAR* value, int length, WCHAR* out, int count) {
  int end = 0;
  while (end < length && value[end]) ++end;
  WCHAR quote = 0;
  if (end > 1 && (value[0] == L'"' || value[0] == L'\'') && value[end - 1] == value[0]) {
    quote = value[0];
    ++value;
    --end;
  }
  int copied = end < count - 1 ? end : count - 1;
  CopyMemory(out, value, copied * sizeof(WCHAR));
  out[copied] = L'\0';
  if (quote && count >= end && copied > 0) out[copied - 1] = L'\0';
}

// One line of the file, without its line end.
struct Line {
  const WCHAR* start;
  int length;
};

// A line ends at CR or at LF, whichever comes first (CR LF leaves an empty line between).
const WCHAR* NextLineEnd(const WCHAR* from, const WCHAR* end) {
  while (from < end && *from != L'\r' && *from != L'\n') ++from;
  return from;
}

// The name between "[" and the last "]", without the blanks around it, when `line` opens a
// section; else null.
const WCHAR* SectionName(const Line& line, int* length) {
  if (line.length == 0 || line.start[0] != L'[') return nullptr;
  int close = line.length - 1;
  while (close > 0 && line.start[close] != L']') --close;
  if (close == 0) return nullptr;
  const WCHAR* name = line.start + 1;
  *length = close - 1;
  while (*length > 0 && IsProfileBlank(name[0])) ++name, --*length;
  while (*length > 0 && IsProfileBlank(name[*length - 1])) --*length;
  return name;
}

// The next line of `text` from `*next` on, without the blanks it starts with; false at the end.
bool NextLine(const WCHAR** next, const WCHAR* end, Line* line) {
  if (*next >= end) return false;
  const WCHAR* lineEnd = NextLineEnd(*next, end);
  *line = {*next, (int)(lineEnd - *next)};
  *next = lineEnd + 1;
  while (line->length > 0 && IsProfileBlank(line->start[0])) ++line->start, --line->length;
  return true;
}

// The key of a line inside a section: what comes before "=" (the whole line without one), without
// the blanks around it.
int KeyLength(const Line& line, int* equals) {
  int length = line.length;
  while (length > 0 && IsProfileBlank(line.start[length - 1])) --length;
  *equals = 0;
  while (*equals < length && line.start[*equals] != L'=') ++*equals;
  int keyLength = *equals;
  while (keyLength > 0 && IsProfileBlank(line.start[keyLength - 1])) --keyLength;
  return keyLength;
}

// Looks `key` up in the first section named `section`: its first line with that name, the name
// and the value each without the blanks around them. False when either is missing.
bool FindValue(const WCHAR* text, int textLength, const WCHAR* section, const WCHAR* key,
               const WCHAR** value, int* valueLength) {
  const WCHAR* end = text + textLength;
  bool inSection = false, sectionSeen = false;
  Line line;
  for (const WCHAR* next = text; NextLine(&next, end, &line);) {
    if (line.length == 0) continue;
    int nameLength = 0;
    const WCHAR* name = SectionName(line, &nameLength);
    if (name) {
      if (inSection) return false; // only the first section of that name counts
      inSection = !sectionSeen && nameLength > 0 && SameName(name, nameLength, section);
      sectionSeen = sectionSeen || inSection;
      continue;
    }
    if (!inSection) continue;
    int equals = 0;
    int keyLength = KeyLength(line, &equals);
    if (!SameName(line.start, keyLength, key)) continue;
    int length = line.length;
    while (length > 0 && IsProfileBlank(line.start[length - 1])) --length;
    *value = line.start + equals + (equals < length ? 1 : 0);
    *valueLength = (int)(line.start + length - *value);
    while (*valueLength > 0 && IsProfileBlank(**value)) ++*value, --*valueLength;
    return true;
  }
  return false;
}

// UTF-8 or UTF-16 with their byte-order marks, else the system's ANSI code page, as the profile
// reader decodes a file. Returns the characters written to `text` (null: only counted).
int DecodeBytes(const BYTE* bytes, int size, WCHAR* text, int capacity) {
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return MultiByteToWideChar(CP_UTF8, 0, (const char*)bytes + 3, size - 3, text, capacity);
  bool little = size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
  bool big = size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
  if (!little && !big)
    return size > 0 ? MultiByteToWideChar(CP_ACP, 0, (const char*)bytes, size, text, capacity) : 0;
  int count = (size - 2) / 2;
  if (!text) return count;
  if (count > capacity) count = capacity;
  for (int i = 0; i < count; ++i) {
    BYTE low = bytes[2 + 2 * i + (big ? 1 : 0)], high = bytes[2 + 2 * i + (big ? 0 : 1)];
    text[i] = (WCHAR)(low | high << 8);
  }
  return count;
}

// The whole file's bytes in a heap block of the caller's to free; null when it cannot be read.
BYTE* ReadWholeFile(HANDLE file, int* size) {
  LARGE_INTEGER fileSize;
  if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart > MAXLONG / 2) return nullptr;
  *size = (int)fileSize.QuadPart;
  BYTE* bytes = (BYTE*)HeapAlloc(GetProcessHeap(), 0, *size + 1);
  DWORD got = 0;
  if (bytes && ReadFile(file, bytes, *size, &got, nullptr) && got == (DWORD)*size) return bytes;
  if (bytes) HeapFree(GetProcessHeap(), 0, bytes);
  return nullptr;
}
} // namespace

bool ReadSettingsFile(const WCHAR* path) {
  if (settingsText) HeapFree(GetProcessHeap(), 0, settingsText); // a later read replaces it
  settingsText = nullptr;
  settingsLength = 0;
  // The sharing the profile reader opens with: a file it could read, this reads too.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    // Locked or unreadable: it exists all the same, and every key keeps its default.
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }
  int size = 0;
  BYTE* bytes = ReadWholeFile(file, &size);
  CloseHandle(file);
  if (!bytes) return true;
  int length = DecodeBytes(bytes, size, nullptr, 0);
  WCHAR* text = (WCHAR*)HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(WCHAR));
  if (text) {
    settingsLength = DecodeBytes(bytes, size, text, length);
    settingsText = text;
  }
  HeapFree(GetProcessHeap(), 0, bytes);
  return true;
}

void SettingsFileValue(const WCHAR* section, const WCHAR* key, WCHAR* value, int count) {
  const WCHAR* found = nullptr;
  int foundLength = 0;
  value[0] = L'\0';
  if (settingsText && FindValue(settingsText, settingsLength, section, key, &found, &foundLength))
    CopyValue(found, foundLength, value, count);
}

void VisitSettingsNames(SettingsNameVisitor visit, void* context) {
  if (!settingsText) return;
  const WCHAR* end = settingsText + settingsLength;
  const WCHAR* section = nullptr; // none before the first section line
  int sectionLength = 0;
  Line line;
  for (const WCHAR* next = settingsText; NextLine(&next, end, &line);) {
    // A ";" line is a comment to the reader: no key ever asked for starts with it.
    if (line.length == 0 || line.start[0] == L';') continue;
    int nameLength = 0;
    const WCHAR* name = SectionName(line, &nameLength);
    if (name) {
      section = name;
      sectionLength = nameLength;
      visit(context, section, sectionLength, nullptr, 0);
      continue;
    }
    int equals = 0;
    int keyLength = KeyLength(line, &equals);
    if (keyLength > 0) visit(context, section, sectionLength, line.start, keyLength);
  }
}
