// Owns ZK_CrashLog.ini, read next to the game's executable: [heap] for start-up, [gpu], [teste]
// and [dump] for the supervisor. The file is only read, once per game start; missing keys take
// their defaults silently.
#include <stdio.h>

#include "core/core_internal.h"

volatile LONG DumpType = 2; // medium until ReadDumpTypeSetting has run

namespace {
// Written once by the supervisor (ReadGpuAndTestSettings) before any reader runs.
bool dredOn = false;
bool dredPageFaultsOn = false;
bool removalWatchOn = false;
int removeDeviceAfter = 0;
int hangSeconds = 0; // [travamento] Segundos; 0 = no hang watch
const int kDefaultHangSeconds = 30;
const int kMaxHangSeconds = 3600; // keeps the limit in milliseconds within 32 bits

const char* OnOff(bool on, const char* onWord, const char* offWord) { return on ? onWord : offWord; }

bool SettingsPath(char* path, size_t size) {
  return ComposeModulePath(nullptr, "ZK_CrashLog.ini", path, size);
}

int ReadInt(const char* section, const char* key, int fallback) {
  char path[MAX_PATH + 16];
  if (!SettingsPath(path, sizeof path)) return fallback;
  return (int)GetPrivateProfileIntA(section, key, fallback, path);
}
} // namespace

bool ComposeModulePath(HMODULE module, const char* name, char* out, size_t size) {
  char modulePath[MAX_PATH];
  DWORD length = GetModuleFileNameA(module, modulePath, MAX_PATH);
  if (out && size) out[0] = '\0';
  if (length == 0 || length >= MAX_PATH) return false;
  size_t folder = 0;
  for (size_t i = 0; i < length; ++i)
    if (modulePath[i] == '\\') folder = i + 1;
  size_t nameLength = lstrlenA(name);
  if (folder + nameLength + 1 > size) return false;
  CopyMemory(out, modulePath, folder);
  CopyMemory(out + folder, name, nameLength + 1);
  return true;
}

bool ReadForca64GB() { return ReadInt("heap", "Forca64GB", 1) != 0; }

void ReadGpuAndTestSettings() {
  dredOn = ReadInt("gpu", "DRED", 0) != 0;
  dredPageFaultsOn = ReadInt("gpu", "DREDFalhaDePagina", 0) != 0;
  removalWatchOn = ReadInt("gpu", "VigiaRemocao", 0) != 0;
  removeDeviceAfter = ReadInt("teste", "RemoverDeviceApos", 0);
  if (removeDeviceAfter < 0) removeDeviceAfter = 0;
  if (dredOn || removeDeviceAfter > 0) removalWatchOn = true;
  hangSeconds = ReadInt("travamento", "Segundos", kDefaultHangSeconds);
  if (hangSeconds < 0) hangSeconds = 0;
  if (hangSeconds > kMaxHangSeconds) hangSeconds = kMaxHangSeconds;

  char hangWatch[16] = "desligada";
  if (hangSeconds > 0) _snprintf(hangWatch, sizeof hangWatch, "%d s", hangSeconds);
  LogLine("gpu: DRED %s, falha de pagina %s, vigia da remocao %s, teste de remocao %s, "
          "vigia de travamento %s (ini [gpu] DRED / DREDFalhaDePagina / VigiaRemocao; "
          "[teste] RemoverDeviceApos; [travamento] Segundos)",
          OnOff(dredOn, "LIGADO", "desligado"), OnOff(dredPageFaultsOn, "LIGADA", "desligada"),
          OnOff(removalWatchOn, "LIGADA", "desligada"),
          OnOff(removeDeviceAfter > 0, "LIGADO", "desligado"), hangWatch);
}

void ReadDumpTypeSetting() {
  char path[MAX_PATH + 16];
  char kind[32] = "medio"; // a longer value arrives cut to 31 characters and means medium
  if (SettingsPath(path, sizeof path))
    GetPrivateProfileStringA("dump", "Tipo", "medio", kind, sizeof kind, path);
  LONG type = 2;
  if (lstrcmpiA(kind, "nenhum") == 0) type = 0;
  else if (lstrcmpiA(kind, "pequeno") == 0) type = 1;
  InterlockedExchange(&DumpType, type);
}

bool DredEnabled() { return dredOn; }
bool DredPageFaultsEnabled() { return dredPageFaultsOn; }
bool RemovalWatchEnabled() { return removalWatchOn; }
int RemoveDeviceAfterSeconds() { return removeDeviceAfter; }
int HangWatchSeconds() { return hangSeconds; }
