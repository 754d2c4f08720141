#include "core/measurement_fields.h"

#include <algorithm>

int FieldColumnAnywhere(std::string_view field) {
    const char* const p = field.data();
    const std::size_t n = field.size();
    // The first tag in column order anywhere in the field, in one pass
    // instead of one search per tag: every tag begins with "N" or "T", and
    // the lowest column found wins.
    int best = kFieldCount;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (p[i] == 'N') {
            if (p[i + 1] == ':') return 0;
        } else if (p[i] == 'T') {
            const char d = p[i + 1];
            if (d >= '1' && d <= '8') {
                if (i + 2 < n && p[i + 2] == '=' && d - '0' + 1 < best) best = d - '0' + 1;
            } else if (d == 'i' && best > 1 && i + 4 < n && std::memcmp(p + i, "Time:", 5) == 0) {
                best = 1;
            }
        }
    }
    return best < kFieldCount ? best : -1;
}

int CountCompletedRows(const char* text, std::size_t length) {
    return ForEachMeasurementField(text, length, 0, [](const MeasurementField&) {});
}

std::size_t MostCompletedRows(const char* text, std::size_t length) {
    // Branch-free and counted a byte wide in blocks (at most 255 finds fit),
    // so that it runs at the speed of a memory scan.
    std::size_t found = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i + 2 < length;) {
        const std::size_t stop = std::min(length - 2, i + 255);
        unsigned char block = 0;
        for (; i < stop; ++i) block += static_cast<unsigned char>((p[i] == 'T') & (p[i + 1] == '8') & (p[i + 2] == '='));
        found += block;
    }
    return found;
}

std::vector<LoadedCell> ReadMeasurementText(const char* bytes, std::size_t count, int* completedRows) {
    std::vector<LoadedCell> cells;
    const std::size_t length = MeasurementTextLength(bytes, count);
    const int rows = ForEachMeasurementField(bytes, length, 0, [&](const MeasurementField& f) {
        if (f.column >= 0) cells.push_back(LoadedCell{f.row, f.column, std::string(f.text)});
    });
    if (completedRows != nullptr) *completedRows = rows;
    return cells;
}

