// The alarm dialog's writing of the configuration file: only the alarm keys
// change, everything else stays as the user wrote it, and the result reads
// back as the settings written.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/config_edit.h"

namespace {

// EXPECT rather than ASSERT, because a fatal check cannot be used in a function that returns a
// value. After a parse error the test goes on with whatever config holds by then.
CelsivaConfig Parsed(const std::string& text) {
    CelsivaConfig config;
    std::string error;
    EXPECT_TRUE(ParseConfigText(text, "celsiva.conf", config, error)) << error << "\n" << text;
    return config;
}

struct EditCase {
    // Becomes part of the gtest name, so it must be unique and made of letters and digits.
    const char* name;
    const char* before;
    // Edits the settings parsed from before, so a case states just the difference and the rest
    // must survive by itself.
    std::function<void(AlarmConfigPart&)> change;  // applied to what before says
    const char* after;
};

// Holds what a careless rewrite would lose: spaces after COM3, both comment signs, blank lines,
// the spelling -12.0, and a password with # and ; inside.
const char kFull[] =
    "# Celsiva\n"
    "[link]\n"
    "port = COM3   \n"
    "\n"
    "; alarms of the freezer\n"
    "[alarm.t1]\n"
    "low = -25\n"
    "high = -12.0\n"
    "# keep it tight\n"
    "hysteresis = 0.5\n"
    "\n"
    "[mqtt]\n"
    "host = 127.0.0.1\n"
    "password = a#b;c\n";

// Sensors are counted from 0 in the settings and from 1 in the file, so sensors[0] is [alarm.t1]
// and sensors[7] is [alarm.t8]. Unchanged values keep their spelling; changed ones are written in
// the shortest form.
const EditCase kCases[] = {
    {"NothingChangedLeavesTheTextAsItIs", kFull, [](AlarmConfigPart&) {}, kFull},
    {"AChangedLimitIsRewrittenInPlace", kFull, [](AlarmConfigPart& p) { p.sensors[0].high = -15.5; },
     "# Celsiva\n[link]\nport = COM3   \n\n; alarms of the freezer\n[alarm.t1]\nlow = -25\nhigh = -15.5\n"
     "# keep it tight\nhysteresis = 0.5\n\n[mqtt]\nhost = 127.0.0.1\npassword = a#b;c\n"},
    {"ARemovedLimitGoesAndANewKeyEndsItsSection", kFull,
     [](AlarmConfigPart& p) {
         // An empty optional means that the key is absent, so the whole line goes instead of being
         // left without a value.
         p.sensors[0].low.reset();
         // The new key goes after the last key of its section and before the blank line, so the
         // gap ahead of [mqtt] stays where it was.
         p.sensors[0].missingReadings = 3;
     },
     "# Celsiva\n[link]\nport = COM3   \n\n; alarms of the freezer\n[alarm.t1]\nhigh = -12.0\n"
     "# keep it tight\nhysteresis = 0.5\nmissing_readings = 3\n\n[mqtt]\nhost = 127.0.0.1\npassword = a#b;c\n"},
    {"ANewSectionGoesAtTheEnd", kFull,
     [](AlarmConfigPart& p) {
         // New sections appear in a fixed order, [alarms] ahead of the sensors, although this code
         // sets the sensor first. Each is set off by a blank line.
         p.sensors[7].high = 80;
         p.sensors[7].hysteresis = 1.25;
         p.alarms.quietSeconds = 60;
     },
     "# Celsiva\n[link]\nport = COM3   \n\n; alarms of the freezer\n[alarm.t1]\nlow = -25\nhigh = -12.0\n"
     "# keep it tight\nhysteresis = 0.5\n\n[mqtt]\nhost = 127.0.0.1\npassword = a#b;c\n"
     "\n[alarms]\nquiet_seconds = 60\n\n[alarm.t8]\nhigh = 80\nhysteresis = 1.25\n"},
    {"ASectionWithOnlyACommentKeepsItsHeader", kFull,
     [](AlarmConfigPart& p) { p.sensors[0] = SensorAlarmConfig{}; },
     "# Celsiva\n[link]\nport = COM3   \n\n; alarms of the freezer\n[alarm.t1]\n# keep it tight\n"
     "hysteresis = 0.5\n\n[mqtt]\nhost = 127.0.0.1\npassword = a#b;c\n"},
    {"AnEmptiedSectionGoes", "[alarm.t2]\nlow = 1\n\n[link]\nport = COM1\n",
     [](AlarmConfigPart& p) { p.sensors[1].low.reset(); }, "[link]\nport = COM1\n"},
    {"ANewFile", "", [](AlarmConfigPart& p) { p.sensors[2].low = 0.1; }, "[alarm.t3]\nlow = 0.1\n"},
    {"CrLfLinesStayCrLf", "[alarms]\r\nquiet_seconds = 30\r\n",
     [](AlarmConfigPart& p) {
         // Covers a changed value, a key added to an existing section and a whole new section, as
         // all three must take over the file's CR LF line ends.
         p.alarms.quietSeconds = 45;
         p.alarms.command = "/usr/local/bin/alarm";
         p.sensors[0].high = 30;
     },
     "[alarms]\r\nquiet_seconds = 45\r\ncommand = /usr/local/bin/alarm\r\n\r\n[alarm.t1]\r\nhigh = 30\r\n"},
    {"NoNewlineAtTheEnd", "[alarm.t1]\nlow=5", [](AlarmConfigPart& p) { p.sensors[0].high = 9; },
     "[alarm.t1]\nlow=5\nhigh = 9\n"},
    {"AValueWithoutSpacesKeepsItsStyle", "[alarm.t1]\nlow=5\n", [](AlarmConfigPart& p) { p.sensors[0].low = 6; },
     "[alarm.t1]\nlow=6\n"},
    {"ACommandWithOuterSpacesOrQuotesIsQuoted", "",
     [](AlarmConfigPart& p) { p.alarms.command = "\"/bin/x\""; }, "[alarms]\ncommand = \"\"/bin/x\"\"\n"},
    {"AnEmptyCommandGoes", "[alarms]\ncommand = /bin/true\nquiet_seconds = 10\n",
     [](AlarmConfigPart& p) { p.alarms.command.clear(); }, "[alarms]\nquiet_seconds = 10\n"},
    {"AnUnchangedQuietTimeStaysAsWritten", "[alarms]\nquiet_seconds = 300\n",
     [](AlarmConfigPart& p) { p.sensors[0].low = 1; }, "[alarms]\nquiet_seconds = 300\n\n[alarm.t1]\nlow = 1\n"},
    {"ARepeatedSectionGetsNewKeysInItsLastPart", "[alarm.t4]\nlow = 1\n[link]\nport = COM1\n[alarm.t4]\nhigh = 9\n",
     [](AlarmConfigPart& p) { p.sensors[3].missingReadings = 2; },
     "[alarm.t4]\nlow = 1\n[link]\nport = COM1\n[alarm.t4]\nhigh = 9\nmissing_readings = 2\n"},
    {"AByteOrderMarkStays", "\xEF\xBB\xBF[alarm.t1]\nlow = 1\n", [](AlarmConfigPart& p) { p.sensors[0].low = 2; },
     "\xEF\xBB\xBF[alarm.t1]\nlow = 2\n"},
};

class ConfigEditTest : public ::testing::TestWithParam<EditCase> {};

// Goes the full way round: parse the old text, change the alarm part, write it into the old text,
// then parse the result. The comparison of texts proves that nothing else moved, and the second
// parse proves that the written form means the same settings.
TEST_P(ConfigEditTest, OnlyTheAlarmKeysChangeAndTheResultReadsBack) {
    const EditCase& c = GetParam();
    const CelsivaConfig before = Parsed(c.before);
    // A copy of the alarm settings; before keeps its values for the comparisons below.
    AlarmConfigPart part = AlarmPartOf(before);
    c.change(part);
    const std::string text = WithAlarmPart(c.before, part);
    EXPECT_EQ(text, c.after);
    const CelsivaConfig after = Parsed(text);
    // Compared with the edited part and not with before, so a value that the writer drops or
    // rounds is noticed here.
    EXPECT_TRUE(SameAlarmPart(AlarmPartOf(after), part));
    EXPECT_EQ(after.link.port, before.link.port);
    EXPECT_EQ(after.mqtt.host, before.mqtt.host);
    // A # or ; in the password must not be taken for the start of a comment: a#b;c has to come
    // back whole.
    EXPECT_EQ(after.mqtt.password, before.mqtt.password);
    // Writing the same settings again changes nothing.
    EXPECT_EQ(WithAlarmPart(text, part), text);
}

// Names the tests after their cases; by default gtest would number them, and a failure would not
// say which edit broke.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigEditTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EditCase>& tested) { return std::string(tested.param.name); });

// A file made from another (the system's, 0640 with the broker's password)
// keeps at least its restrictions; with a password it is the owner's alone.
TEST(NewConfigFileMode, KeepsTheSourcesRestrictionsAndHidesAPassword) {
    struct Case {
        const char* text;
        // Permission bits of the file copied from, or -1 when there is none.
        int sourceMode;
        // The most the new file may allow. 0777 means no limit from here, as with an empty text
        // and no source.
        unsigned want;
    } cases[] = {
        {"[mqtt]\nhost = b\npassword = sekret\n", 0640, 0600},
        {"[mqtt]\nhost = b\npassword = sekret\n", 0644, 0600},
        {"[mqtt]\nhost = b\npassword = sekret\n", -1, 0600},
        {"[mqtt]\nhost = b\npassword = sekret\n", 0400, 0400},
        {"[mqtt]\nhost = b\n", 0640, 0640},
        {"[mqtt]\nhost = b\n", 0604, 0604},
        {"[link]\nport = COM3\n", 0644, 0644},
        {"", -1, 0777},
    };
    // The limits combine bit by bit: with a password, 0640 and 0600 leave 0600, while 0400 stays
    // 0400 and does not gain the write bit. Without a password the source's mode passes through,
    // even an unusual one such as 0604.
    for (const Case& c : cases)
        EXPECT_EQ(NewConfigFileModeAtMost(Parsed(c.text), c.sourceMode), c.want) << c.text << " " << c.sourceMode;
}

// 0.1 must not come out as a long row of digits, although its binary value is not exact, and 20
// needs no decimal point. Negative zero is written as plain 0.
TEST(ConfigDecimal, ShortestTextThatReadsBack) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{20, "20"}, {-12.5, "-12.5"}, {0.1, "0.1"}, {-0.0, "0"}, {9999.95, "9999.95"}, {0.05, "0.05"}};
    for (const auto& c : cases) EXPECT_EQ(ConfigDecimal(c.value), c.text);
}

}  // namespace
