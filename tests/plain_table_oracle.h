// The oracle for the results model: what a reading gives the chart, and what
// a save writes, read straight from the texts of a plain string table (the
// toolkit's own) by the sensor value rule. Tests fill a plain grid and the
// model's grid alike and compare the model's answers with these.
#pragma once

#include <algorithm>
#include <string>

#include <wx/grid.h>

#include "chart/chart_geometry.h"
#include "core/sensor_value.h"
#include "data/latin1.h"
#include "data/reading_order.h"

// One reading's sensors as the texts give them: the row's first cell with
// the sensor's tag decides.
struct TextReading {
    unsigned tagged = 0, valued = 0;
    int column[kSensorCount] = {};
    double value[kSensorCount] = {};
};

inline TextReading ReadingFromTexts(wxGrid* g, int row) {
    TextReading r;
    for (int k = 1; k <= kSensorCount; ++k) {
        const wxString tag = wxString::Format("T%d=", k);
        for (int c = 0; c < g->GetNumberCols(); ++c) {
            const wxString text = g->GetCellValue(row, c);
            if (!text.Contains(tag)) continue;
            r.tagged |= 1u << (k - 1);
            r.column[k - 1] = c;
            if (SensorValue(text, k, &r.value[k - 1])) r.valued |= 1u << (k - 1);
            break;
        }
    }
    return r;
}

// The chart's value range (every temperature of every cell, before
// rounding) and per-sensor statistics over the table's rows 0 .. count-1.
inline void ChartInputsFromTexts(wxGrid* g, int count, double* lo, double* hi, ChartSensorStats* stats) {
    *lo = *hi = kNoValue;
    *stats = ChartSensorStats();
    const int rows = std::min(count, g->GetNumberRows());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < g->GetNumberCols(); ++c)
            for (int k = 1; k <= kSensorCount; ++k) {
                double v;
                if (!g->GetCellValue(r, c).Contains(wxString::Format("T%d=", k)) ||
                    !SensorValue(g->GetCellValue(r, c), k, &v))
                    continue;
                if (*hi == kNoValue) *lo = *hi = v;
                *lo = std::min(*lo, v);
                *hi = std::max(*hi, v);
            }
        const TextReading t = ReadingFromTexts(g, r);
        for (int k = 0; k < kSensorCount; ++k) {
            if (!((t.valued >> k) & 1u)) continue;
            const double v = t.value[k];
            stats->minimum[k] = stats->count[k] == 0 ? v : std::min(stats->minimum[k], v);
            stats->maximum[k] = stats->count[k] == 0 ? v : std::max(stats->maximum[k], v);
            ++stats->count[k];
            stats->sum[k] += v;
        }
    }
}

// The measurement file's text for the held readings, from the texts.
inline std::string MeasurementTextFromTexts(wxGrid* g) {
    std::string out;
    const int rows = std::min(HeldReadings(), g->GetNumberRows());
    for (int i = 0; i < rows; ++i)
        for (int k = 0; k < g->GetNumberCols(); ++k) {
            AppendLatin1(out, g->GetCellValue(HeldReadingRow(i), k));
            out.push_back(';');
        }
    return out;
}
