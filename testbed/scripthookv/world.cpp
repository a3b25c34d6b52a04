// The stand-in's world: the player, the vehicle they sit in, the entities of the three lists and
// the screen flags, each changed by the schedule file at the script time the test chose.
#include "world.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
// The game leaves the high half of 32-bit results undefined; so does this world.
const uint64_t kJunkHigh = 0xCCCCCCCC00000000ull;
const int kMaxEvents = 256;

struct EntityList {
  int count;
  DWORD baseModel;
  int distinctModels;
  int firstModel; // rotation: handle i has model base + (i + first) % distinct
};

struct World {
  float position[3];
  float speed;
  int32_t interior;
  int32_t hour, minute;
  DWORD playerModel;
  int32_t vehicleHandle; // 0 on foot
  DWORD vehicleModel;
  enum { kNameText, kNameNull, kNameUnreadable } nameKind;
  char vehicleName[128];
  EntityList vehicles, peds;
  int objects;
  DWORD screen; // bits as the sampler reads them: 0-8 flags, 9 control, 10 visible
  int32_t timecycle;
  uint64_t faultHash;  // next call of this native faults...
  FaultKind faultKind; // ...this way
  DWORD stallMs;       // the script's next wait stops the script thread this long first
};

struct Event {
  DWORD atMs;
  char text[200];
};

World world;
Event events[kMaxEvents];
int eventCount = 0;
int nextEvent = 0;
const char* unreadablePage = nullptr;

void ParseList(const char* args, EntityList* list) {
  unsigned long base = 0;
  int count = 0, distinct = 1, first = 0;
  sscanf(args, "%d %lx %d %d", &count, &base, &distinct, &first);
  list->count = count;
  list->baseModel = base;
  list->distinctModels = distinct > 0 ? distinct : 1;
  list->firstModel = first;
}

void Apply(const char* text) {
  char key[32] = "";
  int used = 0;
  if (sscanf(text, "%31s %n", key, &used) < 1) return;
  const char* args = text + used;
  if (strcmp(key, "pos") == 0) {
    sscanf(args, "%f %f %f", &world.position[0], &world.position[1], &world.position[2]);
  } else if (strcmp(key, "speed") == 0) {
    sscanf(args, "%f", &world.speed);
  } else if (strcmp(key, "interior") == 0) {
    sscanf(args, "%d", &world.interior);
  } else if (strcmp(key, "clock") == 0) {
    sscanf(args, "%d %d", &world.hour, &world.minute);
  } else if (strcmp(key, "player") == 0) {
    sscanf(args, "%lx", &world.playerModel);
  } else if (strcmp(key, "vehicle") == 0) {
    char name[128] = "";
    world.vehicleHandle = 0;
    world.vehicleModel = 0;
    sscanf(args, "%d %lx %127s", &world.vehicleHandle, &world.vehicleModel, name);
    world.nameKind = strcmp(name, "-null") == 0         ? World::kNameNull
                     : strcmp(name, "-unreadable") == 0 ? World::kNameUnreadable
                                                        : World::kNameText;
    strcpy(world.vehicleName, name);
  } else if (strcmp(key, "vehicles") == 0) {
    ParseList(args, &world.vehicles);
  } else if (strcmp(key, "peds") == 0) {
    ParseList(args, &world.peds);
  } else if (strcmp(key, "objects") == 0) {
    sscanf(args, "%d", &world.objects);
  } else if (strcmp(key, "screen") == 0) {
    sscanf(args, "%lx", &world.screen);
  } else if (strcmp(key, "timecycle") == 0) {
    sscanf(args, "%d", &world.timecycle);
  } else if (strcmp(key, "fault") == 0 || strcmp(key, "raise") == 0) {
    unsigned long long hash = 0;
    sscanf(args, "%llx", &hash);
    world.faultHash = hash;
    world.faultKind = strcmp(key, "fault") == 0 ? kFaultAccessViolation : kFaultRaised;
  } else if (strcmp(key, "ticks") == 0) {
    int count = 0;
    unsigned long sleepMs = 0;
    sscanf(args, "%d %lu", &count, &sleepMs);
    StartTickTiming(count, sleepMs);
  } else if (strcmp(key, "stall") == 0) {
    sscanf(args, "%lu", &world.stallMs);
  } else {
    printf("shv: evento desconhecido: %s\n", text);
  }
}

int Fill(const EntityList& list, int32_t handleBase, int* handles, int capacity) {
  for (int i = 0; i < list.count && i < capacity; ++i) handles[i] = handleBase + i;
  return list.count;
}

bool ModelOfHandle(int32_t handle, DWORD* model) {
  if (handle == kPlayerCharacter) {
    *model = world.playerModel;
  } else if (world.vehicleHandle != 0 && handle == world.vehicleHandle) {
    *model = world.vehicleModel;
  } else if (handle >= kVehicleHandleBase && handle < kVehicleHandleBase + world.vehicles.count) {
    const EntityList& l = world.vehicles;
    *model = l.baseModel + (DWORD)((handle - kVehicleHandleBase + l.firstModel) % l.distinctModels);
  } else if (handle >= kPedHandleBase && handle < kPedHandleBase + world.peds.count) {
    const EntityList& l = world.peds;
    *model = l.baseModel + (DWORD)((handle - kPedHandleBase + l.firstModel) % l.distinctModels);
  } else {
    return false;
  }
  return true;
}

uint64_t Small(uint32_t value) { return kJunkHigh | value; }
uint64_t FloatCell(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return Small(bits);
}
bool IsSignExtended(uint64_t value) { return (uint64_t)(int64_t)(int32_t)value == value; }
} // namespace

