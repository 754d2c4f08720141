/*
 * Turns one held reading into the text lines of the readout box. ReadoutOf maps the reading to its
 * table row and collects number, time and sensor values; ReadoutLines combines those with the
 * statistics of the drawn range, using FormatReadoutValue for each number.
 */
#include "chart/chart_readout.h"

#include <charconv>
#include <cmath>

#include "data/reading_values.h"
#include "data/latin1.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"

namespace {

// The text after tag in cell (row, col), UTF-8.
std::string TextAfterTag(const ResultsGridTable& table, int row, int col, std::string_view tag) {
    std::string cell, out;
    table.AppendCellBytes(row, col, cell);
    AppendLatin1AsUtf8(out, AfterTag(cell, tag));
    return out;
}

}  // namespace

ChartReadout ReadoutOf(int reading) {
    ChartReadout r;
    ResultsGridTable* const table = ResultsModel();
    // Both early returns leave reading at -1, which tells the caller there is nothing to show.
    if (table == nullptr || reading < 0 || reading >= HeldReadings()) return r;
    const int row = HeldReadingRow(reading);
    if (row >= table->GetNumberRows()) return r;
    r.reading = reading;
    r.row = row;
    const int cols = table->GetNumberCols();
    if (cols > 0) r.number = TextAfterTag(*table, row, 0, "N:");
    if (cols > 1) r.time = TextAfterTag(*table, row, 1, "Time:");
    const ReadingSensors sensors = SensorsOfRow(*table, row);
    for (int k = 0; k < kSensorCount; ++k) {
        r.has[k] = (sensors.valued >> k) & 1u;
        if (r.has[k]) r.value[k] = sensors.value[k];
    }
    return r;
}

std::string FormatReadoutValue(double v) {
    char buf[64];
    // to_chars ignores the locale, so the decimal separator is a point.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    std::string s(buf, res.ptr);
    // A small negative such as -0.004 rounds to "-0.00"; the sign is dropped here, and the next
    // step shortens the result to "0.0".
    if (s == "-0.00") s = "0.00";
    if (s.size() > 3 && s.back() == '0') s.pop_back();  // 19.70 -> 19.7, 20.00 -> 20.0
    return s;
}

std::vector<ReadoutLine> ReadoutLines(const ChartReadout& r, unsigned shownMask, const ChartSensorStats& stats) {
    std::vector<ReadoutLine> lines;
    lines.push_back({"numer: " + r.number + "   czas: " + r.time, -1, false});
    for (int k = 0; k < kSensorCount; ++k) {
        const bool shown = (shownMask & (1u << k)) != 0;
        std::string text = "czujnik" + std::to_string(k + 1) + ": " + (r.has[k] ? FormatReadoutValue(r.value[k]) : "brak");
        // The count check also keeps the mean below from dividing by zero.
        if (shown && stats.count[k] > 0) {
            text += "   min " + FormatReadoutValue(stats.minimum[k]) + "  maks " + FormatReadoutValue(stats.maximum[k]) +
                    "  śr. " + FormatReadoutValue(stats.sum[k] / stats.count[k]);
        }
        // A hidden sensor keeps its line and current value but loses the statistics and is dimmed.
        lines.push_back({text, k, !shown});
    }
    return lines;
}
