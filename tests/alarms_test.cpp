// The alarm evaluation as a function of readings and time: tables of sensor
// cells in, events out.
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/alarms.h"
#include "core/sensor_value.h"

namespace {

// Readings and events carry their times in nanoseconds; this converts the whole seconds and tenths
// used in the tables.
constexpr std::int64_t kSecond = 1000000000;

// A reading whose cell of sensor is the given text; the other sensors read 20 °C.
Reading ReadingWith(int sensor, const std::string& cell, std::int64_t receivedNs = 0) {
    Reading r;
    r.cells[0] = "N:1";
    r.cells[1] = "Time:12:00:00";
    // Cells 0 and 1 hold the number and the time, so sensor k sits at k + 1: t3 is cells[4].
    for (int k = 1; k <= 8; ++k) r.cells[k + 1] = "T" + std::to_string(k) + "=+20.0C";
    // Comes after the loop so that it replaces the 20 °C filler. The text goes in unchecked, which
    // lets a test pass an empty cell, a cut one such as "T1=", or one with another sensor's tag.
    r.cells[sensor + 1] = cell;
    r.receivedNs = receivedNs;
    DecodeTemperatures(r);  // as the engine does
    return r;
}

// "2+high" for an alarm that started on the third reading, "4-high" for one
// that ended on the fifth; sensors other than t1 and the link are named.
std::string Describe(std::size_t reading, const AlarmEvent& e) {
    std::string s = std::to_string(reading) + (e.active ? "+" : "-") + AlarmKindName(e.kind);
    // Sensor 0 stands for the link itself, so a t6 alarm on the first reading reads "0+high/t6".
    if (e.sensor != 1) s += e.sensor == 0 ? "/link" : "/t" + std::to_string(e.sensor);
    return s;
}

// Feeds one reading per cell to the evaluator and joins the described events with single spaces.
// Events of the same reading share its index, as in "1-low 1+high". A second batch passes the
// number of readings already fed as first, so that the indexes run on.
std::string Feed(AlarmEvaluator& evaluator, int sensor, const std::vector<std::string>& cells, std::size_t first = 0) {
    std::string got;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // A new vector for each reading: OnReading adds to what is there, so a shared one would
        // list earlier events again under later indexes.
        std::vector<AlarmEvent> out;
        evaluator.OnReading(ReadingWith(sensor, cells[i]), out);
        for (const AlarmEvent& e : out) got += (got.empty() ? "" : " ") + Describe(first + i, e);
    }
    return got;
}

// An empty limit leaves that side unwatched, and missing = 0 leaves missing temperatures
// unwatched, so a case names just the alarms it is about.
SensorAlarmConfig Limits(std::optional<double> low, std::optional<double> high, double hysteresis = 0.5,
                         int missing = 0) {
    SensorAlarmConfig c;
    c.low = low;
    c.high = high;
    c.hysteresis = hysteresis;
    c.missingReadings = missing;
    return c;
}

struct SequenceCase {
    const char* name;
    // Counted from 1, as in the events; the settings array is indexed from 0.
    int sensor;
    SensorAlarmConfig config;
    std::vector<std::string> cells;
    // The whole expected output in Describe's notation. An empty string means that no reading may
    // bring an event.
    const char* events;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages;
// otherwise it would dump the struct's bytes. It has to stay in the same namespace as the type.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class AlarmSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(AlarmSequence, Events) {
    const SequenceCase& c = GetParam();
    AlarmSettings settings;
    // The other seven sensors keep default settings. Should one of them raise an alarm, its name
    // would appear in the string and fail the comparison.
    settings.sensors[c.sensor - 1] = c.config;
    AlarmEvaluator evaluator(settings);
    EXPECT_EQ(Feed(evaluator, c.sensor, c.cells), c.events);
}

