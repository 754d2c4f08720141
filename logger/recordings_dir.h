// Where the logger's recordings go: the choice of the recordings directory
// and making it. Retention of old files is the engine's (core/retention.h),
// so that both front ends apply it.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/retention.h"

struct RecordingsDirChoice {
    std::string path;
    // What chose it, for the log: "--recordings", "konfiguracja",
    // "STATE_DIRECTORY" or "XDG_DATA_HOME".
    std::string source;
};

// The first of: --recordings; the configuration's [recordings] directory;
// $STATE_DIRECTORY/recordings (systemd's StateDirectory=, which may list
// several directories separated by ':'; the first is taken); ownDefault
// (LoggerRecordingsDirectory()). Empty values count as unset.
RecordingsDirChoice ChooseRecordingsDirectory(const std::optional<std::string>& commandLine,
                                              const std::string& configured,
                                              const std::string& ownDefault);

// $XDG_DATA_HOME/celsiva/logger-recordings (~/.local/share/celsiva/
// logger-recordings): beside the window's directory, not in it, so that a
// logger and the window each replay and delete only their own files.
std::string LoggerRecordingsDirectory();

// Creates path with its parents (0750 for new directories) and checks that
// files can be made in it. False with error "nie można użyć <path> jako katalogu nagrań: ..."
bool MakeRecordingsDirectory(const std::string& path, std::string& error);
