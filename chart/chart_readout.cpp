#include "chart/chart_readout.h"

#include <charconv>
#include <cstring>
#include <cmath>

#include <wx/grid.h>

#include "app/shared_state.h"
#include "data/latin1.h"
#include "data/reading_order.h"

namespace {

std::string AfterTag(const wxString& cell, const char* tag) {
    const int at = cell.Find(tag);
    if (at == wxNOT_FOUND) return std::string();
    return std::string(cell.Mid(static_cast<size_t>(at) + std::strlen(tag)).utf8_str());
}

}  // namespace

ChartReadout ReadoutOf(int reading) {
    ChartReadout r;
    if (g_resultsTable == nullptr || reading < 0 || reading >= HeldReadings()) return r;
    wxGridTableBase* table = g_resultsTable->GetTable();
    const int row = HeldReadingRow(reading);
    if (table == nullptr || row >= table->GetNumberRows()) return r;
    r.reading = reading;
    r.row = row;
    const int cols = table->GetNumberCols();
    if (cols > 0) r.number = AfterTag(table->GetValue(row, 0), "N:");
    if (cols > 1) r.time = AfterTag(table->GetValue(row, 1), "Time:");
    // As the curve reads it: the row's first cell with the sensor's tag.
    unsigned seen = 0;
    for (int c = 0; c < cols && seen != 0xFFu; ++c) {
        const wxString cell = table->GetValue(row, c);
        const std::wstring& text = cell.ToStdWstring();
        std::size_t start[kSensorCount];
        const unsigned tags = FindSensorTags(text.data(), text.size(), start) & ~seen;
        for (int k = 0; k < kSensorCount; ++k) {
            if (!(tags & (1u << k))) continue;
            seen |= 1u << k;
            r.has[k] = SensorNumber(text.data() + start[k], text.data() + text.size(), &r.value[k]);
        }
    }
    return r;
}

std::string FormatReadoutValue(double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    std::string s(buf, res.ptr);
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
        if (shown && stats.count[k] > 0) {
            text += "   min " + FormatReadoutValue(stats.minimum[k]) + "  maks " + FormatReadoutValue(stats.maximum[k]) +
                    "  śr. " + FormatReadoutValue(stats.sum[k] / stats.count[k]);
        }
        lines.push_back({text, k, !shown});
    }
    return lines;
}
