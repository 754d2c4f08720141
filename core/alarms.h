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

// "low", "high", "missing", "quiet": the names used in MQTT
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
    // Ends every alarm that runs (nothing to watch any more).
    void EndAll(std::int64_t realNs, std::vector<AlarmEvent>& out);

private:
    struct SensorState {
        bool low = false, high = false, missing = false;
        // The limit each running alarm started on (told again when it ends).
        double lowLimit = 0, highLimit = 0;
        // Configure moved or removed the limit under a running alarm: the next
        // reading with a temperature decides by the new limit alone.
        bool lowMoved = false, highMoved = false;
        int withoutTemperature = 0;  // readings in a row
    };
    void Sensor(int sensor, bool has, double value, std::int64_t timeNs, std::vector<AlarmEvent>& out);

    AlarmSettings settings_;
    SensorState sensors_[8];
    bool linkUp_ = false;
    bool quiet_ = false;
    int quietLimit_ = 0;           // the seconds the running quiet alarm started on
    std::int64_t quietFromNs_ = 0;  // CLOCK_MONOTONIC: link up or the last reading
    // A reading came since the last OnTime, received at this wall-clock time.
    bool readingSince_ = false;
    std::int64_t lastReadingNs_ = 0;
};

// What happened, for the log and the command's lines: "alarm t3: za wysoka
// temperatura", "koniec alarmu łącza: brak odczytów".
std::string AlarmEventHeadline(const AlarmEvent& event);
// One line for a log: the headline with the value and the limit ("alarm t3:
// za wysoka temperatura, 31.2 °C, górna granica 30.0 °C").
std::string AlarmEventText(const AlarmEvent& event);
