// Unit tests that look at log output: the test process opens its own log file once and reads
// back, after each step, the lines written since the previous read.
#pragma once
#include <string>
#include <vector>

// Opens a fresh log for this test process (idempotent); returns its path.
std::string OpenTestLog();
// Lines (prefix stripped) appended since the previous call.
std::vector<std::string> TakeLogLines();
// Raw bytes appended since the previous call of TakeLogBytes or TakeLogLines.
std::string TakeLogBytes();
// For cases that share a process: the log's line count now, and the lines written after it.
size_t LogMark();
std::vector<std::string> LogLinesSince(size_t mark);
