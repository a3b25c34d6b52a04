// The log's bytes as UTF-8: the plug-in writes paths and texts in the game machine's ANSI code
// page, which its start line names. Called by both outputs for every text taken from a log; the
// result is always valid UTF-8 (what cannot be decoded becomes U+FFFD), controls included.
#include "zklog.h"

namespace {
const uint32_t kReplacement = 0xFFFD;
const uint32_t kUtf8CodePage = 65001;

// Windows-1252 from 0x80 to 0x9F (0xA0 up is Latin-1); 0: no character there.
const uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Windows-1251 from 0x80 to 0xBF (0xC0 up is U+0410 to U+044F in order).
const uint16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0,      0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

uint32_t FromCp1252(unsigned char byte) {
  if (byte < 0x80 || byte >= 0xA0) return byte;
  uint32_t value = kCp1252High[byte - 0x80];
  return value ? value : kReplacement;
}

uint32_t FromCp1251(unsigned char byte) {
  if (byte < 0x80) return byte;
  if (byte >= 0xC0) return 0x0410 + (byte - 0xC0);
  uint32_t value = kCp1251High[byte - 0x80];
  return value ? value : kReplacement;
}

void AppendCodePoint(std::string& out, uint32_t value) {
  if (value < 0x80) {
    out += (char)value;
  } else if (value < 0x800) {
    out += (char)(0xC0 | (value >> 6));
    out += (char)(0x80 | (value & 0x3F));
  } else {
    out += (char)(0xE0 | (value >> 12));
    out += (char)(0x80 | ((value >> 6) & 0x3F));
    out += (char)(0x80 | (value & 0x3F));
  }
}

bool IsAscii(std::string_view text) {
  for (char c : text)
    if ((unsigned char)c >= 0x80) return false;
  return true;
}

} // namespace

size_t Utf8SequenceLength(std::string_view text, size_t at) {
  unsigned char lead = (unsigned char)text[at];
  size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                                                 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if (((unsigned char)text[at + i] & 0xC0) != 0x80) return 0;
  unsigned char second = (unsigned char)text[at + 1];
  // Overlong forms, UTF-16 surrogates and code points above U+10FFFF are not UTF-8.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90))
    return 0;
  return length;
}

void AppendDecoded(std::string& out, std::string_view text, uint32_t codePage) {
  if (IsAscii(text)) {
    out.append(text);
    return;
  }
  // A log from a plug-in that did not name its code page: each valid UTF-8 sequence as it is,
  // every other byte as the Western page most players have.
  for (size_t at = 0; at < text.size();) {
    unsigned char byte = (unsigned char)text[at];
    size_t length = byte < 0x80                                  ? 1
                    : codePage == 0 || codePage == kUtf8CodePage ? Utf8SequenceLength(text, at)
                                                                 : 0;
    if (length > 0) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    uint32_t value = codePage == 1251                    ? FromCp1251(byte)
                     : codePage == 1252 || codePage == 0 ? FromCp1252(byte)
                                                         : kReplacement;
    AppendCodePoint(out, value);
    ++at;
  }
}

std::string Decoded(std::string_view text, uint32_t codePage) {
  std::string out;
  AppendDecoded(out, text, codePage);
  return out;
}
