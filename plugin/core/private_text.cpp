// Owns the names that the log keeps private ([log] Privado, default on): start-up collects them
// once, before the first line that shows a path, and every path or text read from memory that a
// report writes goes through here. Called on exception and end paths: stack buffers, no lock.
#include "core/core_internal.h"
#include "shared/private_text.h"

namespace {
const int kConvertedSize = 1024; // a path in the log's code page (the callers' buffers are smaller)

// Written once by start-up before any report can run; count 0 while off.
PrivateNames privateNames;
bool privateOn = false;
} // namespace

void StartPrivateText(bool on) {
  privateOn = on;
  ZeroMemory(&privateNames, sizeof privateNames);
  if (on) CollectPrivateNames(&privateNames);
}

bool PrivateTextOn() { return privateOn; }

const char* PrivateLogText(const char* text, char* out, int size) {
  return HidePrivateNames(&privateNames, text, out, size);
}

int ToPrivateLogText(const WCHAR* text, char* out, int size) {
  char converted[kConvertedSize];
  ToLogText(text, converted, size < kConvertedSize ? size : kConvertedSize);
  return lstrlenA(PrivateLogText(converted, out, size));
}