// An alarm starts strictly beyond its limit and ends once the value is back by the full
// hysteresis. In HighWithHysteresis (30.0, 0.5) the 30.0 starts nothing, 30.1 starts it at index
// 2, 29.8 keeps it, and 29.5 ends it at index 4. In MissingInARow the third miss, at index 3,
// starts the alarm and the temperature at 5 ends it; the two misses after that fall short of
// three, and the last temperature breaks the run.
const SequenceCase kSequences[] = {
    {"HighWithHysteresis", 1, Limits(std::nullopt, 30.0),
     {"T1=+29.9C", "T1=+30.0C", "T1=+30.1C", "T1=+29.8C", "T1=+29.5C", "T1=+31.0C"}, "2+high 4-high 5+high"},
    {"LowWithHysteresis", 1, Limits(2.5, std::nullopt),
     {"T1=+3.0C", "T1=+2.5C", "T1=+2.4C", "T1=+2.9C", "T1=+3.0C"}, "2+low 4-low"},
    {"ExactlyOnTheLimitNeverStarts", 1, Limits(-18.0, 8.0),
     {"T1=-18.0C", "T1=+8.0C", "T1=-18.0C", "T1=+8.0C"}, ""},
    {"HoveringAtTheLimitDoesNotFlap", 1, Limits(std::nullopt, 30.0),
     {"T1=+30.1C", "T1=+29.9C", "T1=+30.2C", "T1=+29.6C", "T1=+30.1C", "T1=+29.5C"}, "0+high 5-high"},
    {"NoHysteresis", 1, Limits(std::nullopt, 30.0, 0.0), {"T1=+30.1C", "T1=+30.0C", "T1=+30.1C"}, "0+high 1-high 2+high"},
    // 0.3 - 0.1 is a hair below 0.2 in binary.
    {"HysteresisNotExactInBinary", 1, Limits(std::nullopt, 0.3, 0.1),
     {"T1=+0.5C", "T1=+0.25C", "T1=+0.2C"}, "0+high 2-high"},
    {"HighUnset", 1, Limits(0.0, std::nullopt), {"T1=+99.0C", "T1=-0.5C", "T1=+1000C"}, "1+low 2-low"},
    {"LowUnset", 1, Limits(std::nullopt, 10.0), {"T1=-99.0C", "T1=+10.5C", "T1=-273C"}, "1+high 2-high"},
    {"NothingSet", 1, Limits(std::nullopt, std::nullopt), {"T1=-99.0C", "", "T1=+99.0C"}, ""},
    {"FromBelowLowToAboveHigh", 1, Limits(0.0, 10.0), {"T1=-1.0C", "T1=+11.0C", "T1=+5.0C"},
     "0+low 1-low 1+high 2-high"},
    {"OtherSensor", 6, Limits(std::nullopt, 25.0), {"T6=+25.5C", "T6=+24.5C"}, "0+high/t6 1-high/t6"},
    {"SensorValueRule", 2, Limits(std::nullopt, 25.0),
     // A sign with junk before the digits, a leading blank, another tag first.
     {"T2=- 30.0C", "T2=+ 26.0C", "T2= 24.0C", "xT1=+99 T2=+26.0"}, "1+high/t2 2-high/t2 3+high/t2"},
    {"MissingInARow", 1, Limits(std::nullopt, std::nullopt, 0.5, 3),
     {"T1=+20.0C", "", "T1=---", "T1=", "", "T1=+20.0C", "", "", "T1=+20.0C"}, "3+missing 5-missing"},
    {"MissingOnce", 1, Limits(std::nullopt, std::nullopt, 0.5, 1), {"", "", "T1=+1.0C"}, "0+missing 2-missing"},
    {"MissingLeavesTheLimitAlarm", 1, Limits(std::nullopt, 30.0, 0.5, 2),
     {"T1=+31.0C", "", "", "T1=+30.8C", "T1=+29.0C"}, "0+high 2+missing 3-missing 4-high"},
    {"WrongTagIsNoTemperature", 1, Limits(std::nullopt, std::nullopt, 0.5, 2), {"T3=+20.0C", "T3=+20.0C"},
     "1+missing"},
};

// Each row becomes a test of its own, named after the row, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AlarmSequence, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<SequenceCase>& tested) { return tested.param.name; });

// Settings changed between readings: the state carries over, and an alarm
// whose limit moved or went away ends on the first reading that would not
// start it now.
struct ReconfigureCase {
    const char* name;
    SensorAlarmConfig before;
    std::vector<std::string> cellsBefore;
    // Replaces the sensor's whole configuration, hysteresis and missing count included.
    SensorAlarmConfig after;
    std::vector<std::string> cellsAfter;
    // Indexes count through both batches: with one cell before the change, the first reading after
    // it is 1.
    const char* events;
};

void PrintTo(const ReconfigureCase& c, std::ostream* os) { *os << c.name; }

class AlarmReconfigure : public ::testing::TestWithParam<ReconfigureCase> {};

