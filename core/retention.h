// Retention of old recording files, applied by both front ends when a link
// starts and once a day. No toolkit here.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/config.h"

// celsiva-YYYYMMDD-HHMMSS.txt or celsiva-YYYYMMDD-HHMMSS-N.txt (N >= 2), as
// the recording writes them.
bool IsRecordingFileName(const std::string& name);

struct RetentionResult {
    std::uint64_t totalBytes = 0;  // recording files left in the directory
    std::size_t files = 0;         // how many
    std::vector<std::string> deleted;  // names, oldest first
    std::vector<std::string> errors;   // one line each (a file that would not go, an unreadable directory)
};

// Deletes the oldest recording files of dir beyond the limits of settings
// (keepDays, keepMb; 0 is no limit): files last written more than keepDays
// days before now, then, oldest first, files while the total exceeds keepMb
// MiB. Oldest is by the order the files began (core/recording_order.h), then
// by the time in the name and the suffix. Only regular files
// with recording names are touched or counted; runningFile (a path or a name;
// empty when no link runs) is counted but never deleted.
RetentionResult ApplyRetention(const std::string& dir, const std::string& runningFile, std::time_t now,
                               const RecordingsConfig& settings);

// "nagrania w DIR: 12 plików, 3.4 MiB" style summary of a result, for the log.
std::string RetentionSummary(const std::string& dir, const RetentionResult& result);
