// What the window takes from the configuration file it shares with the
// logger: where recordings go, how long they stay, and the MQTT broker its
// readings are handed to. Without a configuration file the window records as
// it always has, deletes nothing and opens no socket.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "core/config_edit.h"
#include "core/reading.h"
#include "core/retention.h"

class Output;
class HistoryOutput;

class WindowFeeds {
public:
    // The configuration from its usual places (a file that cannot be read is
    // told on standard error and the window goes on without it).
    static WindowFeeds& Get();

    // Reads the configuration and sets the recording's directory when it
    // names one. Called once, before the first link.
    void Load();
    // From an explicit configuration (tests).
    void Use(const CelsivaConfig& config);

    // The link's events. The output works on a thread of its own: none of
    // these waits on the network.
    void OnLinkUp(const std::string& devicePath);
    void OnReading(const Reading& reading, const RecordPosition& recorded);
    void OnLinkDown();
    // The adapter is back after an unplug.
    void OnLineUp();
    // Once per drain tick that brought readings: retention once a day.
    void OnReadingsDone();

    // What was wrong with the configuration file at the last Load, as the
    // message box at start tells it (Polish; empty: nothing). Taken once.
    std::string TakeLoadProblem();

    // The configuration in use, and the file it came from (empty: none).
    const CelsivaConfig& Config() const { return config_; }
    const std::string& LoadedPath() const { return loadedPath_; }
    // The file the alarm dialog writes: the user's own configuration file
    // (the first of DefaultConfigPaths()).
    static std::string AlarmsFilePath();
    // Writes the alarm settings into that file (starting from its text, or
    // from the file the configuration came from when the user has none yet)
    // and applies them at once. False with a message for the user (Polish).
    bool SaveAlarms(const AlarmConfigPart& part, std::string& error);

    bool Publishing() const { return output_ != nullptr; }
    // The history store beside the recordings, as the logger keeps it (empty
    // where this build keeps none); its writer catches up from the
    // recordings at start on a thread of its own.
    std::string HistoryPath() const;
#ifndef _WIN32
    HistoryOutput* History() { return history_.get(); }
#endif
    // Closes the output (its last messages within timeoutMs) and the
    // history's writer (what it holds written within the same time).
    void Close(int timeoutMs);

private:
    void ApplyRetentionNow();
    // The engine evaluates the configuration's alarms (once any are set).
    void ApplyAlarms();
    // The history's writer for the recordings' directory (a new one when it changed).
    void StartHistory();

    CelsivaConfig config_;
    std::unique_ptr<Output> output_;
#ifndef _WIN32
    std::unique_ptr<HistoryOutput> history_;
#endif
    std::string historyPath_;  // history_'s file
    bool outputRefused_ = false;  // this build cannot publish: told once
    std::string recordingsDir_;
    std::string loadedPath_;
    std::string loadProblem_;
    bool alarmsApplied_ = false;
    RetentionSchedule retention_;
};
