/*
 * Turns the raw cells and ids of a reading into the text that outputs write. CellValue cuts a cell
 * down to what follows its tag, and ReadingNumber parses that result for column 0.
 * AppendJsonString and SanitizeDeviceId work on whatever bytes they are given, and no function
 * here keeps state between calls.
 */
#include "outputs/reading_text.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string_view CellValue(const Reading& reading, int column) {
    const std::string& cell = reading.cells[static_cast<std::size_t>(column)];
    const std::size_t tag = cell.find(kFieldTags[column]);
    if (tag == std::string::npos) return {};
    // The result is a view into the reading's own cell, so it must not outlive the reading or a
    // change to that cell.
    std::string_view v(cell);
    v.remove_prefix(tag + std::strlen(kFieldTags[column]));
    while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
    return v;
}

bool ReadingNumber(const Reading& reading, std::int64_t* number) {
    std::string_view v = CellValue(reading, 0);
    // std::from_chars accepts a leading '-' but not a '+'.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return false;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), *number);
    // Trailing characters make it fail: "17x" returns false although *number already holds 17, so
    // use *number only after true.
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

void AppendJsonString(std::string& out, std::string_view latin1) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : latin1) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Two UTF-8 bytes cover 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    out.push_back('"');
}

std::string SanitizeDeviceId(std::string_view raw) {
    std::string id;
    for (const char c : raw) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) {
            id.push_back(c);
        } else if (!id.empty() && id.back() != '_') {
            // A '_' in the input also lands here, so "a__b" gives "a_b"; the empty check drops
            // leading ones.
            id.push_back('_');
        }
    }
    while (!id.empty() && id.back() == '_') id.pop_back();
    return id.empty() ? "celsiva" : id;
}