TEST_P(AlarmReconfigure, Events) {
    const ReconfigureCase& c = GetParam();
    AlarmSettings settings;
    settings.sensors[0] = c.before;
    AlarmEvaluator evaluator(settings);
    std::string got = Feed(evaluator, 1, c.cellsBefore);
    settings.sensors[0] = c.after;
    // Configure has no event list to fill, so an alarm that the new settings no longer support can
    // be reported ended by a later reading at the earliest.
    evaluator.Configure(settings);
    const std::string later = Feed(evaluator, 1, c.cellsAfter, c.cellsBefore.size());
    // The space goes in just when both parts have events; LimitAddedStartsAtOnce has none before
    // the change and must give "1+high" without a leading blank.
    got += (got.empty() || later.empty() ? "" : " ") + later;
    EXPECT_EQ(got, c.events);
}

// In LimitMovedButStillCrossed the limit goes to 30.8: 31.0 is still above it, 30.5 is within the
// hysteresis, and 30.3 = 30.8 - 0.5 ends the alarm at index 3. A removed limit ends its alarm even
// on an empty cell, while a moved one needs a temperature to compare, so
// LimitMovedWaitsForATemperature ends at 2 and not at 1.
const ReconfigureCase kReconfigures[] = {
    {"SameSettingsKeepTheAlarm", Limits(std::nullopt, 30.0), {"T1=+31.0C"}, Limits(std::nullopt, 30.0),
     {"T1=+29.8C", "T1=+29.5C"}, "0+high 2-high"},
    {"LimitRaisedAboveTheValue", Limits(std::nullopt, 30.0), {"T1=+31.0C"}, Limits(std::nullopt, 35.0),
     {"T1=+31.0C"}, "0+high 1-high"},
    {"LimitMovedButStillCrossed", Limits(std::nullopt, 30.0), {"T1=+31.0C"}, Limits(std::nullopt, 30.8),
     {"T1=+31.0C", "T1=+30.5C", "T1=+30.3C"}, "0+high 3-high"},
    {"LimitRemovedEndsOnTheNextReading", Limits(std::nullopt, 30.0), {"T1=+31.0C"}, Limits(std::nullopt, std::nullopt),
     {""}, "0+high 1-high"},
    {"LimitMovedWaitsForATemperature", Limits(0.0, std::nullopt), {"T1=-5.0C"}, Limits(-10.0, std::nullopt),
     {"", "T1=-5.0C"}, "0+low 2-low"},
    {"MissingSwitchedOff", Limits(std::nullopt, std::nullopt, 0.5, 1), {""}, Limits(std::nullopt, std::nullopt),
     {""}, "0+missing 1-missing"},
    {"LimitAddedStartsAtOnce", Limits(std::nullopt, std::nullopt), {"T1=+31.0C"}, Limits(std::nullopt, 30.0),
     {"T1=+31.0C"}, "1+high"},
};

INSTANTIATE_TEST_SUITE_P(Table, AlarmReconfigure, ::testing::ValuesIn(kReconfigures),
                         [](const ::testing::TestParamInfo<ReconfigureCase>& tested) { return tested.param.name; });

// What an event carries: time, sensor, kind, value, limit.
TEST(AlarmEvents, CarryValueLimitAndTime) {
    AlarmSettings settings;
    // Index 2 is sensor 3. Two missing readings in a row are needed, so a single gap stays silent.
    settings.sensors[2] = Limits(std::nullopt, 30.0, 0.5, 2);
    AlarmEvaluator evaluator(settings);
    std::vector<AlarmEvent> out;
    evaluator.OnReading(ReadingWith(3, "T3=+31.2C", 111), out);
    evaluator.OnReading(ReadingWith(3, "T3=+29.4C", 222), out);
    evaluator.OnReading(ReadingWith(3, "", 333), out);
    evaluator.OnReading(ReadingWith(3, "", 444), out);
    // Four readings give three events: the one at 333 is just the first miss, and the alarm comes
    // with the second at 444.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].active);
    EXPECT_EQ(out[0].kind, AlarmKind::kHigh);
    EXPECT_EQ(out[0].sensor, 3);
    EXPECT_DOUBLE_EQ(out[0].value, 31.2);
    EXPECT_DOUBLE_EQ(out[0].limit, 30.0);
    EXPECT_EQ(out[0].timeNs, 111);
    EXPECT_FALSE(out[1].active);
    EXPECT_DOUBLE_EQ(out[1].value, 29.4);
    // The end event repeats the limit itself, not the 29.5 at which the hysteresis let the alarm
    // end.
    EXPECT_DOUBLE_EQ(out[1].limit, 30.0);
    EXPECT_EQ(out[1].timeNs, 222);
    EXPECT_EQ(out[2].kind, AlarmKind::kMissing);
    EXPECT_TRUE(std::isnan(out[2].value));
    // For a missing-temperature alarm the limit field holds the number of readings, not degrees.
    EXPECT_DOUBLE_EQ(out[2].limit, 2);
    EXPECT_EQ(out[2].timeNs, 444);
    EXPECT_TRUE(evaluator.Active(3, AlarmKind::kMissing));
    EXPECT_FALSE(evaluator.Active(3, AlarmKind::kHigh));
    EXPECT_TRUE(evaluator.AnyActive());

    // Emptied first, so that the size below counts EndAll's events alone. The high alarm had
    // already ended at 222, which leaves one to end.
    out.clear();
    evaluator.EndAll(555, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].active);
    EXPECT_EQ(out[0].kind, AlarmKind::kMissing);
    EXPECT_FALSE(evaluator.AnyActive());
}

