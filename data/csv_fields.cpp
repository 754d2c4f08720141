// The spreadsheet file's fields, with no toolkit: the window's export and
// the logger's web view (a recording as CSV) write them alike.
#include <algorithm>
#include <charconv>
#include <string>

#include "platform/c_runtime.h"
#include "core/measurement_fields.h"
#include "core/sensor_value.h"
#include "data/csv_export.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters strtod takes from text (read in the C locale; bytes outside
// ASCII end a number).
std::size_t NumberLength(std::string_view text) {
    std::string ascii;
    ascii.reserve(text.size());
    for (char c : text) {
        if (c == '\0' || static_cast<unsigned char>(c) > 127) break;
        ascii.push_back(c);
    }
    char* end = nullptr;
    StrtodC(ascii.c_str(), &end);
    return static_cast<std::size_t>(end - ascii.c_str());
}

// digits [. digits], at least one digit.
bool IsPlainDecimal(std::string_view s) {
    bool digit = false, point = false;
    for (char c : s) {
        if (IsDigit(c)) {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

}  // namespace

bool CsvSensorNumber(std::string_view cell, int sensor, CsvDialect dialect, std::string* out) {
    double value = 0;
    if (!SensorValue(cell.data(), cell.size(), sensor, &value)) return false;
    const char tag[4] = {'T', static_cast<char>('0' + sensor), '=', '\0'};
    std::string_view text = AfterTag(cell, std::string_view(tag, 3));
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    // The rule keeps a sign and drops whatever stands between it and the
    // first digit.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        const std::size_t digit = std::find_if(text.begin() + 1, text.end(), IsDigit) - text.begin();
        text.remove_prefix(digit);
    }
    std::string number(text.substr(0, NumberLength(text)));
    if (IsPlainDecimal(number)) {
        if (number.front() == '.') number.insert(number.begin(), '0');
        if (number.back() == '.') number.pop_back();
        if (negative && value != 0) number.insert(number.begin(), '-');
    } else {
        // Forms a spreadsheet may not read (hexadecimal, exponents): the
        // value itself, shortest exact form.
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, value);
        number.assign(buf, r.ptr);
    }
    if (dialect == CsvDialect::kSemicolon) std::replace(number.begin(), number.end(), '.', ',');
    *out = std::move(number);
    return true;
}

void AppendCsvField(std::string& out, std::string_view field, char delimiter) {
    const bool quote = field.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string_view::npos;
    if (!quote) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void AppendLatin1AsUtf8(std::string& out, std::string_view latin1) {
    for (char ch : latin1) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}
