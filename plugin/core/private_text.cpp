// Owns the names that the log keeps private ([log] Privado, default on): start-up collects them
// once, before the first line that shows a path, and every path or text read from memory that a
// report writes goes through here. Called on exception and end paths: stack buffers, no lock.
#include "core/core_internal.h"
#include "shared/private_text.h"

namespace {
const int kConvertedSize = 1024; // a path in the log's code page (the callers' buffers are smaller)

// Start-up fills startupNames; the supervisor fills allNames (the same plus the system's computer
// names) and publishes it with one pointer swap, so a report never reads a table being written.
// Each table twice: in the log's code page, and in UTF-8 for the texts logged in UTF-8.
struct NameTables {
  PrivateNames codePage;
  PrivateNames utf8;
};
NameTables startupNames;
NameTables allNames;
NameTables* volatile shownNames = nullptr; // null while off
} // namespace

void StartPrivateText(bool on) {
  shownNames = nullptr;
  if (!on) return;
  CollectPrivateNames(&startupNames.codePage);
  CollectPrivateNames(&startupNames.utf8, true);
  shownNames = &startupNames;
}

void AddSystemPrivateNames() {
  if (!shownNames) return; // off
  allNames = startupNames;
  AddSystemComputerNames(&allNames.codePage);
  AddSystemComputerNames(&allNames.utf8, true);
  InterlockedExchangePointer((PVOID volatile*)&shownNames, &allNames);
}

const char* PrivateLogText(const char* text, char* out, int size, bool textWasCut) {
  NameTables* names = shownNames;
  return HidePrivateNames(names ? &names->codePage : nullptr, text, out, size, textWasCut);
}

const char* PrivateUtf8Text(const char* text, char* out, int size) {
  NameTables* names = shownNames;
  return HidePrivateNames(names ? &names->utf8 : nullptr, text, out, size);
}

int ToPrivateLogText(const WCHAR* text, char* out, int size) {
  char converted[kConvertedSize];
  ToLogText(text, converted, size < kConvertedSize ? size : kConvertedSize);
  return lstrlenA(PrivateLogText(converted, out, size));
}
