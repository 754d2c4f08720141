// A recording file's bytes split back into its readings: ten cells, each
// followed by ";", as the recording writes them.
#pragma once

#include <string>
#include <vector>

// The readings, in order; rest: the bytes after the last whole one (a reading
// being written, or cut by a kill).
inline std::vector<std::string> RecordedReadings(const std::string& bytes, std::string& rest) {
    std::vector<std::string> readings;
    std::size_t start = 0, pos = 0;
    int cells = 0;
    while ((pos = bytes.find(';', pos)) != std::string::npos) {
        ++pos;
        if (++cells == 10) {
            readings.push_back(bytes.substr(start, pos - start));
            start = pos;
            cells = 0;
        }
    }
    rest = bytes.substr(start);
    return readings;
}

inline std::vector<std::string> RecordedReadings(const std::string& bytes) {
    std::string rest;
    return RecordedReadings(bytes, rest);
}
