// What one reading (a row of the results model) gives the chart: sensor k's
// temperature is the one of the row's first cell with the tag of sensor k,
// whatever other cells carry that tag. The chart, its readout and the
// spreadsheet export read a reading's values through here.
#pragma once

#include <string_view>

#include "core/measurement_fields.h"
#include "core/sensor_value.h"
#include "data/results_grid_table.h"

// Every sensor tag of every cell of row, cell by cell in column order:
// take(sensor 0..7, column, first, ok, value), where first tells the row's
// first cell with that tag (the one that gives the reading its value) and ok
// that the cell holds a temperature for it. columns: at most the table's.
template <class Take>
inline void ForEachCellTemperature(const ResultsGridTable& table, int row, int columns, Take&& take) {
    // The table keeps each cell's temperatures parsed: no text is read.
    const CellRecord* cells = table.RowRecords(row);
    unsigned seen = 0;
    for (int c = 0; c < columns; ++c) {
        const CellRecord& cell = cells[c];
        for (unsigned tags = cell.tags; tags != 0; tags &= tags - 1) {
            const int k = __builtin_ctz(tags);
            double v = 0;
            const bool ok = table.Value(cell, k, &v);
            const unsigned bit = 1u << k;
            const bool first = !(seen & bit);
            seen |= bit;
            take(k, c, first, ok, v);
        }
    }
}

// The eight sensors of one reading.
struct ReadingSensors {
    unsigned tagged = 0;  // bit k: a cell carries the tag of sensor k+1
    unsigned valued = 0;  // bit k: the reading has a temperature for sensor k+1
    int column[kSensorCount] = {};     // the cell that gives sensor k+1 its value (bit set in tagged)
    double value[kSensorCount] = {};   // its temperature (bit set in valued)
};
ReadingSensors SensorsOfRow(const ResultsGridTable& table, int row);

