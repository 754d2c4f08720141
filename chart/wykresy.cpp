#include "chart/wykresy.h"

#include <cmath>
#include <limits>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/grid.h>

#include "app/shared_state.h"
#include "chart/chart_geometry.h"
#include "chart/chart_scaling.h"
#include "chart/curve_path.h"
#include "chart/sensor_value.h"
#include "data/results_grid_table.h"

namespace {

// Curve colours, sensor 1 to 8, as 0xRRGGBB.
const unsigned long kCurveColours[kSensorCount] = {0x0094FF, 0x3BD700, 0xF61B05, 0xF6D705,
                                                   0xF68605, 0xF686FF, 0x12F2AA, 0xE19637};

wxColour CurveColour(int sensor) {
    const unsigned long c = kCurveColours[sensor];
    return wxColour((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

// The temperatures of one drawing: per sensor and row, the value of the
// row's first cell carrying the sensor's tag, NaN where the row adds no
// point. Filled by the range pass so each cell is read once per drawing;
// only valid while DrawChart runs and released when it ends.
struct Readings {
    int rows = 0;
    std::vector<double> values[kSensorCount];
    std::vector<int> rowX;  // x of each row, shared by the eight curves
    void Release() {
        rows = 0;
        for (std::vector<double>& v : values) std::vector<double>().swap(v);
        std::vector<int>().swap(rowX);
    }
};

Readings g_readings;
bool g_drawing = false;  // inside DrawChart: g_readings belong to this run

// Reads rows 0..rows-1, columns 0..columns-1 of the results table once.
// Every temperature of every cell widens [*lo, *hi] (kNoValue until the first
// one); out, when given, receives the per-sensor curve values.
void ReadTable(int rows, int columns, double* lo, double* hi, Readings* out) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (out != nullptr) {
        out->rows = rows > 0 ? rows : 0;
        for (std::vector<double>& v : out->values) v.assign(out->rows, kNaN);
    }
    if (g_resultsTable == nullptr || rows <= 0 || columns <= 0) return;
    wxGridTableBase* table = g_resultsTable->GetTable();
    if (table == nullptr) return;
    // Never ask the table for cells it does not have.
    const int readRows = std::min(rows, table->GetNumberRows());
    const int readCols = std::min(columns, table->GetNumberCols());
    double maximum = *hi, minimum = *lo;
    // One temperature of row r for sensor k (ok: it reads as a number). It
    // widens the range; the row's first cell with the sensor's tag gives the
    // curve its value (seen: the sensors met so far in the row).
    auto take = [&](int r, int k, bool ok, const double& v, unsigned& seen) {
        if (ok) {
            if (maximum == kNoValue) {
                maximum = minimum = v;
            } else {
                if (v > maximum) maximum = v;
                if (v < minimum) minimum = v;
            }
        }
        const unsigned bit = 1u << k;
        if (out != nullptr && !(seen & bit)) {
            seen |= bit;
            if (ok) out->values[k][r] = v;
        }
    };
    if (const ResultsGridTable* records = dynamic_cast<const ResultsGridTable*>(table)) {
        // The table keeps each cell's temperatures parsed: no text is read.
        for (int r = 0; r < readRows; ++r) {
            const CellRecord* row = records->RowRecords(r);
            unsigned seen = 0;
            for (int c = 0; c < readCols; ++c) {
                const CellRecord& cell = row[c];
                if (cell.tags == 0) continue;
                for (unsigned tags = cell.tags; tags != 0; tags &= tags - 1) {
                    const int k = __builtin_ctz(tags);
                    double v;
                    const bool ok = records->Value(cell, k, &v);
                    take(r, k, ok, v, seen);
                }
            }
        }
    } else {
        for (int r = 0; r < readRows; ++r) {
            unsigned seen = 0;  // sensors whose first tagged cell in this row was met
            for (int c = 0; c < readCols; ++c) {
                const wxString cell = table->GetValue(r, c);
                const std::wstring& text = cell.ToStdWstring();
                std::size_t start[kSensorCount];
                const unsigned tags = FindSensorTags(text.data(), text.size(), start);
                if (tags == 0) continue;
                const wchar_t* end = text.data() + text.size();
                for (int k = 0; k < kSensorCount; ++k) {
                    if (!(tags & (1u << k))) continue;
                    double v;
                    const bool ok = SensorNumber(text.data() + start[k], end, &v);
                    take(r, k, ok, v, seen);
                }
            }
        }
    }
    *hi = maximum;
    *lo = minimum;
}

}  // namespace

void Wykresy::FindValueRange(int rows, int columns) {
    g_chartRowsToPlot = rows;
    double lo = kNoValue, hi = kNoValue;
    ReadTable(rows, columns, &lo, &hi, g_drawing ? &g_readings : nullptr);
    RoundValueRange(&lo, &hi);
    g_chartValueMin = lo;
    g_chartValueMax = hi;
}

void Wykresy::DrawChart(wxDC& target) {
    const wxSize size = target.GetSize();
    const int w = size.GetWidth();
    const int h = size.GetHeight();
    if (w <= 0 || h <= 0) return;

    wxBitmap bitmap(w, h, -1);
    if (!bitmap.IsOk()) return;
    wxMemoryDC mem;
    mem.SelectObject(bitmap);
    // Crisp lines: a curve drawn per pixel column must give the same pixels
    // as one segment per reading, which only holds without antialiasing.
    if (wxGraphicsContext* gc = mem.GetGraphicsContext()) gc->SetAntialiasMode(wxANTIALIAS_NONE);
    mem.SetBackgroundMode(wxTRANSPARENT);

    // Black image, light grey frame.
    mem.SetPen(wxPen(*wxLIGHT_GREY, 2, wxPENSTYLE_SOLID));
    mem.SetBrush(wxBrush(*wxBLACK, wxBRUSHSTYLE_SOLID));
    mem.DrawRectangle(0, 0, w, h);

    g_chartOriginX = 50;
    g_chartOriginY = h - 40;
    g_chartAxisTop = {50, 30};
    g_chartXAxisEnd = w - 40;
    g_chartYScale = 0.0;

    mem.DrawLine(g_chartOriginX, g_chartOriginY, g_chartXAxisEnd, g_chartOriginY);
    mem.DrawLine(g_chartOriginX, g_chartOriginY, g_chartAxisTop.x, g_chartAxisTop.y);

    mem.SetPen(wxPen(*wxLIGHT_GREY, 1, wxPENSTYLE_SOLID));
    g_chartHorizontalLines = CountHorizontalLines(h);
    for (int k = 1; k <= g_chartHorizontalLines; ++k) {
        const int y = g_chartOriginY - kGridStep * k;
        mem.DrawLine(g_chartOriginX, y, g_chartXAxisEnd, y);
    }
    g_chartVerticalLines = CountVerticalLines(w);
    const int gridTop = g_chartOriginY - kGridStep * g_chartHorizontalLines;
    for (int k = 1; k <= g_chartVerticalLines; ++k) {
        const int x = g_chartOriginX + kGridStep * k;
        mem.DrawLine(x, g_chartOriginY, x, gridTop);
    }

    mem.SetTextForeground(*wxWHITE);
    mem.DrawText("'C", 40, 10);
    mem.DrawText("nr.pomiaru", w - 90, h - 30);

    g_drawing = true;
    const int columns = g_resultsTable != nullptr ? g_resultsTable->GetNumberCols() : 0;
    FindValueRange(g_measureCount, columns);
    g_chartXScale = XScale(g_chartRowsToPlot, g_chartHorizontalLines, g_chartVerticalLines);
    for (const AxisLabel& l : XLabels(g_chartRowsToPlot, g_chartHorizontalLines, g_chartVerticalLines, h))
        mem.DrawText(l.text, l.x, l.y);

    if (g_chartValueMax != kNoValue && g_chartValueMin != kNoValue) {
        // A target too small for the scales keeps its frame, axes and grid only.
        if (!IsDegenerateGrid(g_chartHorizontalLines, g_chartVerticalLines)) {
            g_chartYScale = YScale(g_chartValueMin, g_chartValueMax, g_chartHorizontalLines);
            for (const AxisLabel& l : YLabels(g_chartValueMin, g_chartValueMax, g_chartHorizontalLines, h))
                mem.DrawText(l.text, l.x, l.y);
            DrawCurves(mem, kSensorCount, static_cast<int>(g_sensorMask));
        }
        target.Blit(0, 0, w, h, &mem, 0, 0, wxCOPY, false);
    }
    // No temperature at all: the target stays as it was.
    mem.SelectObject(wxNullBitmap);
    g_drawing = false;
    g_readings.Release();
}

void Wykresy::DrawCurves(wxDC& dc, int count, int mask) {
    const int columns = g_resultsTable != nullptr ? g_resultsTable->GetNumberCols() : 0;
    for (int i = 0; i < count && i < kSensorCount; ++i)
        if (mask & (1 << i)) DrawSensorCurve(i, dc, columns);
}

void Wykresy::DrawSensorCurve(int sensor, wxDC& dc, int columns) {
    if (sensor < 0 || sensor >= kSensorCount) return;
    dc.SetPen(wxPen(CurveColour(sensor), 2, wxPENSTYLE_SOLID));
    const int rows = g_chartRowsToPlot;
    if (rows <= 0) return;

    Readings own;
    Readings* readings = &g_readings;
    if (!g_drawing || g_readings.rows != rows) {
        // Called outside a drawing: read the table for this curve alone.
        double lo = kNoValue, hi = kNoValue;
        ReadTable(rows, columns, &lo, &hi, &own);
        readings = &own;
    }
    const std::vector<double>& values = readings->values[sensor];
    std::vector<int>& rowX = readings->rowX;
    if (static_cast<int>(rowX.size()) != rows) {
        rowX.resize(rows);
        for (int r = 0; r < rows; ++r) rowX[r] = MapX(r, g_chartXScale, g_chartOriginX);
    }

    std::vector<wxPoint> points;
    points.reserve(rows);
    for (int r = 0; r < rows; ++r) {
        const double v = values[r];
        if (std::isnan(v)) continue;
        points.emplace_back(rowX[r], MapY(v, g_chartValueMin, g_chartYScale, g_chartOriginY));
    }
    CurvePlan plan;
    PlanCurve(points.data(), points.size(), &plan);
    DrawCurvePlan(dc, plan);
}
