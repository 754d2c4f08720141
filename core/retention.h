// Retention of old recording files, applied by both front ends when a link
// starts and once a day, by one schedule. No toolkit here.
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

// When retention runs, for both front ends: whenever the front end says so
// (a link starts, the logger starts), and otherwise once a day.
class RetentionSchedule {
public:
    static constexpr std::int64_t kEveryMs = 24LL * 3600 * 1000;

    // Milliseconds from nowMs (a steady clock) until the next run is due; 0
    // when it is (also before the first run).
    std::int64_t MsUntilDue(std::int64_t nowMs) const;
    bool Due(std::int64_t nowMs) const { return MsUntilDue(nowMs) == 0; }
    // Runs it now (ApplyRetention at the wall clock's time) and plans the
    // next one a day later. Without limits nothing is deleted, and the
    // directory is only read when countWithoutLimits asks for its total.
    RetentionResult Run(std::int64_t nowMs, const std::string& dir, const std::string& runningFile,
                        const RecordingsConfig& settings, bool countWithoutLimits = false);

private:
    bool ran_ = false;
    std::int64_t lastMs_ = 0;
};
