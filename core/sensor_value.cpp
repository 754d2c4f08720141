/*
 * Reads temperatures out of cell text. The rule is written once as templates for char and wchar_t,
 * and the public overloads just forward to them. A scan finds where the value of each tag starts;
 * the number is then read by a quick exact path, with strtod as the fallback for whatever that
 * path declines. Decoding a reading tries the inline single-tag shortcut on each sensor cell first
 * and the full rule after it, so the two must agree on every cell the shortcut accepts.
 */
#include "core/sensor_value.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/c_runtime.h"

namespace {

template <typename Ch>
bool IsSpace(Ch c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename Ch>
bool IsDigit(Ch c) {
    return c >= '0' && c <= '9';
}

using sensor_value_detail::kPow10;

// Plain "ddd.ddd" with at most 2^53 as digits and at most 22 decimals: one
// correctly rounded division gives exactly what strtod gives. Anything else
// (exponents, hexadecimal, inf/nan, long mantissas) returns false.
template <typename Ch>
bool FastDecimal(const Ch* p, const Ch* end, double* out) {
    std::uint64_t mantissa = 0;
    int digits = 0;    // significant digits taken into the mantissa
    int decimals = 0;  // digits after the point
    bool point = false;
    bool any = false;
    for (; p < end; ++p) {
        const Ch c = *p;
        if (IsDigit(c)) {
            any = true;
            // Leading zeros use up no digits but still count as decimals after the point: "0.05"
            // gives mantissa 5 with 2 decimals, 5 / 100. At most 18 digits get in, which 64 bits
            // hold without overflow.
            if (mantissa != 0 || c != '0') {
                if (++digits > 18) return false;
                mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            }
            if (point) ++decimals;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return false;
    // The loop stops at such a letter, and "1e3" would wrongly read 1; strtod must see the whole
    // text.
    if (p < end) {
        const Ch c = *p;
        if (c == 'e' || c == 'E' || c == 'x' || c == 'X' || c == 'p' || c == 'P') return false;
    }
    // Both operands are then exact doubles and the division rounds only once. The limit of 22 also
    // keeps the index inside kPow10.
    if (mantissa > (std::uint64_t(1) << 53) || decimals > 22) return false;
    *out = static_cast<double>(mantissa) / kPow10[decimals];
    return true;
}

// strtod_l on a copy of the text; characters outside ASCII end a number anyway.
template <typename Ch>
double SlowDecimal(const Ch* p, const Ch* end) {
    char small[64];
    std::string big;
    char* buf = small;
    const std::size_t n = static_cast<std::size_t>(end - p);
    // The text is a range without a terminator and strtod needs one, hence n + 1: up to 63
    // characters fit on the stack, longer text goes to the string.
    if (n + 1 > sizeof small) {
        big.resize(n + 1);
        buf = &big[0];
    }
    std::size_t i = 0;
    for (; p < end; ++p) {
        const auto c = static_cast<std::uint32_t>(static_cast<typename std::make_unsigned<Ch>::type>(*p));
        if (c == 0 || c > 127) break;
        buf[i++] = static_cast<char>(c);
    }
    buf[i] = '\0';
    return StrtodC(buf, nullptr);
}

template <typename Ch>
bool NumberImpl(const Ch* p, const Ch* end, double* value) {
    while (p < end && IsSpace(*p)) ++p;
    if (p == end) return false;  // empty value text reads 0 and starts with no digit
    const Ch first = *p;
    double v = 0;
    if (first == '+' || first == '-') {
        // Only the digits are parsed, the sign is applied afterwards. Text without a sign is not
        // searched this way: ".5" reads 0.5, while "-.5" reads -5.
        const Ch* d = p + 1;
        while (d < end && !IsDigit(*d)) ++d;
        if (d == end) return false;
        if (!FastDecimal(d, end, &v)) v = SlowDecimal(d, end);
        if (first == '-') v = -v;
    } else {
        if (!FastDecimal(p, end, &v)) v = SlowDecimal(p, end);
    }
    if (v == 0) {
        // strtod also returns 0 when there is no number at all, so the value alone cannot tell
        // "abc" from "0"; the first character does. By this rule ".0" is no temperature.
        if (!IsDigit(first) && first != '+' && first != '-') return false;
        v = 0;  // a signed zero is plain 0 (no "-0.0" label)
    }
    // Overflow such as "1e999" and the words strtod knows, "inf" and "nan", end here, with *value
    // untouched.
    if (!std::isfinite(v)) return false;
    *value = v;
    return true;
}

// Writes valueStart only for the tags it finds; the other entries keep what they held, so a caller
// must test the mask before using an offset.
template <typename Ch>
unsigned TagsImpl(const Ch* text, std::size_t len, std::size_t valueStart[kSensorCount]) {
    unsigned found = 0;
    if (len < 3) return 0;
    for (std::size_t i = 0; i + 2 < len; ++i) {
        if (text[i] != 'T' || text[i + 2] != '=') continue;
        const Ch d = text[i + 1];
        if (d < '1' || d > '8') continue;
        const unsigned bit = 1u << (d - '1');
        // The first occurrence wins: in "T1=5 T1=7" the offset stays 3.
        if (found & bit) continue;
        found |= bit;
        valueStart[d - '1'] = i + 3;
        if (found == 0xFFu) break;
    }
    return found;
}

template <typename Ch>
bool ValueImpl(const Ch* text, std::size_t len, int sensor, double* value) {
    if (sensor < 1 || sensor > kSensorCount) return false;
    std::size_t start[kSensorCount];
    const unsigned tags = TagsImpl(text, len, start);
    if (!(tags & (1u << (sensor - 1)))) return false;
    return NumberImpl(text + start[sensor - 1], text + len, value);
}

}  // namespace

bool SensorNumber(const char* p, const char* end, double* value) { return NumberImpl(p, end, value); }
bool SensorNumber(const wchar_t* p, const wchar_t* end, double* value) { return NumberImpl(p, end, value); }

unsigned FindSensorTags(const char* text, std::size_t len, std::size_t valueStart[kSensorCount]) {
    return TagsImpl(text, len, valueStart);
}
unsigned FindSensorTags(const wchar_t* text, std::size_t len, std::size_t valueStart[kSensorCount]) {
    return TagsImpl(text, len, valueStart);
}

bool SensorValue(const char* text, std::size_t len, int sensor, double* value) {
    return ValueImpl(text, len, sensor, value);
}
bool SensorValue(const wchar_t* text, std::size_t len, int sensor, double* value) {
    return ValueImpl(text, len, sensor, value);
}

void DecodeTemperatures(Reading& reading) {
    Temperatures t;
    unsigned plain = 0;
    for (int k = 1; k <= kSensorCount; ++k) {
        // Sensor k has its text in cell k + 1, T1 in cell 2 and T8 in cell 9, but its bit and its
        // array slot are k - 1.
        const std::string& cell = reading.cells[static_cast<std::size_t>(k + 1)];
        const unsigned bit = 1u << (k - 1);
        double v = 0;
        int found = 0;
        bool has = false;
        // A plain cell with another sensor's tag does not count for this one: "T3=21.5" in the
        // cell of sensor 2 falls to the full rule, which finds no T2 and leaves the sensor absent.
        if (SingleTagCell(cell.data(), cell.size(), &found, &v) && found == k) {
            plain |= bit;
            has = true;
        } else {
            has = SensorValue(cell.data(), cell.size(), k, &v);
        }
        if (has) {
            t.celsius[static_cast<std::size_t>(k - 1)] = v;
            t.present |= bit;
        }
    }
    // Both results are replaced whole, so decoding a reading again leaves no bits from its earlier
    // cells.
    reading.temperatures = t;
    reading.plainCells = plain;
}
