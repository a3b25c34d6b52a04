// Small readers that walk through a log line's text: a literal, a number, a field up to a
// delimiter. Each one consumes what it read only on success; numbers are bounded, never overflow.
#include "zklog.h"

namespace {
const size_t kMaxDecimalDigits = 19; // below 2^63
const size_t kMaxHexDigits = 16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of each byte as a hex digit, -1 for the others: module lists and frames are mostly
// hex, read a digit at a time.
struct HexDigits {
  signed char value[256];
  constexpr HexDigits() : value() {
    for (int c = 0; c < 256; ++c)
      value[c] = (signed char)(c >= '0' && c <= '9'   ? c - '0'
                               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                      : -1);
  }
};
constexpr HexDigits kHexDigits;

int HexValue(char c) { return kHexDigits.value[(unsigned char)c]; }
} // namespace

bool ReadDecimal(std::string_view& rest, unsigned long long& value) {
  size_t digits = 0;
  unsigned long long result = 0;
  while (digits < rest.size() && IsDigit(rest[digits])) {
    if (digits == kMaxDecimalDigits) return false;
    result = result * 10 + (unsigned long long)(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  value = result;
  rest.remove_prefix(digits);
  return true;
}

bool ReadHex(std::string_view& rest, unsigned long long& value) {
  size_t digits = 0;
  unsigned long long result = 0;
  while (digits < rest.size() && HexValue(rest[digits]) >= 0) {
    if (digits == kMaxHexDigits) return false;
    result = (result << 4) | (unsigned long long)HexValue(rest[digits]);
    ++digits;
  }
  if (digits == 0) return false;
  value = result;
  rest.remove_prefix(digits);
  return true;
}

// A code as the plug-in prints it with %08lX: exactly eight digits, so a cut line gives none.
bool ReadCode(std::string_view& rest, uint32_t& value) {
  if (rest.size() < 8 || (rest.size() > 8 && HexValue(rest[8]) >= 0)) return false;
  uint32_t result = 0;
  for (size_t i = 0; i < 8; ++i) {
    int digit = HexValue(rest[i]);
    if (digit < 0) return false;
    result = (result << 4) | (uint32_t)digit;
  }
  value = result;
  rest.remove_prefix(8);
  return true;
}

// " (%ld)" after a code: the same code as a signed decimal, whole.
bool ReadCodeDecimal(std::string_view& rest, uint32_t code) {
  std::string_view text = rest;
  bool negative = SkipText(text, " (-");
  unsigned long long magnitude = 0;
  if ((!negative && !SkipText(text, " (")) || !ReadDecimal(text, magnitude) || !SkipText(text, ")"))
    return false;
  long long value = negative ? -(long long)magnitude : (long long)magnitude;
  if (value != (long long)(int32_t)code) return false;
  rest = text;
  return true;
}

bool ReadUntil(std::string_view& rest, std::string_view delimiter, std::string_view& field) {
  size_t at = rest.find(delimiter);
  if (at == std::string_view::npos) return false;
  field = rest.substr(0, at);
  rest.remove_prefix(at + delimiter.size());
  return true;
}

// The numbers the plug-in prints with %.1f or %.0f: an optional sign, digits, an optional
// fraction; no leading zero, so the text is a JSON number as it stands.
bool IsDecimalNumber(std::string_view text) {
  SkipText(text, "-");
  size_t digits = 0;
  while (digits < text.size() && IsDigit(text[digits])) ++digits;
  if (digits == 0 || digits > 24 || (digits > 1 && text[0] == '0')) return false;
  text.remove_prefix(digits);
  if (text.empty()) return true;
  if (!SkipText(text, ".") || text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (!IsDigit(c)) return false;
  return true;
}

std::string AfterLastSeparator(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAsciiChar(c);
  return lower;
}

std::string Hex32(uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}
