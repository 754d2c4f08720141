// Alarms: a sensor's temperature outside its limits, a probe that gives no
// temperature for a number of readings, a link that has gone quiet. The
// evaluation is a plain function of the readings and of the time; both front
// ends get its events from the engine (EngineObserver::OnAlarm).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/reading.h"

enum class AlarmKind { kLow, kHigh, kMissing, kQuiet };

// "low", "high", "missing", "quiet": the names used in log lines, MQTT
// messages, Prometheus labels and the command's environment.
const char* AlarmKindName(AlarmKind kind);

struct AlarmEvent {
    bool active = false;  // the alarm started (true) or ended
    AlarmKind kind = AlarmKind::kHigh;
    int sensor = 0;  // 1..8; 0 for the link (kQuiet)
    // The temperature that started or ended it (°C); NaN where there is
    // none (kMissing, kQuiet).
    double value = 0;
    // The limit crossed (°C) for kLow/kHigh; the number of readings for
    // kMissing; the seconds for kQuiet.
    double limit = 0;
    // Host wall-clock time, nanoseconds since the Unix epoch: the reading's
    // receipt, or the moment the quiet alarm was found.
    std::int64_t timeNs = 0;
};

struct AlarmSettings {
    SensorAlarmConfig sensors[8];
    int quietSeconds = 0;  // 0: no quiet alarm
    // Whether anything is configured at all; without it nothing is evaluated
    // and the front ends show nothing.
    bool Any() const;
};

AlarmSettings AlarmSettingsFrom(const CelsivaConfig& config);

class AlarmEvaluator {
public:
    AlarmEvaluator() = default;
    explicit AlarmEvaluator(const AlarmSettings& settings) { Configure(settings); }

    // New settings. Alarms whose limit went away or moved end on the next
    // reading that no longer starts them.
    void Configure(const AlarmSettings& settings);
    const AlarmSettings& Settings() const { return settings_; }

    // One reading: appends the events it causes to out, in sensor order.
    void OnReading(const Reading& reading, std::vector<AlarmEvent>& out);
    // The time now (CLOCK_REALTIME ns, and CLOCK_MONOTONIC ns for the
    // quiet check): a quiet alarm starts when no reading came for
    // quietSeconds since the link came up or the last reading.
    void OnTime(std::int64_t realNs, std::int64_t monotonicNs, std::vector<AlarmEvent>& out);
    // The link came up (the quiet clock starts) or ended (no quiet alarm
    // while there is no link to wait for; an active one ends).
    void OnLinkUp(std::int64_t monotonicNs);
    void OnLinkEnded(std::int64_t realNs, std::vector<AlarmEvent>& out);

    bool Active(int sensor, AlarmKind kind) const;
    bool AnyActive() const;

private:
    AlarmSettings settings_;
    // Internal state (per sensor: which alarms run, readings without a
    // temperature; the link's last reading) is the implementer's choice.
};

// One line for a log: "t3 high alarm: 31.2 °C above 30.0 °C" / "... ended".
std::string AlarmEventText(const AlarmEvent& event);
