// The helper's side of [log] Privado: its lines show the dump's path with the same names hidden
// as the plug-in's lines. The helper runs as the game's child, under the same account and with
// the game's environment, so it collects the same names itself and reads the switch from the
// game's ZK_CrashLog.ini; the request between the two stays as it is.
#include "helper.h"
#include "shared/private_text.h"

namespace {
const int kValueSize = 64;

// Written once by start-up before the attempts; count 0 while off.
PrivateNames privateNames;

bool IsBlank(WCHAR c) { return c == L' ' || c == L'\t'; }

// Off only for a value the plug-in reads as the number 0 (an optional sign, at most nine digits,
// before an inline "; comment"); a file, key or value the helper cannot read keeps names hidden.
bool PrivateSwitchOff(const WCHAR* value) {
  int at = 0;
  while (IsBlank(value[at])) ++at;
  if (value[at] == L'-' || value[at] == L'+') ++at;
  int digits = 0;
  bool allZero = true;
  for (; value[at] >= L'0' && value[at] <= L'9'; ++at, ++digits)
    if (value[at] != L'0') allZero = false;
  while (IsBlank(value[at])) ++at;
  return digits > 0 && digits <= 9 && allZero && (value[at] == L'\0' || value[at] == L';');
}

// ZK_CrashLog.ini next to the game's executable, as the plug-in finds it.
bool GameSettingsPath(HANDLE game, WCHAR* path, DWORD count) {
  const WCHAR kName[] = L"ZK_CrashLog.ini";
  DWORD length = count;
  if (!QueryFullProcessImageNameW(game, 0, path, &length) || length >= count) return false;
  DWORD folder = 0;
  for (DWORD i = 0; i < length; ++i)
    if (path[i] == L'\\') folder = i + 1;
  if (folder + sizeof kName / sizeof(WCHAR) > count) return false;
  lstrcpyW(path + folder, kName);
  return true;
}
} // namespace

void StartHelperPrivateText(HANDLE game) {
  WCHAR path[MAX_PATH], value[kValueSize] = L"";
  if (GameSettingsPath(game, path, MAX_PATH))
    GetPrivateProfileStringW(L"log", L"Privado", L"", value, kValueSize, path);
  ZeroMemory(&privateNames, sizeof privateNames);
  if (PrivateSwitchOff(value)) return;
  CollectPrivateNames(&privateNames);
  AddSystemComputerNames(&privateNames);
}

int ToHelperLogText(const WCHAR* text, char* out, int size) {
  char converted[1024];
  ToLogText(text, converted, size < (int)sizeof converted ? size : (int)sizeof converted);
  return lstrlenA(HidePrivateNames(&privateNames, converted, out, size));
}
