// Numbers and times as every front end and output writes them.
#pragma once

#include <cstdint>
#include <string>

// The shortest decimal text that reads back as exactly v ("20.5", "-3", "1e+21").
void AppendNumber(std::string& out, double v);
// Local time with milliseconds and the UTC offset: 2026-12-16T09:30:15.123+01:00.
std::string IsoTime(std::int64_t unixNs);
