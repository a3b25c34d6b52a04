// Where an address lies, told whole for a one-line verdict: module, its file version, offset and
// the nearest export, "zk_host.exe 1.2.3.4 +0x44F0 (funcao+0x10)". Called by the unhandled and end
// reports: probed reads only, as the pieces it joins.
#include <stdio.h>
#include <string.h>

#include "inspect/inspect_internal.h"

void DescribeCodePlace(uintptr_t address, char* text) {
  char where[kAddressTextSize];
  HMODULE module = DescribeAddressOf(address, where);
  if (!module) {
    strcpy(text, where);
    return;
  }
  char* plus = strrchr(where, '+'); // the module form ends in "+0x<offset>"
  if (plus) *plus = '\0';
  char version[48];
  if (!ModuleFileVersion((uintptr_t)module, version, sizeof version)) strcpy(version, "sem versao");
  char name[kExportTextSize];
  bool named = ExportNameAt((uintptr_t)module, address, name, sizeof name);
  int written = _snprintf(text, kPlaceTextSize, "%s %s +0x%llX%s%s%s", where, version,
                          (unsigned long long)(address - (uintptr_t)module), named ? " (" : "",
                          named ? name : "", named ? ")" : "");
  if (written < 0 || (size_t)written >= kPlaceTextSize) text[kPlaceTextSize - 1] = '\0';
}
