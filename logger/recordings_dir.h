// Where recordings go and how long they stay: the choice of the recordings
// directory and the retention of old recording files. No toolkit here; the
// window may apply the same retention.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"

struct RecordingsDirChoice {
    std::string path;
    // What chose it, for the log: "--recordings", "the configuration",
    // "STATE_DIRECTORY" or "XDG_DATA_HOME".
    std::string source;
};

// The first of: --recordings; the configuration's [recordings] directory;
// $STATE_DIRECTORY/recordings (systemd's StateDirectory=, which may list
// several directories separated by ':'; the first is taken); the window's
// rule, given as windowDefault (RecordingsDirectory(): $XDG_DATA_HOME/celsiva/
// recordings or ~/.local/share/celsiva/recordings). Empty values count as unset.
RecordingsDirChoice ChooseRecordingsDirectory(const std::optional<std::string>& commandLine,
                                              const std::string& configured,
                                              const std::string& windowDefault);

// Creates path with its parents (0750 for new directories) and checks that
// files can be made in it. False with error "cannot use <path> for recordings: ..."
bool MakeRecordingsDirectory(const std::string& path, std::string& error);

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
// MiB. Oldest is by the time in the name, then the suffix. Only regular files
// with recording names are touched or counted; runningFile (a path or a name;
// empty when no link runs) is counted but never deleted.
RetentionResult ApplyRetention(const std::string& dir, const std::string& runningFile, std::time_t now,
                               const RecordingsConfig& settings);

// "12 files, 3.4 MiB" style summary of a result, for the log.
std::string RetentionSummary(const std::string& dir, const RetentionResult& result);
