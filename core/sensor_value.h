// The one rule by which a results-table cell yields a temperature for a
// sensor tag ("T1=" .. "T8="). Pure text work, independent of the process
// locale: "+20.5C" reads 20.5 whatever LC_NUMERIC says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/reading.h"

// The toolkit's string: its overload is in sensor_value_wx.cpp, so that what
// reads temperatures alone (the alarms) builds without the toolkit.
class wxString;

// True and *value when the cell holds a temperature for sensor (1..8).
// Rule: the cell must contain the sensor's tag; the value text follows its
// first occurrence, leading white space dropped. A leading sign keeps the
// sign and drops everything up to the next decimal digit ("- 5" and "-.5"
// both read -5); a sign without any digit after it is no temperature. The
// number is the longest decimal prefix, as strtod reads it in the C locale.
// A 0 counts only when the value text starts with a digit or a sign (so "+0"
// and "-0.0" are a real 0, reported as +0). Infinite and NaN results are no
// temperature: they would turn the scales into garbage.
bool SensorValue(const wxString& cell, int sensor, double* value);
bool SensorValue(const char* text, std::size_t len, int sensor, double* value);
bool SensorValue(const wchar_t* text, std::size_t len, int sensor, double* value);

// Value text -> temperature (the part of the rule after the tag).
bool SensorNumber(const char* p, const char* end, double* value);
bool SensorNumber(const wchar_t* p, const wchar_t* end, double* value);

// One scan of a cell for all eight tags. Returns a mask with bit k-1 set when
// the tag of sensor k occurs; valueStart[k-1] is then the offset just past
// its first occurrence.
unsigned FindSensorTags(const char* text, std::size_t len, std::size_t valueStart[kSensorCount]);
unsigned FindSensorTags(const wchar_t* text, std::size_t len, std::size_t valueStart[kSensorCount]);

namespace sensor_value_detail {
// Exact powers of ten a double holds without rounding.
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// m / 10 for every m below kTenths, each the correctly rounded quotient the
// division below gives: a temperature with one decimal (the device's own
// form) is looked up instead of divided, a tenth of a full file's load.
constexpr std::uint64_t kTenths = 4096;
constexpr std::array<double, kTenths> MakeTenths() {
    std::array<double, kTenths> table{};
    for (std::uint64_t m = 0; m < kTenths; ++m) table[m] = static_cast<double>(m) / 10.0;
    return table;
}
inline constexpr std::array<double, kTenths> kTenthsOf = MakeTenths();
}  // namespace sensor_value_detail

// The shape nearly every cell from the device has: one sensor's tag at the
// start, a plain decimal right behind it and no other tag ("T3=+21.5C").
// Returns true, with the sensor (1..8) and its temperature, only for such a
// cell, and then exactly what the rule above gives; false means "use the
// rule", not "no temperature".
// (Inline: a load asks it of every cell.)
inline bool SingleTagCell(const char* s, std::size_t n, int* sensor, double* value) {
    if (n < 4 || s[0] != 'T' || s[2] != '=' || s[1] < '1' || s[1] > '8') return false;
    std::size_t i = 3;
    const char sign = s[i];
    if (sign == '+' || sign == '-') ++i;
    // White space, junk after a sign, ".5": the rule proper.
    if (i == n || !sensor_value_detail::IsDigit(s[i])) return false;
    std::uint64_t mantissa = 0;
    int digits = 0, decimals = 0;
    for (; i < n && sensor_value_detail::IsDigit(s[i]); ++i, ++digits)
        mantissa = mantissa * 10 + static_cast<unsigned>(s[i] - '0');
    if (i < n && s[i] == '.')
        for (++i; i < n && sensor_value_detail::IsDigit(s[i]); ++i, ++digits, ++decimals)
            mantissa = mantissa * 10 + static_cast<unsigned>(s[i] - '0');
    // Fifteen digits stay below 2^53, where one division is exact.
    if (digits > 15) return false;
    if (i < n) {
        const char c = s[i];
        if (c == 'e' || c == 'E' || c == 'x' || c == 'X' || c == 'p' || c == 'P') return false;
        // Another tag further on gives the cell more than one temperature.
        // (The rest is a unit, a character or two: no call for it.)
        for (std::size_t k = i; k < n; ++k)
            if (s[k] == 'T') return false;
    }
    // A zero, signed or not, is plain 0.
    double v = 0;
    if (mantissa != 0) {
        v = decimals == 1 && mantissa < sensor_value_detail::kTenths
                ? sensor_value_detail::kTenthsOf[mantissa]
                : static_cast<double>(mantissa) / sensor_value_detail::kPow10[decimals];
        if (sign == '-') v = -v;
    }
    *sensor = s[1] - '0';
    *value = v;
    return true;
}


// Fills the reading's temperatures (and which cells have the plain shape)
// from its cells: done once, where a reading is made.
void DecodeTemperatures(Reading& reading);
