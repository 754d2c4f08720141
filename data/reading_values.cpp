/*
 * Gathers one row's sensor values by filtering the cell walk of ForEachCellTemperature.
 */
#include "data/reading_values.h"

ReadingSensors SensorsOfRow(const ResultsGridTable& table, int row) {
    ReadingSensors r;
    ResultsGridTable& counts = const_cast<ResultsGridTable&>(table);  // the counts are not const in wx
    ForEachCellTemperature(table, row, counts.GetNumberCols(), [&](int k, int column, bool first, bool ok, double v) {
        // A first cell without a temperature still claims its tag, so no later cell replaces it.
        if (!first) return;
        r.tagged |= 1u << k;
        r.column[k] = column;
        if (ok) {
            r.valued |= 1u << k;
            r.value[k] = v;
        }
    });
    return r;
}
