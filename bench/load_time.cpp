// Load time of ZK_CrashLog.asi (the loader thread's time in process attach) against an empty DLL
// plus the cost of opening the log, each in fresh processes since a DLL attaches once per process.
// Run without arguments it is the driver; "child <dll>" measures one load and prints seconds.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {
const int kRounds = 15;

std::string OwnFolder() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  return std::string(path, length);
}

double MeasureInChild(const std::string& what) {
  std::string command = "\"" + OwnFolder() + "zk_bench_load.exe\" child " + what;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  CreatePipe(&readEnd, &writeEnd, &inherit, 0);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  PROCESS_INFORMATION process;
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return -1;
  CloseHandle(writeEnd);
  char buffer[128] = {};
  DWORD got = 0;
  ReadFile(readEnd, buffer, sizeof buffer - 1, &got, nullptr);
  WaitForSingleObject(process.hProcess, 30000);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(readEnd);
  return atof(buffer);
}

double Median(const std::string& what) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) times.push_back(MeasureInChild(what));
  std::sort(times.begin(), times.end());
  return times[kRounds / 2];
}

typedef LONG(NTAPI* RegisterNotificationFn)(ULONG, PVOID, PVOID, PVOID*);
VOID NTAPI IgnoreLoad(ULONG, const void*, PVOID) {}
DWORD WINAPI ReturnAtOnce(LPVOID) { return 0; }

// One piece of what process attach does, first call in a fresh process, or the plug-in mapped
// without running its entry point: what the load time is made of.
void RunPiece(const char* what) {
  if (strncmp(what, "map:", 4) == 0) {
    LoadLibraryExA((OwnFolder() + (what + 4)).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  } else if (strcmp(what, "settings") == 0) {
    GetPrivateProfileIntA("heap", "Forca64GB", 1, (OwnFolder() + "ZK_CrashLog.ini").c_str());
  } else if (strcmp(what, "notification") == 0) {
    RegisterNotificationFn registerNotification = (RegisterNotificationFn)(void*)GetProcAddress(
        GetModuleHandleA("ntdll.dll"), "LdrRegisterDllNotification");
    PVOID cookie = nullptr;
    if (registerNotification) registerNotification(0, (PVOID)IgnoreLoad, nullptr, &cookie);
  } else if (strcmp(what, "thread") == 0) {
    CloseHandle(CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr));
  } else if (strcmp(what, "localtime") == 0) {
    SYSTEMTIME now;
    GetLocalTime(&now);
  } else if (strcmp(what, "event") == 0) {
    CreateEventA(nullptr, TRUE, FALSE, nullptr);
  } else if (strcmp(what, "absentmodule") == 0) {
    GetModuleHandleA("OpenRAGE.asi"); // what the plug-in asked before it read the loader's list
  } else if (strcmp(what, "handlers") == 0) {
    AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS*) -> LONG { return 0; });
    SetUnhandledExceptionFilter(nullptr);
  }
}

int Child(const char* what) {
  double start = NowSeconds();
  if (strncmp(what, "map:", 4) == 0 || strcmp(what, "settings") == 0 ||
      strcmp(what, "notification") == 0 || strcmp(what, "thread") == 0 ||
      strcmp(what, "handlers") == 0 || strcmp(what, "localtime") == 0 ||
      strcmp(what, "event") == 0 || strcmp(what, "absentmodule") == 0) {
    RunPiece(what);
  } else if (strcmp(what, "logopen") == 0) {
    std::string path = OwnFolder() + "zk_bench_open.log";
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written;
    WriteFile(file, "x\r\n", 3, &written, nullptr);
    CloseHandle(file);
  } else {
    LoadLibraryA((OwnFolder() + what).c_str());
  }
  printf("%.9f\n", NowSeconds() - start);
  fflush(stdout);
  ExitProcess(0); // before the plug-in's threads do anything more
}
} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "child") == 0) return Child(argv[2]);
  double plugin = Median("ZK_CrashLog.asi");
  double empty = Median("zk_empty.dll");
  double logOpen = Median("logopen");
  printf("Load time, median of %d fresh processes each\n", kRounds);
  PrintRatio("ZK_CrashLog.asi load vs empty DLL + log open", plugin / (empty + logOpen),
             "ZK_CrashLog.asi", plugin, "empty+open", empty + logOpen,
             "at most 1.5x, and attach waits for nothing");
  PrintFigure("load_vs_empty_dll_and_log_open", plugin / (empty + logOpen), "<=1.5");
  printf("  (empty DLL %.3f ms, log open %.3f ms)\n", empty * 1000.0, logOpen * 1000.0);
  // Where the plug-in's time goes: mapping its larger image, then the attach steps, each the
  // first such call in a fresh process.
  double mapPlugin = Median("map:ZK_CrashLog.asi");
  double mapEmpty = Median("map:zk_empty.dll");
  printf("  mapping without the entry point: ZK_CrashLog.asi %.3f ms, empty DLL %.3f ms\n",
         mapPlugin * 1000.0, mapEmpty * 1000.0);
  PrintFigure("map_vs_empty_dll", mapPlugin / mapEmpty, "-");
  const char* const pieces[] = {"localtime", "settings", "event",       "notification",
                                "thread",    "handlers", "absentmodule"};
  printf("  first calls in a fresh process:");
  for (const char* piece : pieces) printf(" %s %.3f ms,", piece, Median(piece) * 1000.0);
  printf("\n");
  return 0;
}
