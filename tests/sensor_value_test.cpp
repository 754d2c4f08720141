// The rule by which a table cell yields a sensor's temperature.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <wx/string.h>

#include "platform/c_runtime.h"
#include "core/sensor_value.h"

namespace {

struct Case {
    const char* cell;
    int sensor;
    bool ok;
    double value;
};

const Case kCases[] = {
    // Units and plain numbers.
    {"T1=+20.5C", 1, true, 20.5},
    {"T1=20.5C", 1, true, 20.5},
    {"T4=-5.25'C", 4, true, -5.25},
    {"T8=+125.0C", 8, true, 125.0},
    {"T2=21,5C", 2, true, 21.0},  // a comma is never a decimal point
    {"T1=1e2C", 1, true, 100.0},  // the longest prefix strtod reads
    {"T1=1.000000000000000000001", 1, true, 1.0},
    {"T1=.5", 1, true, 0.5},
    // Signs with junk between the sign and the digits.
    {"T1=- 5", 1, true, -5.0},
    {"T1=-.5", 1, true, -5.0},
    {"T1=+abc12.5x", 1, true, 12.5},
    {"T1=--3", 1, true, -3.0},
    {"T1=-", 1, false, 0},
    {"T1=-C", 1, false, 0},
    {"T1=+ .", 1, false, 0},
    // Zeros: an unsigned zero, and a signed one, is a real 0.
    {"T1=0", 1, true, 0.0},
    {"T1=0.0C", 1, true, 0.0},
    {"T1=+0", 1, true, 0.0},
    {"T1=-0.0", 1, true, 0.0},
    {"T1=-x0C", 1, true, 0.0},
    {"T1=.0", 1, false, 0},  // begins with neither digit nor sign and reads 0
    // No digits at all.
    {"T1=", 1, false, 0},
    {"T1=abc", 1, false, 0},
    {"T1=C", 1, false, 0},
    {"T1=   ", 1, false, 0},
    // Leading white space is dropped.
    {"T1=   21.5", 1, true, 21.5},
    {"T1=\t -3", 1, true, -3.0},
    {"T1=\t- 3", 1, true, -3.0},
    // Tags: only the asked sensor's, its first occurrence.
    {"T2=21.5", 1, false, 0},
    {"T2=21.5", 2, true, 21.5},
    {"xxT3=7 T3=9", 3, true, 7.0},
    {"T1=T2=5", 1, false, 0},
    {"T1=T2=5", 2, true, 5.0},
    {"T9=5", 1, false, 0},
    {"t1=5", 1, false, 0},
    {"T1 21.5", 1, false, 0},  // no "=" at all
    {"T1:21.5", 1, false, 0},
    {"N:12", 1, false, 0},
    {"Time:12:00:03", 1, false, 0},
    {"", 1, false, 0},
    {"T1=5", 0, false, 0},
    {"T1=5", 9, false, 0},
    // Non-finite numbers would wreck the scales.
    {"T1=inf", 1, false, 0},
    {"T1=nan", 1, false, 0},
    {"T1=1e999", 1, false, 0},
    {"T1=-1e999", 1, false, 0},
};

TEST(SensorValue, Table) {
    for (const Case& c : kCases) {
        double v = -1234;
        const bool ok = SensorValue(wxString::FromUTF8(c.cell), c.sensor, &v);
        EXPECT_EQ(ok, c.ok) << '"' << c.cell << "\" sensor " << c.sensor;
        if (ok && c.ok) {
            EXPECT_EQ(v, c.value) << c.cell;
            EXPECT_FALSE(std::signbit(v) && v == 0) << c.cell << " gives -0";
        }
        // The byte variant (used by the fuzzer) agrees with the string one.
        double b = -1234;
        const std::string s(c.cell);
        EXPECT_EQ(SensorValue(s.data(), s.size(), c.sensor, &b), c.ok) << c.cell;
        if (c.ok) {
            EXPECT_EQ(b, v) << c.cell;
        }
    }
}

TEST(SensorValue, CharactersBeyondAsciiEndTheNumber) {
    double v = 0;
    ASSERT_TRUE(SensorValue(wxString::FromUTF8("T1=21.5°C"), 1, &v));
    EXPECT_EQ(v, 21.5);
    ASSERT_TRUE(SensorValue(wxString::FromUTF8("T1=-\u00b0\u0105 7.25"), 1, &v));
    EXPECT_EQ(v, -7.25);
    // A value text without a terminator inside the buffer is read only up to len.
    const char cut[] = {'T', '1', '=', '4', '2', '5'};
    ASSERT_TRUE(SensorValue(cut, 4, 1, &v));
    EXPECT_EQ(v, 4.0);
}

TEST(SensorValue, FindsAllTagsInOneScan) {
    const std::string cell = "T3=1 T1=2 T3=9 T8=";
    std::size_t start[kSensorCount];
    const unsigned tags = FindSensorTags(cell.data(), cell.size(), start);
    EXPECT_EQ(tags, 0x1u | 0x4u | 0x80u);
    EXPECT_EQ(start[0], 8u);
    EXPECT_EQ(start[2], 3u);
    EXPECT_EQ(start[7], cell.size());
}

// Plain decimals are converted without strtod; the result must be the very
// number strtod gives, digit for digit.
TEST(SensorValue, AgreesWithStrtodOnDecimals) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        const int intDigits = static_cast<int>(rng() % 8);
        const int fracDigits = static_cast<int>(rng() % 24);
        for (int d = 0; d < intDigits; ++d) text += static_cast<char>('0' + rng() % 10);
        if (fracDigits > 0 || rng() % 2) text += '.';
        for (int d = 0; d < fracDigits; ++d) text += static_cast<char>('0' + rng() % 10);
        if (text.find_first_of("0123456789") == std::string::npos) continue;
        const double expect = StrtodC(text.c_str(), nullptr);
        double got = -1;
        const std::string cell = "T5=" + text + "C";
        const bool ok = SensorValue(cell.data(), cell.size(), 5, &got);
        if (expect == 0 && text[0] == '.') {
            EXPECT_FALSE(ok) << text;
            continue;
        }
        ASSERT_TRUE(ok) << text;
        ASSERT_EQ(got, expect) << text;
    }
}

