// The command run for every alarm event (`command` under [alarms]), with the
// event in its environment:
//   CELSIVA_ALARM_KIND    low, high, missing, quiet
//   CELSIVA_ALARM_SENSOR  t1 ... t8, or link (the quiet alarm)
//   CELSIVA_ALARM_VALUE   the temperature (°C) that started or ended it; empty when none
//   CELSIVA_ALARM_LIMIT   the limit (°C), the readings (missing) or the seconds (quiet)
//   CELSIVA_ALARM_STATE   start or end
//   CELSIVA_ALARM_TIME    2026-12-16T09:30:15.123+01:00
//
// No shell: the command line is split into words at spaces and tabs, and
// double quotes keep spaces inside a word ("/opt/my alarms/notify" -t "ops
// team"); inside quotes \" and \\ stand for " and \. Nothing else is special
// (no variables, globs, pipes or redirections: to have them, name a script).
// The first word is the program, a path or a name looked up in PATH.
//
// Commands run one at a time, in the order of the events, from a thread of
// their own: the readings never wait for them. Events wait in a bounded
// queue; when it is full, further ones are dropped (and logged). A command
// that runs longer than the time limit is stopped together with whatever it
// started (child_process.h): on POSIX systems its process group gets SIGTERM,
// and SIGKILL a little later; on Windows its job is ended at once. Standard
// input is the null device; standard error is the program's own; on POSIX
// systems what it writes to standard output goes to the log (up to 20 lines
// a run), and it inherits no other descriptor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/alarms.h"

// False with error set for an unfinished quote or an empty line.
bool SplitCommandLine(const std::string& line, std::vector<std::string>& words, std::string& error);

// "CELSIVA_ALARM_KIND=high", ... in the order of the list above.
std::vector<std::string> AlarmEnvironment(const AlarmEvent& event);

// Where the command's failures are logged when the settings name no log of
// their own: one line each, "celsiva: polecenie alarmu: ..."; none set: not
// shown (the engine prints nothing itself, its front end does).
void SetAlarmCommandLog(std::function<void(const std::string&)> log);

struct AlarmCommandSettings {
    std::string command;
    int timeLimitMs = 10000;
    int killAfterMs = 2000;  // after asking it to stop (SIGTERM), forcing it (SIGKILL)
    std::size_t maxQueued = 100;
    std::function<void(const std::string&)> log;  // empty: the process-wide one
};

struct AlarmCommandStats {
    std::uint64_t started = 0;
    std::uint64_t failed = 0;   // could not be started, or exited with a failure
    std::uint64_t killed = 0;   // over the time limit
    std::uint64_t dropped = 0;  // the queue was full
};

class AlarmCommand {
public:
    explicit AlarmCommand(AlarmCommandSettings settings);
    // Events still queued are dropped; a command still running gets a
    // second to finish before it is stopped as over its limit.
    ~AlarmCommand();
    AlarmCommand(const AlarmCommand&) = delete;
    AlarmCommand& operator=(const AlarmCommand&) = delete;

    // Queues one event; returns at once.
    void Post(const AlarmEvent& event);
    // Until every event posted so far has had its command run (tests).
    bool WaitIdle(int timeoutMs);
    AlarmCommandStats Stats() const;

private:
    void Run();
    void RunOne(const AlarmEvent& event);
    void Log(const std::string& line) const;

    const AlarmCommandSettings settings_;
    std::vector<std::string> words_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AlarmEvent> queue_;  // under mutex_, as are the three below
    bool busy_ = false;
    bool stop_ = false;
    bool droppingSaid_ = false;
    AlarmCommandStats stats_;
    std::thread thread_;
};
