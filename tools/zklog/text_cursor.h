// Small readers that move through a log line's text (text_cursor.cpp): a literal, a number, a
// field up to a delimiter. Every file that reads lines calls them; zklog.h includes this header.
#pragma once
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

// The two literal tests are inline because every line passes through several of them: a
// literal of known length becomes a few compares instead of a call.
inline bool StartsWith(std::string_view text, std::string_view prefix) {
  // The first byte tells most lines apart before any call.
  return text.size() >= prefix.size() &&
         (prefix.empty() ||
          (text[0] == prefix[0] && memcmp(text.data(), prefix.data(), prefix.size()) == 0));
}
inline bool SkipText(std::string_view& rest, std::string_view literal) {
  if (!StartsWith(rest, literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}
// The last place `literal` starts in `text`, or npos. The library's rfind calls memcmp at every
// position from the end; a module list's line would pay a hundred calls for its version field.
inline size_t FindLast(std::string_view text, std::string_view literal) {
  if (literal.empty() || literal.size() > text.size()) return std::string_view::npos;
  for (size_t at = text.size() - literal.size() + 1; at-- > 0;)
    if (text[at] == literal[0] && memcmp(text.data() + at, literal.data(), literal.size()) == 0)
      return at;
  return std::string_view::npos;
}
// A file name with something before `extension` (".dll") that ends with it.
inline bool HasExtension(std::string_view name, std::string_view extension) {
  return name.size() > extension.size() && name.substr(name.size() - extension.size()) == extension;
}
inline char LowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }
bool ReadDecimal(std::string_view& rest, unsigned long long& value);
bool ReadHex(std::string_view& rest, unsigned long long& value);
bool ReadCode(std::string_view& rest, uint32_t& value);      // exactly 8 hex digits
bool ReadCodeDecimal(std::string_view& rest, uint32_t code); // " (%ld)" of that code
bool ReadUntil(std::string_view& rest, std::string_view delimiter, std::string_view& field);
bool IsDecimalNumber(std::string_view text);
std::string AfterLastSeparator(std::string_view path);
std::string LowerAscii(std::string_view text);
std::string Hex32(uint32_t value); // "0xC0000005"
