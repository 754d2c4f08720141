// The results table as a spreadsheet file (CSV, RFC 4180, UTF-8): a header
// line, then one line per held reading, oldest first, with the reading's
// number, its time and the eight sensors as plain numbers.
#pragma once

#include <string>
#include <string_view>

#include "core/csv_fields.h"

class ResultsGridTable;

// The whole file for the readings the table holds (data/reading_order.h).
std::string BuildCsvText(const ResultsGridTable& table, CsvDialect dialect);

// What the save dialog's choice writes: its file type (0 measurement file,
// 1 CSV, 2 CSV with semicolons), except that a name ending in ".csv" typed
// with the first type is taken as the first CSV type.
enum class SaveFormat { kMeasurement, kCsvComma, kCsvSemicolon };
SaveFormat ChosenSaveFormat(int filterIndex, std::string_view path);

// Where a confirmed save dialog's choice goes, in its format: a spreadsheet
// file named without an extension or with the measurement file's ".txt"
// gets ".csv", so no measurement file's name receives spreadsheet text.
struct SaveTarget {
    SaveFormat format;
    std::string path;
};
SaveTarget ChosenSaveTarget(int filterIndex, std::string_view path);

// The name the save dialog shows once file type filterIndex is chosen: the
// type's extension in place of none or of the other type's.
std::string NameForSaveType(int filterIndex, std::string_view name);

