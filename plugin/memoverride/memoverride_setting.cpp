// [heap] Forca64GB, the switch of the memory-report override; read by start-up, which registers
// the loader notification only when it is on.
#include "core/core.h"
#include "memoverride/memoverride.h"

bool ReadForca64GB() { return ReadSettingSwitch(L"heap", L"Forca64GB", 1) != 0; }
