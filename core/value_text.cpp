/*
 * Formats numbers and local times as text, the numbers without regard to the process locale.
 */
#include "core/value_text.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/c_runtime.h"

void AppendNumber(std::string& out, double v) {
    char buf[32];
    // The shortest form of a double fits well within 32 characters. to_chars writes no terminator,
    // so r.ptr marks the end.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string IsoTime(std::int64_t unixNs) {
    std::int64_t seconds = unixNs / 1000000000;
    std::int64_t ms = (unixNs % 1000000000) / 1000000;
    // Division truncates toward zero, so times before 1970 borrow a second: -0.5 s becomes second
    // -1 and 500 ms.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    const std::tm tm = LocalTime(t);
    const long offset = UtcOffsetSeconds(tm, t) / 60;
    // The sign is printed apart, so -90 minutes gives "-01:30".
    const long absOffset = offset < 0 ? -offset : offset;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms), offset < 0 ? '-' : '+',
                  absOffset / 60, absOffset % 60);
    return buf;
}
