// The stand-in game's scenarios: each file under testbed/host registers the verbs it knows.
// A command line "sleep 500 exit 3" runs the verbs in order, each taking the arguments it needs.
#pragma once

// Runs one verb with the arguments that follow it; returns how many arguments it used, or -1.
typedef int (*ScenarioFn)(int argc, char** argv);

struct ScenarioRegistration {
  ScenarioRegistration(const char* verb, ScenarioFn run);
};

#define ZK_SCENARIO(verb, fn) static ScenarioRegistration fn##_registration(verb, fn)

// Whether the plug-in's log (next to the host, or in the fallback folder) has a line holding TEXT.
bool PluginLogContains(const char* text);

// The copy of the host that "suspend-me" starts: suspends process `processId` for `milliseconds`.
int SuspendProcessFor(unsigned long processId, unsigned long milliseconds);
// The copy of the host that "window-elsewhere" starts: shows a window of its own in front for
// `milliseconds`; 0 when it was still in front at the end.
int ShowWindowElsewhere(unsigned long milliseconds);

// Runs this thread's message loop for `milliseconds` (one pass for 0), as a game's frame loop does.
void PumpFor(unsigned long milliseconds);
// Starts another copy of this program with `arguments` (one of its own verbs, no plug-in) and
// pumps this thread's messages until it ends, at most `limitMilliseconds`; returns its exit code,
// or kHostCopyNotStarted (GetLastError says why).
const unsigned long kHostCopyNotStarted = 0xFFFFFFFF;
unsigned long RunHostCopy(const char* arguments, unsigned long limitMilliseconds);
