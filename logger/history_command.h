// celsiva-logger history: the readings (or buckets) of a range from the
// history store beside the recordings, to standard output, as CSV or JSON;
// and --rebuild, which builds the store anew from the recordings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/local_time.h"  // ParseHistoryTime, for --from and --to

// True when the command line asks for the history command (its first word).
bool IsHistoryCommand(int argc, const char* const* argv);

// Runs it; returns the exit status (0, 1 a failure, 2 bad input or nothing
// in the range). Texts go to out and err.
int RunHistoryCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err);


// Local time with its offset, for the output: 2026-12-01T08:00:00.000+01:00.
std::string HistoryLocalTime(std::int64_t ms);