// The quiet link: a step of the clocks (wall clock, monotonic) and what it brings.
struct QuietStep {
    enum What { kLinkUp, kReading, kTime, kLinkEnded } what;
    // Tenths let a step fall just short of a whole second without fractions: 99 is 9.9 s, 100 is
    // 10 s.
    std::int64_t monotonicS10;  // tenths of a second
    const char* events;         // "+" started, "-" ended, "" nothing
};

struct QuietCase {
    const char* name;
    // 0 switches the quiet alarm off.
    int quietSeconds;
    std::vector<QuietStep> steps;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class AlarmQuiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(AlarmQuiet, Events) {
    const QuietCase& c = GetParam();
    AlarmSettings settings;
    settings.quietSeconds = c.quietSeconds;
    AlarmEvaluator evaluator(settings);
    // The wall clock runs a fixed offset ahead of the monotonic one.
    const std::int64_t offset = 1700000000 * kSecond;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const QuietStep& s = c.steps[i];
        // Multiplied before dividing, so the tenths survive integer arithmetic: 99 gives
        // 9900000000 ns.
        const std::int64_t mono = s.monotonicS10 * kSecond / 10;
        std::vector<AlarmEvent> out;
        switch (s.what) {
            // Takes no event list: a link coming up starts the wait but reports nothing.
            case QuietStep::kLinkUp: evaluator.OnLinkUp(mono); break;
            case QuietStep::kReading: evaluator.OnReading(ReadingWith(1, "T1=+20.0C", offset + mono), out); break;
            // A reading carries wall time alone, whereas the tick brings both clocks for the same
            // moment.
            case QuietStep::kTime: evaluator.OnTime(offset + mono, mono, out); break;
            case QuietStep::kLinkEnded: evaluator.OnLinkEnded(offset + mono, out); break;
        }
        std::string got;
        for (const AlarmEvent& e : out) {
            EXPECT_EQ(e.kind, AlarmKind::kQuiet);
            EXPECT_EQ(e.sensor, 0);
            EXPECT_DOUBLE_EQ(e.limit, c.quietSeconds);
            // Events are stamped with the wall clock; the offset makes a monotonic time put there
            // by mistake fail.
            EXPECT_EQ(e.timeNs, offset + mono);
            got += e.active ? "+" : "-";
        }
        EXPECT_EQ(got, s.events) << "step " << i;
    }
}

