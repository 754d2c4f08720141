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

// A reply as the simulator logs it ("N:3 Time:12:00:00 T1=+20.5C ...") the
// way the recording holds it: each of its cells followed by ";".
inline std::string RecordOf(const std::string& reply) {
    std::string out;
    std::size_t pos = 0;
    while (pos < reply.size()) {
        std::size_t space = reply.find(' ', pos);
        if (space == std::string::npos) space = reply.size();
        if (space > pos) out += reply.substr(pos, space - pos) + ";";
        pos = space + 1;
    }
    return out;
}
