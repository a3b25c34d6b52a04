// Hooks on MessageBoxW and MessageBoxA: each box the game or a mod shows is logged with its
// caption, text and caller, and the hang watch knows it is open (a game waiting on a box is no
// hang). The replacements run on any game thread, also while the process ends: stack buffers
// only, no lock but the log's, and each call passed on unchanged.
#include <windows.h>

#include "core/core.h"
#include "guard/guard.h"
#include "hang/hang.h"
#include "hooks/hook_engine.h"
#include "hooks/hooks.h"
#include "hooks/hooks_internal.h"
#include "inspect/inspect.h"
#include "shared/log_texts.h"

namespace {
typedef int(WINAPI* MessageBoxWFn)(HWND window, LPCWSTR text, LPCWSTR caption, UINT type);
typedef int(WINAPI* MessageBoxAFn)(HWND window, LPCSTR text, LPCSTR caption, UINT type);

const int kTextBufferSize = 1024;
const int kCaptionBufferSize = 256;
const int kLogLineSize = 2048; // an ANSI box text is cut where the log line would cut it

// Trampolines of the two boxes; null until hooked (process attach or the supervisor), then fixed
// for the life of the process.
void* messageBoxWTrampoline = nullptr;
void* messageBoxATrampoline = nullptr;
// Outcomes of the two hooks; written by whoever places them (process attach, else the
// supervisor), both before any other thread of ours runs that reads them.
unsigned messageBoxWPlaced = 0;
unsigned messageBoxAPlaced = 0;

// UTF-8 of a zero-terminated wide text into a zero-filled buffer whose last byte stays 0; a text
// too long for it keeps whatever the conversion wrote before it ran out of room.
void ToUtf8(LPCWSTR text, char* buffer, int size) {
  ZeroMemory(buffer, size);
  if (text) WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, size - 1, nullptr, nullptr);
  buffer[size - 1] = '\0';
}

struct MessageBoxTexts {
  const void* text;
  const void* caption;
  bool wide;
  bool noted; // the hang watch knows the box is open
};

// The box's texts as the log shows them: an error box often names a file under the profile.
void WriteMessageBoxLine(const char* caption, const char* text, bool utf8) {
  char shownCaption[kCaptionBufferSize * 2], shownText[kLogLineSize];
  if (utf8) {
    PrivateUtf8Text(caption, shownCaption, sizeof shownCaption);
    PrivateUtf8Text(text, shownText, sizeof shownText);
  } else {
    PrivateLogText(caption, shownCaption, sizeof shownCaption);
    PrivateLogText(text, shownText, sizeof shownText);
  }
  LogLine(ZK_TEXT_MESSAGE_BOX "%s] %s", shownCaption, shownText);
  NoteMessageBoxOpen(shownCaption, shownText);
}

void WriteMessageBoxReport(void* argument) {
  MessageBoxTexts* box = (MessageBoxTexts*)argument;
  if (box->wide) {
    char text[kTextBufferSize];
    char caption[kCaptionBufferSize];
    ToUtf8((LPCWSTR)box->text, text, sizeof text);
    ToUtf8((LPCWSTR)box->caption, caption, sizeof caption);
    WriteMessageBoxLine(caption, text, true);
  } else {
    WriteMessageBoxLine(box->caption ? (LPCSTR)box->caption : "",
                        box->text ? (LPCSTR)box->text : "", false);
  }
  box->noted = true;
  CaptureCallerStack("messagebox");
}

int WINAPI HookedMessageBoxW(HWND window, LPCWSTR text, LPCWSTR caption, UINT type) {
  MessageBoxTexts box = {text, caption, true, false};
  RunReportGuarded(WriteMessageBoxReport, &box);
  int answer = ((MessageBoxWFn)messageBoxWTrampoline)(window, text, caption, type);
  if (box.noted) NoteMessageBoxClosed();
  return answer;
}

int WINAPI HookedMessageBoxA(HWND window, LPCSTR text, LPCSTR caption, UINT type) {
  MessageBoxTexts box = {text, caption, false, false};
  RunReportGuarded(WriteMessageBoxReport, &box);
  int answer = ((MessageBoxAFn)messageBoxATrampoline)(window, text, caption, type);
  if (box.noted) NoteMessageBoxClosed();
  return answer;
}

// The message boxes of a user32 already loaded, quietly: process attach calls this so that a box
// shown by a plug-in's or the game's start-up is logged; the supervisor writes the lines later.
void HookMessageBoxes(HMODULE user32) {
  void* boxW = (void*)GetProcAddress(user32, "MessageBoxW");
  void* boxA = (void*)GetProcAddress(user32, "MessageBoxA");
  if (boxW && !messageBoxWTrampoline)
    HookExportQuietly(boxW, "MessageBoxW", (void*)HookedMessageBoxW, &messageBoxWTrampoline,
                      &messageBoxWPlaced);
  if (boxA && !messageBoxATrampoline)
    HookExportQuietly(boxA, "MessageBoxA", (void*)HookedMessageBoxA, &messageBoxATrampoline,
                      &messageBoxAPlaced);
}
} // namespace

void InstallEarlyMessageBoxHooks() {
  // Only a user32 the game already has (a game's executable imports it): loading it here would
  // run its start-up under the loader lock.
  HMODULE user32 = FindLoadedModuleByName(L"user32.dll");
  if (user32) HookMessageBoxes(user32);
}

void InstallMessageBoxHooks() {
  HMODULE user32 = LoadLibraryA("user32.dll");
  if (!user32) return;
  HookExport(user32, "user32", "MessageBoxW", (void*)HookedMessageBoxW, &messageBoxWTrampoline,
             &messageBoxWPlaced);
  HookExport(user32, "user32", "MessageBoxA", (void*)HookedMessageBoxA, &messageBoxATrampoline,
             &messageBoxAPlaced);
}
