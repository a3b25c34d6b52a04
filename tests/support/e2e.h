// End-to-end support: every case gets a fresh game folder with the deliverables and the host,
// runs the host under Wine with a time limit, and reads back the log lines.
#pragma once
#include <string>
#include <vector>

struct HostRun {
  unsigned long exitCode = 0;
  bool timedOut = false;
  std::string output; // the host's own stdout and stderr
};

// Paths in these helpers are UTF-8, so that a test can use a folder of any name.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& text);
// A path as the product's log shows it: backslashes, in the ANSI code page, "?" where it lacks one.
std::string LogText(const std::string& utf8Path);

// A new empty folder for this test under the build tree (or `subfolder` of it), holding
// zk_host.exe and ZK_CrashLog.asi.
std::string MakeGameFolder(const std::string& subfolder = "");
void RemoveTree(const std::string& folder);
// Copies a file of the build's bin folder into `folder`, under `as` when given.
void CopyBuildFile(const std::string& folder, const std::string& name, const std::string& as = "");
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);
// The path of a ZK_CrashLog_*.dmp in `folder`, or "" when there is none.
std::string FindDump(const std::string& folder);

// Runs `folder`\zk_host.exe with `arguments`; killed and marked timed out after `limitMs`.
HostRun RunHost(const std::string& folder, const std::string& arguments, unsigned limitMs = 20000);
HostRun RunProgram(const std::string& commandLine, const std::string& folder, unsigned limitMs);

// The log's lines without their "hh:mm:ss.mmm [tN] " or "[ZK_CrashDump] " prefix.
std::vector<std::string> ReadLogLines(const std::string& folder);
std::string StripPrefix(const std::string& line);
// Index of the first line equal to `text` (or starting with it, when `prefixOnly`) at or after
// `from`; -1 if none.
int FindLine(const std::vector<std::string>& lines, const std::string& text, int from = 0,
             bool prefixOnly = false);
int CountLines(const std::vector<std::string>& lines, const std::string& text,
               bool prefixOnly = false);
// Polls the log until a line starting with `text` appears or `limitMs` passes.
bool WaitForLogLine(const std::string& folder, const std::string& text, unsigned limitMs);

// Sets %LOCALAPPDATA% for the programs this test starts (the fallback folder's parent), and puts
// the old value back at the end of the scope.
class ScopedLocalAppData {
 public:
  explicit ScopedLocalAppData(const std::string& folder);
  ~ScopedLocalAppData();

 private:
  std::wstring old_;
  bool had_;
};
