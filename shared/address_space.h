// The address-space facts the plug-in and ZK_CrashDump both rely on when they judge a value that
// may be a pointer: Windows maps nothing below 64 KiB, so no module, heap block, relay or stored
// heap range lies there.
#pragma once
#include <stdint.h>

const uintptr_t kLowestMappableAddress = 0x10000;
// The top of the 64-bit user address space.
const uint64_t kHighestUserAddress = 0x7FFFFFFFFFFFull;
