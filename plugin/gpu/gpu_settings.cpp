// The GPU settings: [gpu] DRED, DREDFalhaDePagina and VigiaRemocao and the test switch [teste]
// RemoverDeviceApos, read once by the supervisor before DRED is switched on, with their summary
// line. Written once before any reader (the removal watch) exists.
#include "core/core.h"
#include "gpu/gpu_internal.h"

namespace {
// Written once by ReadGpuSettings, on the supervisor's thread, before any reader runs.
bool dredOn = false;
bool dredPageFaultsOn = false;
bool removalWatchOn = false;
int removeDeviceAfter = 0;

const char* OnOff(bool on, const char* onWord, const char* offWord) {
  return on ? onWord : offWord;
}

// Page faults are recorded only by DRED: without it the key changes nothing, and says so.
const char* PageFaultsWord() {
  if (!dredPageFaultsOn) return "desligada";
  return dredOn ? "LIGADA" : "sem efeito (so com [gpu] DRED=1)";
}
} // namespace

void ReadGpuSettings() {
  dredOn = ReadSettingSwitch(L"gpu", L"DRED", 0) != 0;
  dredPageFaultsOn = ReadSettingSwitch(L"gpu", L"DREDFalhaDePagina", 0) != 0;
  removalWatchOn = ReadSettingSwitch(L"gpu", L"VigiaRemocao", 0) != 0;
  removeDeviceAfter = ReadSettingNumber(L"teste", L"RemoverDeviceApos", 0, 0, kMostSwitch);
  if (dredOn || removeDeviceAfter > 0) removalWatchOn = true;
}

void ReportGpuSettings() {
  LogLine(
      "gpu: DRED %s, falha de pagina %s, vigia da remocao %s, teste de remocao %s "
      "(ini [gpu] DRED / DREDFalhaDePagina / VigiaRemocao; [teste] RemoverDeviceApos)",
      OnOff(dredOn, "LIGADO", "desligado"), PageFaultsWord(),
      OnOff(removalWatchOn, "LIGADA", "desligada"),
      OnOff(removeDeviceAfter > 0, "LIGADO", "desligado"));
}

bool DredEnabled() { return dredOn; }
bool DredPageFaultsEnabled() { return dredPageFaultsOn; }
bool RemovalWatchEnabled() { return removalWatchOn; }
int RemoveDeviceAfterSeconds() { return removeDeviceAfter; }
