// The rule every reader of a measurement file or a recording follows (the
// window's loader, the MQTT outbox): fields end at ";", a field goes into the
// column of its tag, a "T8=" field completes a reading, and the text ends at
// its first zero byte. One place, so that no reader frames a file otherwise
// (a ";" inside a reading must not shift the readings after it for one of
// them). No toolkit here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "serial/field_tags.h"

// Length of the readable text: up to the first zero byte, else all of it.
inline std::size_t MeasurementTextLength(const char* bytes, std::size_t count) {
    const void* zero = count > 0 ? std::memchr(bytes, 0, count) : nullptr;
    return zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : count;
}

// Column of a field: the tag it opens with; for a field that opens with none
// (a line break put in front by an editor, say), the first field tag in column
// order that occurs anywhere in it. Case-sensitive; -1 when no tag occurs.
int FieldColumnAnywhere(std::string_view field);  // the rule for a field that opens with no tag
inline int FieldColumn(std::string_view field) {
    // Every cell the program stores opens with its own tag, and may hold
    // another tag after it when the device sent them out of order: it goes
    // back to its own column. (The tags are told apart by their first bytes,
    // inline: a file asks this of every field.)
    const char* const p = field.data();
    const std::size_t n = field.size();
    if (n >= 2 && p[0] == 'N' && p[1] == ':') return 0;
    if (n >= 3 && p[0] == 'T') {
        if (p[1] >= '1' && p[1] <= '8' && p[2] == '=') return p[1] - '0' + 1;
        if (n >= 5 && std::memcmp(p, "Time:", 5) == 0) return 1;
    }
    return FieldColumnAnywhere(field);
}

// What follows the first occurrence of tag in cell; empty when it is missing.
inline std::string_view AfterTag(std::string_view cell, std::string_view tag) {
    const std::size_t at = cell.find(tag);
    return at == std::string_view::npos ? std::string_view() : cell.substr(at + tag.size());
}

// The field of this column ends its reading.
inline bool CompletesReading(int column) { return column == kFieldCount - 1; }

// One piece of the text in front of a semicolon.
struct MeasurementField {
    std::string_view text;  // the whole field, untrimmed
    int column;             // -1: no tag, the field is skipped
    int row;                // row it goes into (only meaningful with a column)
    std::size_t consumed;   // characters of the text read so far, its ";" included
};

// The first ';' in [p, end), or null. Fields are a dozen bytes or so: eight
// bytes at a time in a register beat a library call per field.
inline const char* FindSemicolon(const char* p, const char* end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    constexpr std::uint64_t kSemicolons = kOnes * static_cast<unsigned char>(';');
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t x = word ^ kSemicolons;  // a zero byte where a ';' is
        // The lowest flagged byte is the first zero one (borrows only flag bytes above it).
        const std::uint64_t zero = (x - kOnes) & ~x & kHighs;
        if (zero != 0) return p + (__builtin_ctzll(zero) >> 3);
        p += 8;
    }
    for (; p < end; ++p)
        if (*p == ';') return p;
    return nullptr;
#else
    return static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(end - p)));
#endif
}

// Walks the fields of text[0, length) (the caller has cut it at the first
// zero byte) in one linear pass and calls visit(const MeasurementField&) for
// each, skipped ones included. Rows count from firstRow; a "T8=" field
// completes its row. Whatever follows the last semicolon is ignored. Returns
// the number of completed rows.
template <class Visit>
int ForEachMeasurementField(const char* text, std::size_t length, int firstRow, Visit&& visit) {
    int row = firstRow;
    std::size_t pos = 0;
    while (pos < length) {
        const char* semi = FindSemicolon(text + pos, text + length);
        if (semi == nullptr) break;
        const std::size_t stop = static_cast<std::size_t>(semi - text);
        const std::string_view field(text + pos, stop - pos);
        pos = stop + 1;
        const int column = FieldColumn(field);
        visit(MeasurementField{field, column, row, pos});
        if (CompletesReading(column)) ++row;
    }
    return row - firstRow;
}

// Number of rows the text completes, without visiting the fields.
int CountCompletedRows(const char* text, std::size_t length);

// At least CountCompletedRows, found without cutting the text into fields:
// the "T8=" anywhere in it (a completed row holds one of its own). A file
// the device wrote holds exactly one per row.
std::size_t MostCompletedRows(const char* text, std::size_t length);

// One reading from [p, end), p at the start of a reading: cell(column,
// text) for each tagged field (a column given twice: the later field, as the
// loader keeps it), and *consumed the bytes up to and including the ";" of
// the field that completes it. False, with nothing consumed, when no field in
// [p, end) completes one (the reading is still being written, or cut).
template <class Cell>
bool TakeMeasurementReading(const char* p, const char* end, Cell&& cell, std::size_t* consumed) {
    const char* const begin = p;
    while (p < end) {
        const char* semi = FindSemicolon(p, end);
        if (semi == nullptr) break;
        const std::string_view field(p, static_cast<std::size_t>(semi - p));
        p = semi + 1;
        const int column = FieldColumn(field);
        if (column >= 0) cell(column, field);
        if (CompletesReading(column)) {
            *consumed = static_cast<std::size_t>(p - begin);
            return true;
        }
    }
    return false;
}

// Everything the reader takes from a file, for callers without a grid.
struct LoadedCell {
    int row;
    int column;
    std::string text;
};
std::vector<LoadedCell> ReadMeasurementText(const char* bytes, std::size_t count, int* completedRows = nullptr);
