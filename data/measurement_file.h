// The measurement file: its text built from the results table, and the reader
// that cuts a file's text back into cells. No dialogs here; the reader needs no
// grid, so it can be fuzzed and benchmarked on its own.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "serial/field_tags.h"

class wxGrid;

// Every column k of each reading the table holds, oldest reading first
// (data/reading_order.h), each cell followed by ";", no line breaks; one byte
// per character.
std::string BuildMeasurementText(const wxGrid& table);

// Length of the readable text: up to the first zero byte, else all of it.
inline std::size_t MeasurementTextLength(const char* bytes, std::size_t count) {
    const void* zero = count > 0 ? std::memchr(bytes, 0, count) : nullptr;
    return zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : count;
}

// Column of a field: the tag it opens with; for a field that opens with none
// (a line break put in front by an editor, say), the first field tag in column
// order that occurs anywhere in it. Case-sensitive; -1 when no tag occurs.
int FieldColumn(std::string_view field);

// One piece of the text in front of a semicolon.
struct MeasurementField {
    std::string_view text;  // the whole field, untrimmed
    int column;             // -1: no tag, the field is skipped
    int row;                // row it goes into (only meaningful with a column)
    std::size_t consumed;   // characters of the text read so far, its ";" included
};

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
        const void* semi = std::memchr(text + pos, ';', length - pos);
        if (semi == nullptr) break;
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(semi) - text);
        const std::string_view field(text + pos, stop - pos);
        pos = stop + 1;
        const int column = FieldColumn(field);
        visit(MeasurementField{field, column, row, pos});
        if (column == kFieldCount - 1) ++row;
    }
    return row - firstRow;
}

// Number of rows the text completes, without visiting the fields.
int CountCompletedRows(const char* text, std::size_t length);

// At least CountCompletedRows, found without cutting the text into fields:
// the "T8=" anywhere in it (a completed row holds one of its own). A file
// the device wrote holds exactly one per row.
std::size_t MostCompletedRows(const char* text, std::size_t length);

// Everything the reader takes from a file, for callers without a grid.
struct LoadedCell {
    int row;
    int column;
    std::string text;
};
std::vector<LoadedCell> ReadMeasurementText(const char* bytes, std::size_t count, int* completedRows = nullptr);

// Writes data to path so that either the whole new content is there or the
// old file is untouched: a temporary file in the same directory, flushed to
// disk, then renamed over the target, and the directory flushed as well. The
// new file keeps the old one's owner, group (where permitted) and mode; a new
// one gets the usual default. Through a symbolic link the file it points to
// is replaced and the link stays. A target that exists but may not be
// written, or a directory that may not be written, is refused. On failure
// returns false with the system's reason.
bool WriteFileReplacing(const std::string& path, const std::string& data, std::string& reason);
