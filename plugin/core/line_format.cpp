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
void PutPadded(TextSink* sink, const Conversion& spec, bool negative, const char* body,
               size_t bodyLength) {
  int padding = spec.width - (negative ? 1 : 0) - (int)(bodyLength < 10000 ? bodyLength : 10000);
  if (!spec.left && !spec.zero) PutRepeated(sink, ' ', padding);
  if (negative) PutBytes(sink, "-", 1);
  if (spec.zero) PutRepeated(sink, '0', padding);
  PutBytes(sink, body, bodyLength);
  if (spec.left) PutRepeated(sink, ' ', padding);
}

void PutInteger(TextSink* sink, const Conversion& spec, unsigned long long magnitude,
                bool negative, int base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  char* start = digits + sizeof digits;
  do *--start = set[magnitude % base];
  while ((magnitude /= base) > 0);
  PutPadded(sink, spec, negative, start, (size_t)(digits + sizeof digits - start));
}

void PutString(TextSink* sink, const Conversion& spec, const char* text) {
  if (text == nullptr) text = "(null)";
  PutPadded(sink, spec, false, text, strlen(text));
}

// Flags '-' and '0' and a width in digits after a '%'; returns where the length modifier starts,
// or nullptr at a flag, '*' or a precision, which are left to the C runtime.
const char* ReadConversion(const char* at, Conversion* spec) {
  *spec = Conversion{false, false, 0};
  for (;; ++at) {
    if (*at == '-') spec->left = true;
    else if (*at == '0') spec->zero = true;
    else break;
  }
  for (; *at >= '0' && *at <= '9' && spec->width < 10000; ++at)
    spec->width = spec->width * 10 + (*at - '0');
  if (spec->left) spec->zero = false;
  return *at == '+' || *at == ' ' || *at == '#' || *at == '*' || *at == '.' ? nullptr : at;
}

// Puts one conversion: none, 'l' or 'll' then d, u, x, X, s, p or %. False for any other, left
// to the C runtime, before an argument is taken.
bool PutConversion(TextSink* sink, const Conversion& spec, const char* at, va_list* args) {
  int longs = 0;
  for (; *at == 'l' && longs < 2; ++at) ++longs;
  switch (*at) {
  case 'd': {
    long long value = longs == 2 ? va_arg(*args, long long)
                      : longs == 1 ? va_arg(*args, long) : va_arg(*args, int);
    unsigned long long magnitude = value < 0 ? 0ull - (unsigned long long)value : value;
    PutInteger(sink, spec, magnitude, value < 0, 10, false);
    return true;
  }
  case 'u':
  case 'x':
  case 'X': {
    unsigned long long value = longs == 2 ? va_arg(*args, unsigned long long)
                               : longs == 1 ? va_arg(*args, unsigned long)
                                            : va_arg(*args, unsigned);
    PutInteger(sink, spec, value, false, *at == 'u' ? 10 : 16, *at == 'X');
    return true;
  }
  case 's':
    if (longs != 0 || spec.zero) return false; // wide text, and zeros before text
    PutString(sink, spec, va_arg(*args, const char*));
    return true;
  case 'p':
    if (longs != 0 || spec.width != 0 || spec.zero || spec.left) return false;
    PutInteger(sink, Conversion{false, true, 2 * (int)sizeof(void*)},
               (uintptr_t)va_arg(*args, void*), false, 16, true);
    return true;
  case '%':
    if (longs != 0 || spec.width != 0 || spec.zero || spec.left) return false;
    PutBytes(sink, "%", 1);
    return true;
  default:
    return false;
  }
}

// The conversion's letter after its length modifier.
const char* ConversionEnd(const char* at) {
  while (*at == 'l') ++at;
  return at;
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
    Conversion spec;
    const char* sizeAt = ReadConversion(at + 1, &spec);
    if (sizeAt == nullptr || !PutConversion(&sink, spec, sizeAt, &args)) return -1;
    at = ConversionEnd(sizeAt) + 1;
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