using Q = QuietStep;
// Unlike a temperature limit, the quiet limit is reached at exactly its value: with 10 s, step 99
// is silent and 100 starts the alarm, and 150 does not repeat it. A reading at 80 moves the start
// to 180. In NoLinkNoAlarm the 100 s before the link came up do not count.
const QuietCase kQuiets[] = {
    {"StartsAfterTheSecondsFromLinkUp", 10,
     {{Q::kLinkUp, 0, ""}, {Q::kTime, 99, ""}, {Q::kTime, 100, "+"}, {Q::kTime, 150, ""}, {Q::kReading, 151, "-"}}},
    {"EachReadingRestartsTheClock", 10,
     {{Q::kLinkUp, 0, ""}, {Q::kReading, 80, ""}, {Q::kTime, 81, ""}, {Q::kTime, 179, ""}, {Q::kTime, 180, "+"}}},
    // A reading told, then the tick a little later: the clock runs from the
    // reading's receipt, not from the tick.
    {"ClockFromTheReadingsReceipt", 10,
     {{Q::kLinkUp, 0, ""}, {Q::kReading, 50, ""}, {Q::kTime, 55, ""}, {Q::kTime, 149, ""}, {Q::kTime, 150, "+"}}},
    {"NoLinkNoAlarm", 10, {{Q::kTime, 1000, ""}, {Q::kLinkUp, 1000, ""}, {Q::kTime, 1099, ""}}},
    {"LinkEndEndsIt", 10,
     {{Q::kLinkUp, 0, ""}, {Q::kTime, 100, "+"}, {Q::kLinkEnded, 120, "-"}, {Q::kTime, 500, ""}}},
    {"Off", 0, {{Q::kLinkUp, 0, ""}, {Q::kTime, 1000000, ""}}},
};

INSTANTIATE_TEST_SUITE_P(Table, AlarmQuiet, ::testing::ValuesIn(kQuiets),
                         [](const ::testing::TestParamInfo<QuietCase>& tested) { return tested.param.name; });

TEST(AlarmSettingsTest, AnyAndFromConfig) {
    CelsivaConfig config;
    EXPECT_FALSE(AlarmSettingsFrom(config).Any());
    config.sensorAlarms[7].hysteresis = 2;  // a hysteresis alone watches nothing
    EXPECT_FALSE(AlarmSettingsFrom(config).Any());
    config.sensorAlarms[7].missingReadings = 4;
    AlarmSettings s = AlarmSettingsFrom(config);
    EXPECT_TRUE(s.Any());
    EXPECT_EQ(s.sensors[7].missingReadings, 4);
    EXPECT_DOUBLE_EQ(s.sensors[7].hysteresis, 2);
    // Back to defaults, so that the quiet time alone has to make Any() true, without help from the
    // missing count set above.
    config = CelsivaConfig{};
    config.alarms.quietSeconds = 30;
    s = AlarmSettingsFrom(config);
    EXPECT_TRUE(s.Any());
    EXPECT_EQ(s.quietSeconds, 30);
    config = CelsivaConfig{};
    config.sensorAlarms[0].low = -5;
    EXPECT_TRUE(AlarmSettingsFrom(config).Any());
}

TEST(AlarmText, Lines) {
    // NaN marks an event without a temperature; the text then leaves the value out.
    const double none = std::nan("");
    struct {
        // Filled in the order active, kind, sensor, value, limit, time.
        AlarmEvent event;
        const char* text;
    } cases[] = {
        {{true, AlarmKind::kHigh, 3, 31.2, 30, 0}, "alarm t3: za wysoka temperatura, 31.2 °C, górna granica 30.0 °C"},
        {{false, AlarmKind::kHigh, 3, 29.45, 30, 0}, "koniec alarmu t3: za wysoka temperatura, 29.45 °C, górna granica 30.0 °C"},
        {{false, AlarmKind::kHigh, 3, none, 30, 0}, "koniec alarmu t3: za wysoka temperatura, górna granica 30.0 °C"},
        {{true, AlarmKind::kLow, 8, -20.5, -18, 0}, "alarm t8: za niska temperatura, -20.5 °C, dolna granica -18.0 °C"},
        {{true, AlarmKind::kMissing, 1, none, 3, 0}, "alarm t1: brak temperatury w 3 kolejnych odczytach"},
        {{true, AlarmKind::kMissing, 1, none, 1, 0}, "alarm t1: brak temperatury w ostatnim odczycie"},
        {{false, AlarmKind::kMissing, 1, none, 3, 0}, "koniec alarmu t1: brak temperatury"},
        {{true, AlarmKind::kQuiet, 0, none, 300, 0}, "alarm łącza: brak odczytów od 300 s"},
        {{false, AlarmKind::kQuiet, 0, none, 300, 0}, "koniec alarmu łącza: brak odczytów"},
    };
    // Limits show at least one decimal, so 30 becomes 30.0, while 29.45 keeps both of its own. A
    // missing count of 1 has its own wording, and the end texts for missing and quiet drop the
    // number.
    for (const auto& c : cases) EXPECT_EQ(AlarmEventText(c.event), c.text);
}

}  // namespace
