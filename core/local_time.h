// A date and time as people type them, in the local zone: "2026-12-01",
// "2026-12-01 08:00", "2026-12-01T08:00:30". One parser for the history
// window's fields and the logger's history command.
#pragma once

#include <cstdint>
#include <string>

enum class LocalTimeParse {
    kOk,
    kBadFormat,  // not one of the three forms, or a field out of range
    kNoSuchDay,  // well formed, but the calendar has no such day (2026-02-30)
};

// Milliseconds since the Unix epoch of the local time in text (no spaces
// around it). Where the clock is put back, the earlier of the two moments
// is taken as the C library's mktime decides.
LocalTimeParse ParseLocalDateTime(const std::string& text, std::int64_t* ms);
