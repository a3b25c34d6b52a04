// The text of a log line: the printf conversions the plug-in's lines use (integers, strings,
// pointers) by hand, any other by the C runtime. Called by the log writer for every line: beside
// the write, the C runtime's formatter was the largest part of a line's cost. Stack only, no lock.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/core_internal.h"

namespace {
// Where the text goes: bytes past `end` are dropped, as _vsnprintf drops them.
struct TextSink {
  char* at;
  char* end;
};

// One conversion's flags and width as printf reads them.
struct Conversion {
  bool left;
  bool zero;
  int width;
};

void PutRepeated(TextSink* sink, char c, int count) {
  for (; count > 0 && sink->at < sink->end; --count) *sink->at++ = c;
}

void PutBytes(TextSink* sink, const char* bytes, size_t length) {
  size_t room = (size_t)(sink->end - sink->at);
  if (length > room) length = room;
  memcpy(sink->at, bytes, length);
  sink->at += length;
}

// `body` padded to the width: spaces on the left, or on the right with '-', or zeros between the
// sign and the digits with '0'.
void PutPadded(TextSink* sink, const Conversion& conversion, bool negative, const char* body,
               size_t bodyLength) {
  size_t used = bodyLength + (negative ? 1 : 0);
  int padding = (size_t)conversion.width > used ? conversion.width - (int)used : 0;
  if (!conversion.left && !conversion.zero) PutRepeated(sink, ' ', padding);
  if (negative) PutBytes(sink, "-", 1);
  if (conversion.zero) PutRepeated(sink, '0', padding);
  PutBytes(sink, body, bodyLength);
  if (conversion.left) PutRepeated(sink, ' ', padding);
}

void PutInteger(TextSink* sink, const Conversion& conversion, unsigned long long magnitude,
                bool negative, int base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  char* start = digits + sizeof digits;
  do *--start = set[magnitude % base];
  while ((magnitude /= base) > 0);
  PutPadded(sink, conversion, negative, start, (size_t)(digits + sizeof digits - start));
}

void PutString(TextSink* sink, const Conversion& conversion, const char* text) {
  if (text == nullptr) text = "(null)";
  PutPadded(sink, conversion, false, text, strlen(text));
}

// Flags '-' and '0' and a width in digits after a '%'; returns where the length modifier starts,
// or nullptr at a flag, '*' or a precision, which are left to the C runtime.
const char* ReadConversion(const char* at, Conversion* conversion) {
  *conversion = Conversion{false, false, 0};
  for (;; ++at) {
    if (*at == '-') conversion->left = true;
    else if (*at == '0') conversion->zero = true;
    else break;
  }
  for (; *at >= '0' && *at <= '9' && conversion->width < 10000; ++at)
    conversion->width = conversion->width * 10 + (*at - '0');
  if (conversion->left) conversion->zero = false;
  return *at == '+' || *at == ' ' || *at == '#' || *at == '*' || *at == '.' ? nullptr : at;
}

// Puts one conversion: none, 'l' or 'll' then d, u, x, X, s, p or %; returns what follows it.
// nullptr for any other, left to the C runtime, before an argument is taken.
const char* PutConversion(TextSink* sink, const Conversion& conversion, const char* at,
                          va_list* args) {
  int longs = 0;
  for (; *at == 'l' && longs < 2; ++at) ++longs;
  bool bare = longs == 0 && conversion.width == 0 && !conversion.zero && !conversion.left;
  switch (*at) {
  case 'd': {
    long long value = longs == 2   ? va_arg(*args, long long)
                      : longs == 1 ? va_arg(*args, long)
                                   : va_arg(*args, int);
    unsigned long long magnitude = value < 0 ? 0ull - (unsigned long long)value : value;
    PutInteger(sink, conversion, magnitude, value < 0, 10, false);
    return at + 1;
  }
  case 'u':
  case 'x':
  case 'X': {
    unsigned long long value = longs == 2   ? va_arg(*args, unsigned long long)
                               : longs == 1 ? va_arg(*args, unsigned long)
                                            : va_arg(*args, unsigned);
    PutInteger(sink, conversion, value, false, *at == 'u' ? 10 : 16, *at == 'X');
    return at + 1;
  }
  case 's':
    if (longs != 0 || conversion.zero) return nullptr; // wide text, and zeros before text
    PutString(sink, conversion, va_arg(*args, const char*));
    return at + 1;
  case 'p':
    if (!bare) return nullptr;
    PutInteger(sink, Conversion{false, true, 2 * (int)sizeof(void*)},
               (uintptr_t)va_arg(*args, void*), false, 16, true);
    return at + 1;
  case '%':
    if (!bare) return nullptr;
    PutBytes(sink, "%", 1);
    return at + 1;
  default: return nullptr;
  }
}

// The whole text by hand; -1 at the first conversion left to the C runtime.
int FormatByHand(char* out, int room, const char* format, va_list args) {
  TextSink sink = {out, out + room};
  for (const char* at = format; *at != '\0';) {
    if (*at != '%') {
      const char* literalEnd = at;
      while (*literalEnd != '%' && *literalEnd != '\0') ++literalEnd;
      PutBytes(&sink, at, (size_t)(literalEnd - at));
      at = literalEnd;
      continue;
    }
    Conversion conversion;
    const char* sizeAt = ReadConversion(at + 1, &conversion);
    at = sizeAt != nullptr ? PutConversion(&sink, conversion, sizeAt, &args) : nullptr;
    if (at == nullptr) return -1;
  }
  return (int)(sink.at - out);
}
} // namespace

int FormatLineText(char* out, int room, const char* format, va_list args) {
  va_list untouched;
  va_copy(untouched, args);
  int length = FormatByHand(out, room, format, args);
  if (length < 0) {
    length = _vsnprintf(out, room, format, untouched);
    if (length < 0 || length > room) length = room;
  }
  va_end(untouched);
  return length;
}