// The short way for the device's own cells: where it answers, it answers as
// the rule does; and it answers for the cells the device sends.
void ExpectSingleTagAgrees(const std::string& cell) {
    int sensor = 0;
    double fast = -1234;
    if (!SingleTagCell(cell.data(), cell.size(), &sensor, &fast)) return;
    std::size_t start[kSensorCount];
    ASSERT_EQ(FindSensorTags(cell.data(), cell.size(), start), 1u << (sensor - 1)) << cell;
    double rule = -1234;
    ASSERT_TRUE(SensorValue(cell.data(), cell.size(), sensor, &rule)) << cell;
    ASSERT_EQ(fast, rule) << cell;
    ASSERT_EQ(std::signbit(fast), std::signbit(rule)) << cell;
}

TEST(SensorValue, SingleTagCellAgreesWithTheRule) {
    struct Shape {
        const char* cell;
        bool taken;  // the short way answers
    };
    const Shape kShapes[] = {
        {"T1=+20.5C", true},   {"T8=-5.25'C", true}, {"T3=21", true},       {"T2=+0.0C", true},
        {"T2=-0.0C", true},    {"T4=19.C", true},    {"T5=007.50", true},   {"T6=21.5.3", true},
        {"T7=123456789012345", true},               {"T7=1234567890123456", false},
        {"T1=1e2C", false},    {"T1=0x1A", false},   {"T1= 5", false},      {"T1=+ 5", false},
        {"T1=-.5", false},     {"T1=.5", false},     {"T1=", false},        {"T1=C", false},
        {"T1=5 T2=6", false},  {"T1=5T", false},     {"T9=5", false},       {"xT1=5", false},
        {"N:12", false},       {"Time:12:00:03", false},                    {"T1=inf", false},
    };
    for (const Shape& s : kShapes) {
        int sensor = 0;
        double v = 0;
        EXPECT_EQ(SingleTagCell(s.cell, std::strlen(s.cell), &sensor, &v), s.taken) << s.cell;
        ExpectSingleTagAgrees(s.cell);
    }
    for (const Case& c : kCases) ExpectSingleTagAgrees(c.cell);
    // Every temperature with one decimal that is looked up rather than divided.
    for (unsigned m = 0; m <= 4100; ++m) {
        const std::string number = std::to_string(m / 10) + "." + std::to_string(m % 10);
        for (const char* sign : {"", "+", "-"}) {
            const std::string cell = std::string("T2=") + sign + number + "C";
            int sensor = 0;
            double v = 0;
            ASSERT_TRUE(SingleTagCell(cell.data(), cell.size(), &sensor, &v)) << cell;
            EXPECT_EQ(sensor, 2);
            const double expect = StrtodC((sign + number).c_str(), nullptr);
            ASSERT_EQ(v, expect == 0 ? 0.0 : expect) << cell;
            EXPECT_FALSE(std::signbit(v) && v == 0) << cell;
            ExpectSingleTagAgrees(cell);
        }
    }
    // Random cells built from the characters that matter.
    const char kAlphabet[] = "T18=+-.0123456789 eExC;";
    std::mt19937 rng(2026);
    for (int i = 0; i < 200000; ++i) {
        std::string cell = "T" + std::to_string(1 + rng() % 8) + "=";
        const int extra = static_cast<int>(rng() % 12);
        for (int k = 0; k < extra; ++k) cell += kAlphabet[rng() % (sizeof kAlphabet - 1)];
        ExpectSingleTagAgrees(cell);
    }
}

}  // namespace
