/*
 * Turns readings and passing time into alarm events, appended to the caller's vector: one when an
 * alarm starts, one when it ends. OnReading() drives the low, high and missing alarms of each
 * sensor through Sensor(), while OnTime() and the link calls drive the quiet alarm, which a
 * reading also ends. The state kept between calls makes an alarm that goes on be told once.
 * Configure() reports nothing itself: new limits take effect with the next reading, a new quiet
 * time with the next OnTime(). No clock is read here; times come in as arguments.
 */
#include "core/alarms.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/sensor_value.h"
#include "core/value_text.h"

namespace {

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
// Limits and temperatures are short decimals; "back inside by the
// hysteresis" must hold for 29.7 against 30.0 - 0.3 although the two
// doubles differ in their last bit.
constexpr double kSlack = 1e-9;

AlarmEvent Event(bool active, AlarmKind kind, int sensor, double value, double limit, std::int64_t timeNs) {
    AlarmEvent e;
    e.active = active;
    e.kind = kind;
    e.sensor = sensor;
    e.value = value;
    e.limit = limit;
    e.timeNs = timeNs;
    return e;
}

bool SameLimit(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// "31.2", "30.0": temperatures with at least one decimal, as the device writes them.
std::string Celsius(double v) {
    std::string s;
    AppendNumber(s, v);
    // Whole numbers get the decimal, 30 becoming 30.0; an exponent (e) and nan or inf (n) are left
    // as they are.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s + " °C";
}

}  // namespace

const char* AlarmKindName(AlarmKind kind) {
    switch (kind) {
        case AlarmKind::kLow: return "low";
        case AlarmKind::kHigh: return "high";
        case AlarmKind::kMissing: return "missing";
        case AlarmKind::kQuiet: return "quiet";
    }
    return "?";
}

bool AlarmSettings::Any() const {
    if (quietSeconds > 0) return true;
    for (const SensorAlarmConfig& s : sensors)
        if (s.low || s.high || s.missingReadings > 0) return true;
    return false;
}

AlarmSettings AlarmSettingsFrom(const CelsivaConfig& config) {
    AlarmSettings s;
    for (int k = 0; k < kSensorCount; ++k) s.sensors[k] = config.sensorAlarms[k];
    s.quietSeconds = config.alarms.quietSeconds;
    return s;
}

void AlarmEvaluator::Configure(const AlarmSettings& settings) {
    for (int k = 0; k < kSensorCount; ++k) {
        SensorState& st = sensors_[k];
        const SensorAlarmConfig& was = settings_.sensors[k];
        const SensorAlarmConfig& now = settings.sensors[k];
        // Only marks the change: at the next temperature Sensor() judges the active alarm by the
        // new limit itself, without hysteresis. settings_ must still hold the old limits here, so
        // it is replaced after the loop.
        if (st.low && !SameLimit(was.low, now.low)) st.lowMoved = true;
        if (st.high && !SameLimit(was.high, now.high)) st.highMoved = true;
    }
    settings_ = settings;
}

void AlarmEvaluator::Sensor(int sensor, bool has, double v, std::int64_t timeNs, std::vector<AlarmEvent>& out) {
    SensorState& st = sensors_[sensor - 1];
    const SensorAlarmConfig& c = settings_.sensors[sensor - 1];

    // Ends first, then starts: a jump from below low to above high tells
    // the low alarm's end before the high alarm's start.
    const bool missing = !has && c.missingReadings > 0 && st.withoutTemperature >= c.missingReadings;
    // Ends when a temperature comes, but also when the setting was switched off or raised above
    // the count so far.
    if (st.missing && !missing) {
        st.missing = false;
        out.push_back(Event(false, AlarmKind::kMissing, sensor, kNoValue, c.missingReadings, timeNs));
    }

    bool startLow = false, startHigh = false;
    // Low 5.0 with hysteresis 0.5: 4.9 starts the alarm, 5.3 leaves it on, 5.5 ends it. Had the
    // limit moved to 4.0 meanwhile, 4.2 would end it at once. Without a temperature the alarm
    // stays on, unless its limit was removed.
    if (st.low) {
        bool end = false;
        if (!c.low) end = true;  // the limit went away
        else if (has && st.lowMoved) end = !(v < *c.low);
        else if (has) end = v >= st.lowLimit + c.hysteresis - kSlack;
        // Kept over readings without a temperature, so that the first real value is still judged
        // by the moved limit.
        if (has || end) st.lowMoved = false;
        if (end) {
            st.low = false;
            out.push_back(Event(false, AlarmKind::kLow, sensor, has ? v : kNoValue, st.lowLimit, timeNs));
        } else if (has && c.low) {
            st.lowLimit = *c.low;  // the same, or a moved limit the value is still below
        }
    } else if (has && c.low && v < *c.low) {
        startLow = true;
    }
    if (st.high) {
        bool end = false;
        if (!c.high) end = true;
        else if (has && st.highMoved) end = !(v > *c.high);
        else if (has) end = v <= st.highLimit - c.hysteresis + kSlack;
        if (has || end) st.highMoved = false;
        if (end) {
            st.high = false;
            out.push_back(Event(false, AlarmKind::kHigh, sensor, has ? v : kNoValue, st.highLimit, timeNs));
        } else if (has && c.high) {
            st.highLimit = *c.high;
        }
    } else if (has && c.high && v > *c.high) {
        startHigh = true;
    }

    if (startLow) {
        st.low = true;
        st.lowLimit = *c.low;
        out.push_back(Event(true, AlarmKind::kLow, sensor, v, *c.low, timeNs));
    }
    if (startHigh) {
        st.high = true;
        st.highLimit = *c.high;
        out.push_back(Event(true, AlarmKind::kHigh, sensor, v, *c.high, timeNs));
    }
    // Missing implies no temperature, so it can't start in the same call as low or high, though
    // one of those may still be on from before.
    if (missing && !st.missing) {
        st.missing = true;
        out.push_back(Event(true, AlarmKind::kMissing, sensor, kNoValue, c.missingReadings, timeNs));
    }
}

void AlarmEvaluator::OnReading(const Reading& reading, std::vector<AlarmEvent>& out) {
    // Only noted here: placing receivedNs on the monotonic clock needs both clocks at one moment,
    // which OnTime() is given.
    readingSince_ = true;
    lastReadingNs_ = reading.receivedNs;
    if (quiet_) {
        quiet_ = false;
        out.push_back(Event(false, AlarmKind::kQuiet, 0, kNoValue, quietLimit_, reading.receivedNs));
    }
    for (int k = 1; k <= kSensorCount; ++k) {
        SensorState& st = sensors_[k - 1];
        const SensorAlarmConfig& c = settings_.sensors[k - 1];
        // A sensor without limits is still looked at while one of its alarms is on, so that
        // Sensor() can report the end after the settings were removed.
        if (!c.low && !c.high && c.missingReadings <= 0 && !st.low && !st.high && !st.missing) continue;
        const bool has = reading.temperatures.Has(k);
        const double v = has ? reading.temperatures.celsius[static_cast<std::size_t>(k - 1)] : 0.0;
        // Capped one below the maximum, so the + 1 can't overflow however long the temperature
        // stays away.
        st.withoutTemperature = has ? 0 : std::min(st.withoutTemperature + 1, std::numeric_limits<int>::max() - 1);
        Sensor(k, has, v, reading.receivedNs, out);
    }
}

void AlarmEvaluator::OnTime(std::int64_t realNs, std::int64_t monotonicNs, std::vector<AlarmEvent>& out) {
    if (readingSince_) {
        // The reading's wall-clock receipt on the monotonic clock, through
        // the offset between the two clocks now.
        const std::int64_t ago = std::clamp<std::int64_t>(realNs - lastReadingNs_, 0, monotonicNs - quietFromNs_);
        // Link up at 100 s, now 110 s, reading 3 s old: silence counts from 107 s. The clamp
        // absorbs wall-clock jumps: set back, it counts from 110 s; set an hour forward, from 100
        // s. monotonicNs must not be below quietFromNs_, or the clamp's bounds cross.
        quietFromNs_ = monotonicNs - ago;
        readingSince_ = false;
    }
    const int seconds = settings_.quietSeconds;
    // Switching the alarm off ends it; a changed but still positive time leaves it on, with
    // quietLimit_ keeping the seconds it started under.
    if (quiet_ && (seconds <= 0 || !linkUp_)) {
        quiet_ = false;
        out.push_back(Event(false, AlarmKind::kQuiet, 0, kNoValue, quietLimit_, realNs));
    }
    // Widened before multiplying: 3 s in nanoseconds is already more than a 32-bit int holds.
    if (!quiet_ && linkUp_ && seconds > 0 && monotonicNs - quietFromNs_ >= std::int64_t(seconds) * 1000000000) {
        quiet_ = true;
        quietLimit_ = seconds;
        out.push_back(Event(true, AlarmKind::kQuiet, 0, kNoValue, seconds, realNs));
    }
}

void AlarmEvaluator::OnLinkUp(std::int64_t monotonicNs) {
    linkUp_ = true;
    // Silence counts from the connection, so a link that brings no reading at all raises the alarm
    // too; a reading noted before it is disregarded.
    quietFromNs_ = monotonicNs;
    readingSince_ = false;
}

void AlarmEvaluator::OnLinkEnded(std::int64_t realNs, std::vector<AlarmEvent>& out) {
    linkUp_ = false;
    if (quiet_) {
        quiet_ = false;
        out.push_back(Event(false, AlarmKind::kQuiet, 0, kNoValue, quietLimit_, realNs));
    }
}

void AlarmEvaluator::EndAll(std::int64_t realNs, std::vector<AlarmEvent>& out) {
    if (quiet_) {
        quiet_ = false;
        out.push_back(Event(false, AlarmKind::kQuiet, 0, kNoValue, quietLimit_, realNs));
    }
    for (int k = 1; k <= kSensorCount; ++k) {
        SensorState& st = sensors_[k - 1];
        if (st.low) out.push_back(Event(false, AlarmKind::kLow, k, kNoValue, st.lowLimit, realNs));
        if (st.high) out.push_back(Event(false, AlarmKind::kHigh, k, kNoValue, st.highLimit, realNs));
        if (st.missing)
            out.push_back(Event(false, AlarmKind::kMissing, k, kNoValue, settings_.sensors[k - 1].missingReadings, realNs));
        // Clears the counts and the moved marks too, so no end is told twice. settings_ and
        // linkUp_ stay, and later calls can start alarms again.
        st = SensorState{};
    }
}

bool AlarmEvaluator::Active(int sensor, AlarmKind kind) const {
    if (kind == AlarmKind::kQuiet) return sensor == 0 && quiet_;
    if (sensor < 1 || sensor > kSensorCount) return false;
    const SensorState& st = sensors_[sensor - 1];
    return kind == AlarmKind::kLow ? st.low : kind == AlarmKind::kHigh ? st.high : st.missing;
}

bool AlarmEvaluator::AnyActive() const {
    if (quiet_) return true;
    for (const SensorState& st : sensors_)
        if (st.low || st.high || st.missing) return true;
    return false;
}

std::string AlarmEventHeadline(const AlarmEvent& e) {
    std::string text = e.active ? "alarm " : "koniec alarmu ";
    text += e.sensor == 0 ? std::string("łącza") : "t" + std::to_string(e.sensor);
    switch (e.kind) {
        case AlarmKind::kLow: return text + ": za niska temperatura";
        case AlarmKind::kHigh: return text + ": za wysoka temperatura";
        case AlarmKind::kMissing: return text + ": brak temperatury";
        case AlarmKind::kQuiet: return text + ": brak odczytów";
    }
    return text;
}

std::string AlarmEventText(const AlarmEvent& e) {
    std::string text = AlarmEventHeadline(e);
    switch (e.kind) {
        case AlarmKind::kLow:
        case AlarmKind::kHigh:
            // NaN when the alarm ended without a temperature, as from EndAll(); the text then
            // gives the limit alone.
            if (!std::isnan(e.value)) text += ", " + Celsius(e.value);
            text += (e.kind == AlarmKind::kLow ? ", dolna granica " : ", górna granica ") + Celsius(e.limit);
            break;
        case AlarmKind::kMissing:
            // Only a start tells the count. The limit is a double, cast so that 3 isn't written as
            // 3.000000.
            if (e.active)
                text += e.limit == 1 ? std::string(" w ostatnim odczycie")
                                     : " w " + std::to_string(static_cast<long long>(e.limit)) + " kolejnych odczytach";
            break;
        case AlarmKind::kQuiet:
            if (e.active) text += " od " + std::to_string(static_cast<long long>(e.limit)) + " s";
            break;
    }
    return text;
}
