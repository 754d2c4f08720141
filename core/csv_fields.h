// The fields of a spreadsheet file (CSV, RFC 4180, UTF-8) made from a
// reading's cells: shared by the window's export and the logger's web view.
#pragma once

#include <string>
#include <string_view>

enum class CsvDialect {
    kComma,      // "," between fields, "." in numbers
    kSemicolon,  // ";" between fields, "," in numbers (spreadsheets set up for Polish)
};

// The sensor's temperature in a cell's bytes (ISO 8859-1) as a plain number
// written as the device sent it: the chart's rule decides whether the cell
// holds one and which characters form it; a "+" sign is dropped, as is the
// sign of a zero, and the decimal point follows the dialect. False when the
// cell holds no temperature for sensor (1..8).
bool CsvSensorNumber(std::string_view cell, int sensor, CsvDialect dialect, std::string* out);

// Appends one field (UTF-8), quoted when it holds the delimiter, a quote or
// a line break.
void AppendCsvField(std::string& out, std::string_view field, char delimiter);

// Latin-1 bytes (as the device and the files hold them) as UTF-8.
void AppendLatin1AsUtf8(std::string& out, std::string_view latin1);