void PathBesideThisModule(const char* name, char* path) {
  HMODULE self = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      (LPCSTR)(void*)&PathBesideThisModule, &self);
  DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  snprintf(path + length, MAX_PATH - length, "%s", name);
}

void LoadWorld() {
  world.screen = (1u << 3) | (1u << 8) | (1u << 9) | (1u << 10); // faded in, own camera, control
  world.hour = 12;
  if (!unreadablePage)
    unreadablePage =
        (const char*)VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);

  char path[MAX_PATH];
  PathBesideThisModule("ScriptHookV.world", path);
  FILE* file = fopen(path, "r");
  if (!file) return;
  char line[256];
  while (eventCount < kMaxEvents && fgets(line, sizeof line, file)) {
    line[strcspn(line, "\r\n")] = '\0';
    unsigned long at = 0;
    int used = 0;
    if (line[0] == '#' || sscanf(line, "%lu %n", &at, &used) < 1) continue;
    events[eventCount].atMs = at;
    snprintf(events[eventCount].text, sizeof events[eventCount].text, "%s", line + used);
    ++eventCount;
  }
  fclose(file);
}

void AdvanceWorld(DWORD scriptMs) {
  while (nextEvent < eventCount && events[nextEvent].atMs <= scriptMs)
    Apply(events[nextEvent++].text);
}

DWORD TakeScriptStall() {
  DWORD stall = world.stallMs;
  world.stallMs = 0;
  return stall;
}

FaultKind NativeFault(uint64_t hash) {
  if (world.faultHash == 0 || world.faultHash != hash) return kNoFault;
  world.faultHash = 0;
  return world.faultKind;
}

bool EvaluateNative(uint64_t hash, const uint64_t* a, int n, uint64_t* cells) {
  cells[0] = cells[1] = cells[2] = cells[3] = kJunkHigh;
  const uint64_t character = (uint64_t)kPlayerCharacter;
  DWORD model = 0;
  switch (hash) {
  case 0xD80958FC74E988A6: // the player's character: the whole cell
    cells[0] = character;
    return n == 0;
  case 0x3FEF770D40960D5A: // coordinates of an entity, alive flag
    for (int i = 0; i < 3; ++i) cells[i] = FloatCell(world.position[i]);
    return n == 2 && a[0] == character && a[1] == 1;
  case 0xD5037BA82E12416F: cells[0] = FloatCell(world.speed); return n == 1 && a[0] == character;
  case 0x2107BA504071A6BB:
    cells[0] = Small((uint32_t)world.interior);
    return n == 1 && a[0] == character;
  case 0x25223CA6B4D20B7F: cells[0] = Small((uint32_t)world.hour); return n == 0;
  case 0x13D2B8ADD79640F2: cells[0] = Small((uint32_t)world.minute); return n == 0;
  case 0x9F47B058362C84B5: // model of any entity handle, passed sign-extended
    if (n != 1 || !IsSignExtended(a[0]) || !ModelOfHandle((int32_t)a[0], &model)) return false;
    cells[0] = Small(model);
    return true;
  case 0x9A9112A0FE9A4713: // vehicle the character sits in
    cells[0] = Small((uint32_t)world.vehicleHandle);
    return n == 2 && a[0] == character && a[1] == 0;
  case 0xB215AAC32D25D019: // display name of a model: the whole cell is the text's address
    cells[0] = world.nameKind == World::kNameNull         ? 0
               : world.nameKind == World::kNameUnreadable ? (uint64_t)(uintptr_t)unreadablePage
                                                          : (uint64_t)(uintptr_t)world.vehicleName;
    return n == 1 && a[0] == (uint64_t)world.vehicleModel;
  case 0xB16FCE9DDC7BA182:
  case 0x797AC7CB535BA28F:
  case 0x5C544BC6C57AC575:
  case 0x5A859503B0C08678:
  case 0x10D0A8F259E93EC9:
  case 0xD9D2CFFF49FAB35F:
  case 0xD3C2E180A40F031E:
  case 0xB0034A223497FFCB:
  case 0x39B5D1B10383F0C8: {
    static const uint64_t order[] = {0xB16FCE9DDC7BA182, 0x797AC7CB535BA28F, 0x5C544BC6C57AC575,
                                     0x5A859503B0C08678, 0x10D0A8F259E93EC9, 0xD9D2CFFF49FAB35F,
                                     0xD3C2E180A40F031E, 0xB0034A223497FFCB, 0x39B5D1B10383F0C8};
    int bit = 0;
    while (order[bit] != hash) ++bit;
    cells[0] = Small((world.screen >> bit) & 1);
    return n == 0;
  }
  case 0x4F8644AF03D0E0D6: // the player's index: the whole cell
    cells[0] = kPlayerIndex;
    return n == 0;
  case 0x49C32D60007AFA47:
    cells[0] = Small((world.screen >> 9) & 1);
    return n == 1 && a[0] == kPlayerIndex;
  case 0x47D6F43D77935C75:
    cells[0] = Small((world.screen >> 10) & 1);
    return n == 1 && a[0] == character;
  case 0xFDF3D97C674AFB66: cells[0] = Small((uint32_t)world.timecycle); return n == 0;
  }
  return false;
}

int ListVehicles(int* handles, int capacity) {
  return Fill(world.vehicles, kVehicleHandleBase, handles, capacity);
}
int ListPeds(int* handles, int capacity) {
  return Fill(world.peds, kPedHandleBase, handles, capacity);
}
int ListObjects(int* handles, int capacity) {
  for (int i = 0; i < world.objects && i < capacity; ++i) handles[i] = kObjectHandleBase + i;
  return world.objects;
}
