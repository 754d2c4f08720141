// The alarm dialog's logic: what its fields give, what they refuse and how,
// and the words of the notifications and the title.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/alarm_form.h"

namespace {

// Checks the alarm dialog's logic on plain values, with no window. One path runs from typed text
// through AlarmPartFromForm to settings and back through AlarmFormFrom; the other turns an alarm
// event into a notice's title and text, and a running alarm into the window's title. Sensor
// indexes start at 0 in the form and the settings but at 1 in errors, events and messages, so
// index 2 is T3. A form with an error must leave the settings passed in as they were.
TEST(AlarmForm, FieldsGiveTheSettings) {
    AlarmForm form;
    form.sensors[0] = {"-25", "-12,5", "", ""};
    // Blanks around a number are dropped and both "." and "," serve as the decimal mark: " 0.5 "
    // gives 0.5 and "1,25" gives 1.25.
    form.sensors[2] = {" 0.5 ", "", "1,25", "3"};
    // A typed "0" for the hysteresis is a value of its own and must not fall back to the default,
    // as an empty field does.
    form.sensors[7] = {"", "+80", "0", "0"};
    form.quietSeconds = "60";
    form.command = "  /usr/local/bin/alarm --loud ";
    AlarmConfigPart part;
    const std::vector<AlarmFormError> errors = AlarmPartFromForm(form, part);
    // The message is streamed only when the assertion fails, so errors[0] is not touched while the
    // vector is empty.
    ASSERT_TRUE(errors.empty()) << errors[0].message;
    EXPECT_EQ(part.sensors[0].low, -25.0);
    EXPECT_EQ(part.sensors[0].high, -12.5);
    EXPECT_EQ(part.sensors[0].hysteresis, 0.5);  // empty: the default
    EXPECT_EQ(part.sensors[0].missingReadings, 0);
    EXPECT_EQ(part.sensors[2].low, 0.5);
    // An empty limit field leaves the limit unset, which is not the same as a limit of zero.
    EXPECT_FALSE(part.sensors[2].high);
    EXPECT_EQ(part.sensors[2].hysteresis, 1.25);
    EXPECT_EQ(part.sensors[2].missingReadings, 3);
    EXPECT_EQ(part.sensors[7].high, 80.0);
    EXPECT_EQ(part.sensors[7].hysteresis, 0.0);
    EXPECT_FALSE(part.sensors[1].low || part.sensors[1].high);
    EXPECT_EQ(part.alarms.quietSeconds, 60);
    EXPECT_EQ(part.alarms.command, "/usr/local/bin/alarm --loud");
}

// Takes settings to text and back again, so a value that loses digits or changes its decimal mark
// on the way shows up in the last comparison.
TEST(AlarmForm, ShownSettingsGiveThemBack) {
    AlarmConfigPart part;
    part.sensors[0].low = -18.25;
    part.sensors[0].high = 4;
    part.sensors[4].hysteresis = 2;
    part.sensors[5].missingReadings = 10;
    part.alarms.quietSeconds = 120;
    part.alarms.command = "/bin/alarm";
    const AlarmForm form = AlarmFormFrom(part);
    EXPECT_EQ(form.sensors[0].low, "-18,25");
    EXPECT_EQ(form.sensors[0].high, "4");
    // The default hysteresis is written out rather than shown as an empty field; an unset limit
    // stays empty.
    EXPECT_EQ(form.sensors[0].hysteresis, "0,5");
    EXPECT_EQ(form.sensors[1].low, "");
    AlarmConfigPart back;
    ASSERT_TRUE(AlarmPartFromForm(form, back).empty());
    EXPECT_TRUE(SameAlarmPart(back, part));
}

// One refused input with its place and the exact message. The sensor counts from 1, so the test
// subtracts 1 to reach the form's array.
struct BadField {
    int sensor;  // 1..8, or 0 for the link's fields
    AlarmField field;
    const char* typed;
    const char* message;
};

// The rows include values just past a limit, such as "-1000,5" and "1000001", and "1e3", which a
// general number parser would take but the form must not.
const BadField kBadFields[] = {
    {3, AlarmField::kLow, "abc", "T3, dolna granica: „abc” nie jest liczbą (np. -12,5)."},
    {1, AlarmField::kHigh, "12,5,1", "T1, górna granica: „12,5,1” nie jest liczbą (np. -12,5)."},
    {8, AlarmField::kHigh, "1e3", "T8, górna granica: „1e3” nie jest liczbą (np. -12,5)."},
    {2, AlarmField::kHigh, "20000", "T2, górna granica: „20000” jest poza zakresem od -1000 do 10000 °C."},
    {4, AlarmField::kLow, "-1000,5", "T4, dolna granica: „-1000,5” jest poza zakresem od -1000 do 10000 °C."},
    {5, AlarmField::kHysteresis, "-1", "T5, histereza: „-1” nie jest liczbą od 0 do 1000 (np. 0,5)."},
    {6, AlarmField::kMissing, "2,5", "T6, brak temperatury: „2,5” nie jest liczbą całkowitą od 0 do 1000000."},
    {7, AlarmField::kMissing, "1000001", "T7, brak temperatury: „1000001” nie jest liczbą całkowitą od 0 do 1000000."},
    {0, AlarmField::kQuietSeconds, "-5", "Cisza na łączu: „-5” nie jest liczbą całkowitą sekund od 0 do 2678400."},
    {0, AlarmField::kCommand, "/bin/a\n/bin/b", "Polecenie: musi mieścić się w jednym wierszu."},
};

TEST(AlarmForm, AFieldThatCannotBeTakenIsNamedAndNothingIsSet) {
    for (const BadField& bad : kBadFields) {
        AlarmForm form;
        // If values were taken before the whole form had been checked, a form like this could be
        // applied in part. In the T1 row the bad text replaces this value.
        form.sensors[0].high = "30";  // a good field beside the bad one
        std::string* field = nullptr;
        if (bad.sensor == 0)
            field = bad.field == AlarmField::kQuietSeconds ? &form.quietSeconds : &form.command;
        else if (bad.field == AlarmField::kLow)
            field = &form.sensors[bad.sensor - 1].low;
        else if (bad.field == AlarmField::kHigh)
            field = &form.sensors[bad.sensor - 1].high;
        else if (bad.field == AlarmField::kHysteresis)
            field = &form.sensors[bad.sensor - 1].hysteresis;
        else
            field = &form.sensors[bad.sensor - 1].missing;
        *field = bad.typed;
        AlarmConfigPart part;
        // A marker: if it is still 7 afterwards, the refused form has not written its own quiet
        // time.
        part.alarms.quietSeconds = 7;
        const std::vector<AlarmFormError> errors = AlarmPartFromForm(form, part);
        // Must stop the test on a mismatch, because errors[0] is read next.
        ASSERT_EQ(errors.size(), 1u) << bad.typed;
        EXPECT_EQ(errors[0].sensor, bad.sensor);
        EXPECT_EQ(errors[0].field, bad.field);
        EXPECT_EQ(errors[0].message, bad.message);
        EXPECT_EQ(part.alarms.quietSeconds, 7) << "settings taken despite an error";
    }
}

TEST(AlarmForm, LowMustBeBelowHighAndEveryErrorIsTold) {
    AlarmForm form;
    // 30 above 20,5 is refused for T2, and the equal pair 10 and 10 below is refused for T3: low
    // has to be strictly less than high.
    form.sensors[1] = {"30", "20,5", "", ""};
    form.sensors[2] = {"10", "10", "x", ""};
    AlarmConfigPart part;
    const std::vector<AlarmFormError> errors = AlarmPartFromForm(form, part);
    // The errors come in sensor order, and T3's unreadable hysteresis does not hide the error in
    // its limits, which is told first.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].message, "T2: dolna granica (30 °C) musi być niższa od górnej (20,5 °C).");
    EXPECT_EQ(errors[1].message, "T3: dolna granica (10 °C) musi być niższa od górnej (10 °C).");
    EXPECT_EQ(errors[2].field, AlarmField::kHysteresis);
}

TEST(AlarmNotice, NamesTheSensorTheKindTheValueAndTheLimit) {
    // NaN stands for an event without a temperature; the text must then leave the value out
    // instead of printing it.
    const double none = std::numeric_limits<double>::quiet_NaN();
    // The number after the value depends on the kind: a temperature limit for high and low, a
    // count of readings for missing, seconds for quiet. Quiet events belong to the link and carry
    // sensor 0.
    const struct {
        AlarmEvent event;
        const char* title;
        const char* text;
    } cases[] = {
        {{true, AlarmKind::kHigh, 3, 31.2, 30, 0}, "Alarm T3: za wysoka temperatura", "T3: 31,2 °C, górna granica 30 °C"},
        {{false, AlarmKind::kHigh, 3, 29.4, 30, 0}, "Koniec alarmu T3: za wysoka temperatura",
         "T3: 29,4 °C, górna granica 30 °C"},
        {{true, AlarmKind::kLow, 1, -20.1, -18.5, 0}, "Alarm T1: za niska temperatura",
         "T1: -20,1 °C, dolna granica -18,5 °C"},
        {{true, AlarmKind::kMissing, 8, none, 5, 0}, "Alarm T8: brak temperatury", "T8: odczyty bez temperatury: 5"},
        {{false, AlarmKind::kMissing, 8, 21.5, 5, 0}, "Koniec alarmu T8: brak temperatury",
         "T8: czujnik znowu podaje temperaturę (21,5 °C)"},
        {{false, AlarmKind::kMissing, 8, none, 5, 0}, "Koniec alarmu T8: brak temperatury",
         "T8: czujnik znowu podaje temperaturę"},
        {{true, AlarmKind::kQuiet, 0, none, 60, 0}, "Alarm łącza: brak odczytów",
         "Brak odczytów od 60 s: termometr milczy lub jest odłączony"},
        {{false, AlarmKind::kQuiet, 0, none, 60, 0}, "Koniec alarmu łącza: brak odczytów", "Odczyty znowu napływają"},
    };
    for (const auto& c : cases) {
        const AlarmNotice n = AlarmNoticeFor(c.event);
        EXPECT_EQ(n.title, c.title);
        EXPECT_EQ(n.text, c.text);
    }
}

TEST(AlarmNotice, TheTitleCarriesTheMarkOnlyWhileAnAlarmRuns) {
    EXPECT_EQ(WindowTitle("Celsiva", false), "Celsiva");
    EXPECT_EQ(WindowTitle("Celsiva", true), "ALARM – Celsiva");
}

}  // namespace
