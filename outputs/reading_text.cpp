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
    std::string_view v(cell);
    v.remove_prefix(tag + std::strlen(kFieldTags[column]));
    while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
    return v;
}

Temperatures ReadingTemperatures(const Reading& reading) {
    Temperatures t;
    for (int k = 1; k <= kSensorCount; ++k) {
        const std::string& cell = reading.cells[static_cast<std::size_t>(k + 1)];
        int sensor = 0;
        double v = 0;
        // Nearly every cell has the device's own shape; the rule proper for the rest.
        const bool found = SingleTagCell(cell.data(), cell.size(), &sensor, &v) && sensor == k
                               ? true
                               : SensorValue(cell.data(), cell.size(), k, &v);
        if (found) {
            t.celsius[static_cast<std::size_t>(k - 1)] = v;
            t.present |= 1u << (k - 1);
        }
    }
    return t;
}

void AppendNumber(std::string& out, double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

bool ReadingNumber(const Reading& reading, std::int64_t* number) {
    std::string_view v = CellValue(reading, 0);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return false;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), *number);
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

void AppendJsonString(std::string& out, std::string_view latin1) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : latin1) {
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
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    out.push_back('"');
}

std::string IsoTime(std::int64_t unixNs) {
    std::int64_t seconds = unixNs / 1000000000;
    std::int64_t ms = (unixNs % 1000000000) / 1000000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    const long offset = tm.tm_gmtoff / 60;
    const long absOffset = offset < 0 ? -offset : offset;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms), offset < 0 ? '-' : '+',
                  absOffset / 60, absOffset % 60);
    return buf;
}

std::string SanitizeDeviceId(std::string_view raw) {
    std::string id;
    for (const char c : raw) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) {
            id.push_back(c);
        } else if (!id.empty() && id.back() != '_') {
            id.push_back('_');
        }
    }
    while (!id.empty() && id.back() == '_') id.pop_back();
    return id.empty() ? "celsiva" : id;
}
