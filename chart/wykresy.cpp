#include "chart/wykresy.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/grid.h>

#include "app/shared_state.h"
#include "chart/chart_geometry.h"
#include "chart/chart_scaling.h"
#include "chart/chart_view.h"
#include "chart/curve_path.h"
#include "chart/sensor_value.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"

ChartView g_chartView;

namespace {

// Curve colours, sensor 1 to 8, as 0xRRGGBB.
const unsigned long kCurveColours[kSensorCount] = {0x0094FF, 0x3BD700, 0xF61B05, 0xF6D705,
                                                   0xF68605, 0xF686FF, 0x12F2AA, 0xE19637};

// The plans of the curves of one drawing, kept between drawings so a full
// table draws without allocating; valid only while DrawChart runs.
CurvePlan g_plans[kSensorCount];
unsigned g_planned = 0;  // bit k: g_plans[k] belongs to this run
bool g_drawing = false;  // inside DrawChart

// The readings first .. first+count-1 (oldest first) of the results table,
// walked in order with their table rows, rows the table lacks skipped.
template <class Visit>
void ForEachHeldRow(int first, int count, Visit&& visit) {
    if (g_resultsTable == nullptr || count <= 0) return;
    wxGridTableBase* table = g_resultsTable->GetTable();
    if (table == nullptr) return;
    const int tableRows = table->GetNumberRows();
    const int held = HeldReadings();
    // Not wrapped: reading i is row i. Wrapped: the rows run from the
    // counter to the end and on from row 0.
    const int wrapAt = held > 0 ? held : 1;
    int row = HeldReadingRow(first < held ? first : 0);
    if (first >= held) row = first;  // beyond what is held (a counter past the table): rows as given
    for (int i = 0; i < count; ++i) {
        if (row < tableRows) visit(i, row);
        ++row;
        if (first + i + 1 < held && row == wrapAt) row = 0;
    }
}

// Every sensor temperature of one row, cell by cell in column order:
// take(k, ok, v) for each sensor tag k a cell carries (ok: it reads as a number).
template <class Take>
void ForEachRowValue(wxGridTableBase* table, const ResultsGridTable* records, int row, int columns, Take&& take) {
    if (records != nullptr) {
        // The table keeps each cell's temperatures parsed: no text is read.
        const CellRecord* cells = records->RowRecords(row);
        for (int c = 0; c < columns; ++c) {
            const CellRecord& cell = cells[c];
            for (unsigned tags = cell.tags; tags != 0; tags &= tags - 1) {
                const int k = __builtin_ctz(tags);
                double v = 0;
                const bool ok = records->Value(cell, k, &v);
                take(k, ok, v);
            }
        }
        return;
    }
    for (int c = 0; c < columns; ++c) {
        const wxString cell = table->GetValue(row, c);
        const std::wstring& text = cell.ToStdWstring();
        std::size_t start[kSensorCount];
        const unsigned tags = FindSensorTags(text.data(), text.size(), start);
        if (tags == 0) continue;
        const wchar_t* end = text.data() + text.size();
        for (int k = 0; k < kSensorCount; ++k) {
            if (!(tags & (1u << k))) continue;
            double v = 0;
            const bool ok = SensorNumber(text.data() + start[k], end, &v);
            take(k, ok, v);
        }
    }
}

struct TableAccess {
    wxGridTableBase* table = nullptr;
    const ResultsGridTable* records = nullptr;
    int columns = 0;
};

TableAccess Access(int columns) {
    TableAccess a;
    if (g_resultsTable == nullptr) return a;
    a.table = g_resultsTable->GetTable();
    if (a.table == nullptr) return a;
    a.records = dynamic_cast<const ResultsGridTable*>(a.table);
    // Never ask the table for cells it does not have.
    a.columns = std::max(0, std::min(columns, a.table->GetNumberCols()));
    return a;
}

// Range of every temperature of every cell of the readings.
void ReadRange(int first, int count, int columns, double* lo, double* hi) {
    const TableAccess a = Access(columns);
    double maximum = kNoValue, minimum = kNoValue;
    if (a.table != nullptr && a.columns > 0) {
        ForEachHeldRow(first, count, [&](int, int row) {
            ForEachRowValue(a.table, a.records, row, a.columns, [&](int, bool ok, double v) {
                if (!ok) return;
                if (maximum == kNoValue) {
                    maximum = minimum = v;
                } else {
                    if (v > maximum) maximum = v;
                    if (v < minimum) minimum = v;
                }
            });
        });
    }
    *lo = minimum;
    *hi = maximum;
}

// The curves of the sensors in mask, and the statistics of all eight, in one
// pass over the readings: each row's first cell with a sensor's tag gives its
// curve the row's value.
void PlanCurves(int first, int count, int columns, unsigned mask) {
    g_chartStats = ChartSensorStats();
    CurvePlanner planners[kSensorCount];
    for (int k = 0; k < kSensorCount; ++k)
        if (mask & (1u << k)) planners[k].Start(&g_plans[k]);
    const TableAccess a = Access(columns);
    if (a.table != nullptr && a.columns > 0) {
        const int originX = g_chartOriginX, originY = g_chartOriginY, xScale = g_chartXScale;
        const double minimum = g_chartValueMin, yScale = g_chartYScale;
        ChartSensorStats& st = g_chartStats;
        ForEachHeldRow(first, count, [&](int i, int row) {
            unsigned seen = 0;
            int x = -1;
            ForEachRowValue(a.table, a.records, row, a.columns, [&](int k, bool ok, double v) {
                const unsigned bit = 1u << k;
                if (seen & bit) return;
                seen |= bit;
                if (!ok) return;
                if (st.count[k] == 0) {
                    st.minimum[k] = st.maximum[k] = v;
                } else {
                    st.minimum[k] = std::min(st.minimum[k], v);
                    st.maximum[k] = std::max(st.maximum[k], v);
                }
                ++st.count[k];
                st.sum[k] += v;
                if (mask & bit) {
                    if (x < 0) x = MapX(i, xScale, originX);
                    planners[k].Add(wxPoint(x, MapY(v, minimum, yScale, originY)));
                }
            });
        });
    }
    for (int k = 0; k < kSensorCount; ++k)
        if (mask & (1u << k)) planners[k].Finish();
    g_planned = mask;
}

wxColour CurveColourOf(int sensor) {
    const unsigned long c = kCurveColours[sensor];
    return wxColour((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

}  // namespace

wxColour CurveColour(int sensor) { return CurveColourOf(sensor); }

void Wykresy::FindValueRange(int rows, int columns) {
    g_chartRowsToPlot = rows;
    if (!g_drawing) g_chartFirstReading = 0;
    double lo = kNoValue, hi = kNoValue;
    ReadRange(g_chartFirstReading, rows, columns, &lo, &hi);
    RoundValueRange(&lo, &hi);
    g_chartValueMin = lo;
    g_chartValueMax = hi;
}

void Wykresy::DrawChart(wxDC& target) {
    g_chartDrawn = false;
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

    // The readings in view, oldest first: the whole table unless zoomed.
    const ChartView view = ResolveView(g_chartView, HeldReadings());
    g_drawing = true;
    g_planned = 0;
    g_chartFirstReading = view.first;
    const int columns = g_resultsTable != nullptr ? g_resultsTable->GetNumberCols() : 0;
    FindValueRange(view.count, columns);
    g_chartXScale = XScale(g_chartRowsToPlot, g_chartHorizontalLines, g_chartVerticalLines);
    for (const AxisLabel& l :
         XLabels(g_chartRowsToPlot, g_chartHorizontalLines, g_chartVerticalLines, h, g_chartFirstReading))
        mem.DrawText(l.text, l.x, l.y);

    if (g_chartValueMax != kNoValue && g_chartValueMin != kNoValue) {
        // A target too small for the scales keeps its frame, axes and grid only.
        if (!IsDegenerateGrid(g_chartHorizontalLines, g_chartVerticalLines)) {
            g_chartYScale = YScale(g_chartValueMin, g_chartValueMax, g_chartHorizontalLines);
            for (const AxisLabel& l : YLabels(g_chartValueMin, g_chartValueMax, g_chartHorizontalLines, h))
                mem.DrawText(l.text, l.x, l.y);
            const int mask = static_cast<int>(g_sensorMask);
            PlanCurves(g_chartFirstReading, g_chartRowsToPlot, columns, static_cast<unsigned>(mask) & 0xFFu);
            // Few readings in a tall window get 50 pixels each and may reach
            // past the x axis; nothing is drawn right of its end.
            mem.SetClippingRegion(0, 0, g_chartXAxisEnd + 1, h);
            DrawCurves(mem, kSensorCount, mask);
            mem.DestroyClippingRegion();
        }
        target.Blit(0, 0, w, h, &mem, 0, 0, wxCOPY, false);
        g_chartDrawn = true;
    }
    // No temperature at all: the target stays as it was.
    mem.SelectObject(wxNullBitmap);
    g_drawing = false;
    g_planned = 0;
}

void Wykresy::DrawCurves(wxDC& dc, int count, int mask) {
    const int columns = g_resultsTable != nullptr ? g_resultsTable->GetNumberCols() : 0;
    for (int i = 0; i < count && i < kSensorCount; ++i)
        if (mask & (1 << i)) DrawSensorCurve(i, dc, columns);
}

void Wykresy::DrawSensorCurve(int sensor, wxDC& dc, int columns) {
    if (sensor < 0 || sensor >= kSensorCount) return;
    dc.SetPen(wxPen(CurveColourOf(sensor), 2, wxPENSTYLE_SOLID));
    if (g_chartRowsToPlot <= 0) return;
    const unsigned bit = 1u << sensor;
    if (!g_drawing || !(g_planned & bit)) {
        // Called outside a drawing: plan this curve alone.
        const ChartSensorStats stats = g_chartStats;
        const unsigned planned = g_planned;
        PlanCurves(g_drawing ? g_chartFirstReading : 0, g_chartRowsToPlot, columns, bit);
        g_chartStats = stats;
        g_planned = planned | (g_drawing ? bit : 0u);
    }
    DrawCurvePlan(dc, g_plans[sensor]);
}
