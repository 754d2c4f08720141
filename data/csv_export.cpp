/*
 * Builds the CSV text of the results table and settles format and file name when saving. Rows
 * follow the order of the held readings, not of the grid, and each line gets all ten fields, empty
 * ones included, so the columns stay aligned with the titles. The dialect sets the delimiter and
 * is passed on to the number formatting.
 */
#include "data/csv_export.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "data/reading_values.h"
#include "platform/c_runtime.h"
#include "core/sensor_value.h"
#include "data/latin1.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "data/save_name.h"

std::string BuildCsvText(const ResultsGridTable& table, CsvDialect dialect) {
    const char delimiter = dialect == CsvDialect::kComma ? ',' : ';';
    static const char* const kTitles[] = {"numer",    "czas",     "czujnik1", "czujnik2", "czujnik3",
                                          "czujnik4", "czujnik5", "czujnik6", "czujnik7", "czujnik8"};
    std::string out;
    for (int i = 0; i < 10; ++i) {
        if (i > 0) out.push_back(delimiter);
        AppendCsvField(out, kTitles[i], delimiter);
    }
    out.append("\r\n");

    ResultsGridTable& cells = const_cast<ResultsGridTable&>(table);  // the counts are not const in wx
    const int cols = cells.GetNumberCols();
    const int rows = std::min(HeldReadings(), cells.GetNumberRows());
    // An empty table still gives the title line.
    if (rows <= 0 || cols <= 0) return out;
    out.reserve(out.size() + static_cast<std::size_t>(rows) * 80);
    std::string cell, field, number;
    for (int i = 0; i < rows; ++i) {
        const int r = HeldReadingRow(i);
        // Number and time: the text after their tags in their own columns.
        for (int c = 0; c < 2; ++c) {
            if (c > 0) out.push_back(delimiter);
            cell.clear();
            if (c < cols) table.AppendCellBytes(r, c, cell);
            field.clear();
            AppendLatin1AsUtf8(field, AfterTag(cell, c == 0 ? "N:" : "Time:"));
            AppendCsvField(out, field, delimiter);
        }
        // Each sensor as the chart reads the reading.
        const ReadingSensors sensors = SensorsOfRow(table, r);
        for (int k = 0; k < kSensorCount; ++k) {
            out.push_back(delimiter);
            // The delimiter is already out, so a sensor without a value leaves an empty field and
            // the later ones keep their columns.
            if (!((sensors.valued >> k) & 1u)) continue;
            cell.clear();
            // The value is taken from the column noted for this sensor, which need not be the one
            // at its own position.
            table.AppendCellBytes(r, sensors.column[k], cell);
            if (CsvSensorNumber(cell, k + 1, dialect, &number)) AppendCsvField(out, number, delimiter);
        }
        out.append("\r\n");
    }
    return out;
}

// An explicit CSV filter wins over the name; with another index the extension decides, so "a.csv"
// under filter 0 is still saved as comma CSV.
SaveFormat ChosenSaveFormat(int filterIndex, std::string_view path) {
    if (filterIndex == 1) return SaveFormat::kCsvComma;
    if (filterIndex == 2) return SaveFormat::kCsvSemicolon;
    return NameExtension(path) == ".csv" ? SaveFormat::kCsvComma : SaveFormat::kMeasurement;
}

SaveTarget ChosenSaveTarget(int filterIndex, std::string_view path) {
    const SaveFormat format = ChosenSaveFormat(filterIndex, path);
    // A measurement file keeps the path exactly as given; only CSV names go through the extension
    // rule.
    if (format == SaveFormat::kMeasurement) return {format, std::string(path)};
    return {format, WithTypeExtension(path, ".csv", {"", ".txt"})};
}

std::string NameForSaveType(int filterIndex, std::string_view name) {
    if (filterIndex == 0) return WithTypeExtension(name, ".txt", {"", ".csv"});
    return WithTypeExtension(name, ".csv", {"", ".txt"});
}
