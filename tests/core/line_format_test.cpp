// The log line's text written by hand reads byte for byte as the C runtime's _vsnprintf writes
// it, whole and cut at every size, for the conversions the lines use and for those it hands on.
#include <windows.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/core_internal.h"

namespace {
const int kRoom = 300;

// The text as _vsnprintf writes it into `room` bytes, cut there, as the log writer keeps it.
std::string RuntimeText(int room, const char* format, va_list args) {
  char text[kRoom];
  int length = _vsnprintf(text, room, format, args);
  if (length < 0 || length > room) length = room;
  return std::string(text, length);
}

std::string OwnText(int room, const char* format, va_list args) {
  char text[kRoom + 1];
  text[room] = '#'; // one byte past the room: must stay untouched
  int length = FormatLineText(text, room, format, args);
  EXPECT_EQ(text[room], '#') << format << " wrote past " << room << " bytes";
  return std::string(text, length);
}

// Compares both at the full room and at every cut within the text. The runtime linked here is
// Wine's msvcrt; Windows' msvcrt and the UCRT write these conversions the same way, since they
// are C89's, and %p as 16 upper-case digits on x64 in all three.
void ExpectAsRuntime(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  std::string whole = RuntimeText(kRoom, format, copy);
  va_end(copy);
  for (int room = 0; room <= (int)whole.size() + 1 && room <= kRoom; ++room) {
    va_copy(copy, args);
    std::string expected = RuntimeText(room, format, copy);
    va_end(copy);
    va_copy(copy, args);
    std::string own = OwnText(room, format, copy);
    va_end(copy);
    ASSERT_EQ(own, expected) << "format \"" << format << "\" in " << room << " bytes";
  }
  va_end(args);
}
} // namespace

TEST(LineFormat, ConversionsTheLinesUseReadAsTheRuntimeWritesThem) {
  ExpectAsRuntime("");
  ExpectAsRuntime("texto sem conversao");
  ExpectAsRuntime("%s e %s", "um", "");
  ExpectAsRuntime("[%s]", (const char*)nullptr);
  ExpectAsRuntime("%-12s|%12s|", "esquerda", "direita");
  ExpectAsRuntime("%3s|%-3s|", "longo demais", "longo demais");
  ExpectAsRuntime("%d %d %d %d", 0, -1, INT_MAX, INT_MIN);
  ExpectAsRuntime("%05d|%-5d|%5d|%02d|%03d|%04d", -42, -42, -42, 7, 1234, 5);
  ExpectAsRuntime("%u %u %02u", 0u, UINT_MAX, 3u);
  ExpectAsRuntime("%lu %ld %ld %9lu|", ULONG_MAX, LONG_MIN, 123L, 4096ul);
  ExpectAsRuntime("%llu %lld %lld", ULLONG_MAX, LLONG_MIN, -5ll);
  ExpectAsRuntime("0x%08lX 0x%08lX %03lX", 0xC0000005ul, 0x5ul, 0xAul);
  ExpectAsRuntime("%02X %02X %03X %X %x", 0xFFu, 0x7u, 0x1u, 0xDEADBEEFu, 0xDEADBEEFu);
  ExpectAsRuntime("%016llX %llX %016llx", 0x7FF6A1B20000ull, 0ull, ULLONG_MAX);
  ExpectAsRuntime("%p %p %p", (void*)nullptr, (void*)0x1234, (void*)~(uintptr_t)0);
  ExpectAsRuntime("100%% e %d%%", 50);
}

TEST(LineFormat, ConversionsLeftToTheRuntimeReadTheSame) {
  ExpectAsRuntime("pos %.1f %.1f | %.0f m/s", 1234.56, -0.05, 2.5);
  ExpectAsRuntime("%ls em %d", L"caminho", 3);
  ExpectAsRuntime("%c%c %+d %#x % d", 'o', 'k', 5, 255u, 7);
  ExpectAsRuntime("%.3d %*d %.2s %-*s|", 7, 6, 42, "abc", 4, "x");
  ExpectAsRuntime("%s depois de um numero %d e no fim %", "texto", 9);
}

// Random conversions of the kinds by hand, each with its argument of the right size, between
// literal text; a failing seed is named and replays alone.
TEST(LineFormat, RandomConversionsReadAsTheRuntimeWritesThem) {
  const char* const types = "duxXsp%";
  const char* const sizes[] = {"", "l", "ll"};
  const char* const words[] = {"", "abc", "texto mais longo que a largura", "(null)"};
  for (unsigned seed = 1; seed <= 20000; ++seed) {
    std::mt19937_64 random(seed);
    char type = types[random() % 7];
    std::string flags = std::string(random() % 2 ? "-" : "") + (random() % 2 ? "0" : "");
    std::string width = random() % 2 ? std::to_string(random() % 25) : "";
    const char* size = type == 's' || type == 'p' || type == '%' ? "" : sizes[random() % 3];
    std::string format = "<%" + flags + width + size + type + ">";
    unsigned long long bits = random() >> (random() % 64);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + format);
    if (type == 's') ExpectAsRuntime(format.c_str(), words[bits % 4]);
    else if (type == 'p') ExpectAsRuntime(format.c_str(), (void*)(uintptr_t)bits);
    else if (type == '%') ExpectAsRuntime(format.c_str());
    else if (size[0] == '\0') ExpectAsRuntime(format.c_str(), (int)bits);
    else if (size[1] == '\0') ExpectAsRuntime(format.c_str(), (long)bits);
    else ExpectAsRuntime(format.c_str(), (long long)bits);
    if (HasFatalFailure()) return;
  }
}
