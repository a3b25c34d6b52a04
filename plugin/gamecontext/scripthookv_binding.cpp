// Binding to the script host: finds ScriptHookV.dll if the game loaded it, looks its services up
// by their decorated export names and registers the sampler. Called by start-up under the
// loader lock (so it loads nothing and waits for nothing) and by the supervisor once a second.
#include <string.h>

#include "core/core.h"
#include "gamecontext/gamecontext.h"
#include "gamecontext/script_host.h"
#include "inspect/inspect.h"

// Resolves the host's functions by walking the PE export table of the mapped DLL, because a
// fragment of a decorated name is enough here, where GetProcAddress needs the whole name.
// BindScriptHookV makes one FindExportBySubstring call per service; that walk relies on InImage
// for bounds and NameContains for the text test. The pointers are stored in ScriptHost before
// SamplerScript is registered, so the script cannot start on a half-filled table.
ScriptHostEntryPoints ScriptHost;

namespace {
const DWORD kMaxExportNames = 65536;
const size_t kMaxExportNameLength = 512;
const uintptr_t kPageSize = 4096;

// The module's header fields lie where they say only if the module is a sane image: every
// table is probed and bounded by SizeOfImage before it is read.
bool InImage(DWORD rva, size_t length, DWORD imageSize) {
  // Testing rva first keeps the subtraction from wrapping, and subtracting avoids a sum that could
  // overflow. With imageSize 0x5000, rva 0x4FF0 and length 0x20, only 0x10 bytes remain, so the
  // range is refused.
  return rva < imageSize && length <= imageSize - rva;
}

// Substring test over a name of unknown length, probing each page before reading it.
bool NameContains(const char* name, const char* pattern, size_t room) {
  size_t patternLength = strlen(pattern);
  size_t limit = room < kMaxExportNameLength ? room : kMaxExportNameLength;
  char text[kMaxExportNameLength + 1];
  size_t length = 0;
  for (; length < limit; ++length) {
    uintptr_t address = (uintptr_t)(name + length);
    // A name may start mid-page, so its first byte is probed too; after that only page starts need
    // it. A name at an address ending in FFE is probed at offsets 0 and 2.
    if ((length == 0 || address % kPageSize == 0) && !IsReadable(address, 1)) break;
    if (name[length] == '\0') break;
    text[length] = name[length];
  }
  text[length] = '\0';
  // A name cut short by the limit or an unreadable page is still searched in the part copied.
  return length >= patternLength && strstr(text, pattern) != nullptr;
}
} // namespace

void* FindExportBySubstring(HMODULE module, const char* pattern) {
  uintptr_t base = (uintptr_t)module;
  if (!IsReadable(base, sizeof(IMAGE_DOS_HEADER))) return nullptr;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return nullptr;
  uintptr_t ntAddress = base + (DWORD)dos->e_lfanew;
  if (!IsReadable(ntAddress, sizeof(IMAGE_NT_HEADERS64))) return nullptr;
  const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)ntAddress;
  // The directory count must exceed the export index, or the DataDirectory entry read below would
  // not be present.
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
    return nullptr;
  DWORD imageSize = nt->OptionalHeader.SizeOfImage;
  DWORD exportRva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
  if (exportRva == 0 || !InImage(exportRva, sizeof(IMAGE_EXPORT_DIRECTORY), imageSize) ||
      !IsReadable(base + exportRva, sizeof(IMAGE_EXPORT_DIRECTORY)))
    return nullptr;
  const IMAGE_EXPORT_DIRECTORY* exports = (const IMAGE_EXPORT_DIRECTORY*)(base + exportRva);
  DWORD nameCount = exports->NumberOfNames;
  DWORD functionCount = exports->NumberOfFunctions;
  // The caps bound the walk and keep each table within 262144 bytes.
  if (nameCount == 0 || nameCount > kMaxExportNames || functionCount > kMaxExportNames)
    return nullptr;
  if (!InImage(exports->AddressOfNames, nameCount * sizeof(DWORD), imageSize) ||
      !InImage(exports->AddressOfNameOrdinals, nameCount * sizeof(WORD), imageSize) ||
      !InImage(exports->AddressOfFunctions, functionCount * sizeof(DWORD), imageSize) ||
      !IsReadable(base + exports->AddressOfNames, nameCount * sizeof(DWORD)) ||
      !IsReadable(base + exports->AddressOfNameOrdinals, nameCount * sizeof(WORD)) ||
      !IsReadable(base + exports->AddressOfFunctions, functionCount * sizeof(DWORD)))
    return nullptr;
  const DWORD* names = (const DWORD*)(base + exports->AddressOfNames);
  const WORD* ordinals = (const WORD*)(base + exports->AddressOfNameOrdinals);
  const DWORD* functions = (const DWORD*)(base + exports->AddressOfFunctions);

  for (DWORD i = 0; i < nameCount; ++i) {
    // A bad name offset costs only that entry; the search goes on.
    if (!InImage(names[i], 1, imageSize)) continue;
    if (!NameContains((const char*)(base + names[i]), pattern, imageSize - names[i])) continue;
    // Names and functions are not parallel: if name 5 matches and ordinals[5] is 2, the address
    // comes from functions[2].
    WORD ordinal = ordinals[i];
    if (ordinal >= functionCount || functions[ordinal] == 0) return nullptr;
    return (void*)(base + functions[ordinal]);
  }
  return nullptr;
}

bool BindScriptHookV() {
  HMODULE host = FindLoadedModuleByName(L"ScriptHookV.dll");
  if (!host) return false;

  // The text after @@ encodes the signature, so an export with other parameter types yields null
  // rather than a mistyped call.
  ScriptRegisterFn scriptRegister =
      (ScriptRegisterFn)FindExportBySubstring(host, "scriptRegister@@YAXPEAUHINSTANCE__@@P6AXXZ@Z");
  ScriptHost.scriptWait = (ScriptWaitFn)FindExportBySubstring(host, "scriptWait@@YAXK@Z");
  ScriptHost.nativeInit = (NativeInitFn)FindExportBySubstring(host, "nativeInit@@YAX_K@Z");
  ScriptHost.nativePush64 = (NativePush64Fn)FindExportBySubstring(host, "nativePush64@@YAX_K@Z");
  ScriptHost.nativeCall = (NativeCallFn)FindExportBySubstring(host, "nativeCall@@YAPEA_KXZ");
  ScriptHost.worldGetAllVehicles =
      (WorldGetAllFn)FindExportBySubstring(host, "worldGetAllVehicles@@");
  ScriptHost.worldGetAllPeds = (WorldGetAllFn)FindExportBySubstring(host, "worldGetAllPeds@@");
  ScriptHost.worldGetAllObjects =
      (WorldGetAllFn)FindExportBySubstring(host, "worldGetAllObjects@@");

  // The worldGetAll pointers are left out of this test, so registration can go ahead with them
  // null.
  if (!scriptRegister || !ScriptHost.scriptWait || !ScriptHost.nativeInit ||
      !ScriptHost.nativePush64 || !ScriptHost.nativeCall) {
    LogLine("contexto do jogo: exports do ScriptHookV nao encontrados");
    return false;
  }
  // Nothing here remembers a success, so callers must stop calling once true is returned, or the
  // script is registered again.
  scriptRegister(PluginModule, SamplerScript);
  LogLine("contexto do jogo: registrado no ScriptHookV (worldGetAll: %s)",
          ScriptHost.worldGetAllVehicles ? "sim" : "nao");
  return true;
}
