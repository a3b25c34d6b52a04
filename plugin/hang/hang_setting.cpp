// The hang watch's setting, [travamento] Segundos: read once by the supervisor with the other
// settings, its own "travamento: " line later, after the dump's. Written before the watch starts.
#include "core/core.h"
#include "hang/hang.h"

namespace {
const int kDefaultHangSeconds = 30;
const int kMaxHangSeconds = 3600; // keeps the limit in milliseconds within 32 bits

int hangSeconds = 0; // 0 = no hang watch; written once by ReadHangWatchSetting
} // namespace

void ReadHangWatchSetting() {
  hangSeconds =
      ReadSettingNumber(L"travamento", L"Segundos", kDefaultHangSeconds, 0, kMaxHangSeconds);
}

// The hang watch is no GPU setting: players and tools read the GPU's line as the GPU's alone.
void ReportHangWatchSetting() {
  if (hangSeconds > 0)
    LogLine("travamento: vigia LIGADA, %d s (ini [travamento] Segundos)", hangSeconds);
  else LogLine("travamento: vigia desligada (ini [travamento] Segundos)");
}

int HangWatchSeconds() { return hangSeconds; }
