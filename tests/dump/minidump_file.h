// A small reader of the minidump streams the dump tests check: the exception stream (with its
// context's instruction pointer), the thread list and the module list, found by type through the
// file's directory. Every read is bounded by the file's size.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

struct Minidump {
  static const uint32_t kThreadListStream = 3;
  static const uint32_t kModuleListStream = 4;
  static const uint32_t kExceptionStream = 6;
  static const size_t kContextRip = 0xF8; // CONTEXT.Rip on x64

  std::string bytes;

  template <typename T>
  bool Read(size_t offset, T* value) const {
    if (offset + sizeof(T) > bytes.size()) return false;
    memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
  }

  // Offset of the stream's data, or 0 when the dump has no such stream.
  size_t Stream(uint32_t type, uint32_t* size = nullptr) const {
    uint32_t count = 0, directory = 0;
    if (bytes.compare(0, 4, "MDMP") != 0 || !Read(8, &count) || !Read(12, &directory)) return 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t entry[3];
      if (!Read(directory + 12 * i, &entry)) return 0;
      if (entry[0] == type) {
        if (size) *size = entry[1];
        return entry[2];
      }
    }
    return 0;
  }

  // MINIDUMP_EXCEPTION_STREAM: the thread id, then the record with its code at 8, its address at
  // 24, its parameter count at 32 and its parameters from 40, and the context's location at 160.
  struct ExceptionStream {
    uint32_t threadId = 0;
    uint32_t code = 0;
    uint64_t address = 0;
    uint32_t parameterCount = 0;
    uint64_t firstParameter = 0;
    uint64_t contextRip = 0;
  };

  // False when the dump has no exception stream.
  bool ReadException(ExceptionStream* exception) const {
    size_t stream = Stream(kExceptionStream);
    if (!stream) return false;
    uint32_t contextSize = 0, contextRva = 0;
    Read(stream, &exception->threadId);
    Read(stream + 8, &exception->code);
    Read(stream + 24, &exception->address);
    Read(stream + 32, &exception->parameterCount);
    Read(stream + 40, &exception->firstParameter);
    Read(stream + 160, &contextSize);
    Read(stream + 164, &contextRva);
    if (contextSize > kContextRip) Read(contextRva + kContextRip, &exception->contextRip);
    return true;
  }

  // The older form the first tests use: thread, code and address.
  bool Exception(uint32_t* threadId, uint32_t* code, uint64_t* address) const {
    ExceptionStream exception;
    if (!ReadException(&exception)) return false;
    *threadId = exception.threadId;
    *code = exception.code;
    *address = exception.address;
    return true;
  }

  std::vector<uint32_t> ThreadIds() const {
    std::vector<uint32_t> ids;
    size_t list = Stream(kThreadListStream);
    uint32_t count = 0;
    if (!list || !Read(list, &count)) return ids;
    for (uint32_t i = 0; i < count; ++i) { // MINIDUMP_THREAD: 48 bytes, id first
      uint32_t id = 0;
      if (Read(list + 4 + 48 * i, &id)) ids.push_back(id);
    }
    return ids;
  }

  struct Module {
    std::string name; // without its folder
    uint64_t base = 0;
    uint32_t size = 0;
  };

  std::vector<Module> Modules() const {
    std::vector<Module> modules;
    size_t list = Stream(kModuleListStream);
    uint32_t count = 0;
    if (!list || !Read(list, &count)) return modules;
    for (uint32_t i = 0; i < count; ++i) { // MINIDUMP_MODULE: 108 bytes, base, size, name RVA at 20
      size_t entry = list + 4 + 108 * i;
      Module module;
      uint32_t nameRva = 0, length = 0;
      if (!Read(entry, &module.base) || !Read(entry + 8, &module.size) ||
          !Read(entry + 20, &nameRva) || !Read(nameRva, &length))
        continue;
      for (uint32_t c = 0; c < length / 2; ++c) {
        uint16_t unit = 0;
        Read(nameRva + 4 + 2 * c, &unit);
        module.name.push_back(unit < 128 ? (char)unit : '?');
      }
      module.name = module.name.substr(module.name.find_last_of('\\') + 1);
      modules.push_back(module);
    }
    return modules;
  }

  std::vector<std::string> ModuleNames() const {
    std::vector<std::string> names;
    for (const Module& module : Modules()) names.push_back(module.name);
    return names;
  }

  // "name+0xOFFSET" for an address inside a listed module (names as the log spells them, which
  // the system chooses: compared without case), else "0xADDRESS" as the log writes it.
  std::string Describe(uint64_t address) const {
    char text[300];
    for (const Module& module : Modules()) {
      if (address >= module.base && address - module.base < module.size) {
        snprintf(text, sizeof text, "%s+0x%llX", module.name.c_str(),
                 (unsigned long long)(address - module.base));
        return text;
      }
    }
    snprintf(text, sizeof text, "0x%llX", (unsigned long long)address);
    return text;
  }
};
