#include "chart/wykresy.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/grid.h>

#include "chart/chart_geometry.h"
#include "chart/chart_scaling.h"
#include "chart/chart_state.h"
#include "chart/chart_view.h"
#include "chart/curve_path.h"
#include "data/reading_values.h"
#include "core/sensor_value.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "data/results_state.h"

namespace {

// Curve colours, sensor 1 to 8, as 0xRRGGBB.
const unsigned long kCurveColours[kSensorCount] = {0x0094FF, 0x3BD700, 0xF61B05, 0xF6D705,
                                                   0xF68605, 0xF686FF, 0x12F2AA, 0xE19637};

// The readings first .. first+count-1 (oldest first) of the results table,
// walked in order with their table rows, rows the table lacks skipped.
template <class Visit>
void ForEachHeldRow(ResultsGridTable& table, int first, int count, Visit&& visit) {
    if (count <= 0) return;
    const int tableRows = table.GetNumberRows();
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

// One pixel column of one curve: the values its readings give there.
struct ColumnValues {
    int x;
    int n;
    double first, last, low, high;
};

// What one drawing works with, kept between drawings so a full table draws
// without allocating: the curves' values per pixel column and their plans,
// the plans valid only while DrawChart runs.
struct Drawing {
    std::vector<ColumnValues> columns[kSensorCount];
    CurvePlan plans[kSensorCount];
    unsigned planned = 0;  // bit k: plans[k] belongs to this run
    bool inside = false;   // inside DrawChart
};
Drawing s_drawing;

// One pass over the readings: the range of every temperature of every cell;
// the statistics of all eight sensors and, for the sensors in mask, their
// curve values gathered per pixel column. A row's first cell with a sensor's
// tag gives its curve the row's value. The x of a reading does not depend on
// the values, so the columns can be gathered before the range is known.
void ReadReadings(int first, int count, int columns, unsigned mask, int xScale, double* lo, double* hi) {
    ChartState& chart = Chart();
    chart.stats = ChartSensorStats();
    for (int k = 0; k < kSensorCount; ++k) s_drawing.columns[k].clear();
    ResultsGridTable* const table = ResultsModel();
    double maximum = kNoValue, minimum = kNoValue;
    // Never ask the table for cells it does not have.
    const int cols = table != nullptr ? std::max(0, std::min(columns, table->GetNumberCols())) : 0;
    if (cols > 0) {
        const int originX = chart.geometry.originX;
        // Kept here, not in the chart's state, so that the compiler may keep them
        // out of memory while the columns grow.
        ChartSensorStats st;
        ForEachHeldRow(*table, first, count, [&](int i, int row) {
            const int x = MapX(i, xScale, originX);
            ForEachCellTemperature(*table, row, cols, [&](int k, int, bool firstOfRow, bool ok, double v) {
                if (ok) {
                    if (maximum == kNoValue) {
                        maximum = minimum = v;
                    } else {
                        if (v > maximum) maximum = v;
                        if (v < minimum) minimum = v;
                    }
                }
                if (!firstOfRow || !ok) return;
                if (st.count[k] == 0) {
                    st.minimum[k] = st.maximum[k] = v;
                } else {
                    if (v < st.minimum[k]) st.minimum[k] = v;
                    if (v > st.maximum[k]) st.maximum[k] = v;
                }
                ++st.count[k];
                st.sum[k] += v;
                const unsigned bit = 1u << k;
                if (!(mask & bit)) return;
                std::vector<ColumnValues>& col = s_drawing.columns[k];
                if (col.empty() || col.back().x != x) {
                    col.push_back(ColumnValues{x, 1, v, v, v, v});
                } else {
                    ColumnValues& c = col.back();
                    ++c.n;
                    c.last = v;
                    if (v < c.low) c.low = v;
                    if (v > c.high) c.high = v;
                }
            });
        });
        chart.stats = st;
    }
    *lo = minimum;
    *hi = maximum;
}

// The plans of the curves in mask from their gathered columns, now that the
// value mapping is known. The mapping never rises with the value, so a
// column's highest value gives its topmost pixel.
void PlanCurves(unsigned mask) {
    ChartState& chart = Chart();
    const int originY = chart.geometry.originY;
    const double minimum = chart.geometry.valueMin, yScale = chart.geometry.yScale;
    for (int k = 0; k < kSensorCount; ++k) {
        if (!(mask & (1u << k))) continue;
        CurvePlanner planner;
        planner.Start(&s_drawing.plans[k]);
        for (const ColumnValues& c : s_drawing.columns[k]) {
            planner.Add(wxPoint(c.x, MapY(c.first, minimum, yScale, originY)));
            if (c.n < 2) continue;
            planner.Add(wxPoint(c.x, MapY(c.high, minimum, yScale, originY)));
            planner.Add(wxPoint(c.x, MapY(c.low, minimum, yScale, originY)));
            planner.Add(wxPoint(c.x, MapY(c.last, minimum, yScale, originY)));
        }
        planner.Finish();
    }
    s_drawing.planned |= mask;
}

wxColour CurveColourOf(int sensor) {
    const unsigned long c = kCurveColours[sensor];
    return wxColour((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

}  // namespace

wxColour CurveColour(int sensor) { return CurveColourOf(sensor); }

void Wykresy::FindValueRange(int rows, int columns) {
    ChartState& chart = Chart();
    chart.geometry.rowsToPlot = rows;
    if (!s_drawing.inside) chart.firstReading = 0;
    double lo = kNoValue, hi = kNoValue;
    // Inside a drawing the same pass gathers the curves of the shown sensors.
    const unsigned mask = s_drawing.inside ? (g_sensorMask & 0xFFu) : 0u;
    const int xScale = XScale(rows, chart.geometry.horizontalLines, chart.geometry.verticalLines);
    ReadReadings(chart.firstReading, rows, columns, mask, xScale, &lo, &hi);
    RoundValueRange(&lo, &hi);
    chart.geometry.valueMin = lo;
    chart.geometry.valueMax = hi;
}

void Wykresy::DrawChart(wxDC& target) {
    ChartState& chart = Chart();
    chart.drawn = false;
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

    chart.geometry.originX = 50;
    chart.geometry.originY = h - 40;
    chart.geometry.axisTop = {50, 30};
    chart.geometry.xAxisEnd = w - 40;
    chart.geometry.yScale = 0.0;

    mem.DrawLine(chart.geometry.originX, chart.geometry.originY, chart.geometry.xAxisEnd, chart.geometry.originY);
    mem.DrawLine(chart.geometry.originX, chart.geometry.originY, chart.geometry.axisTop.x, chart.geometry.axisTop.y);

    mem.SetPen(wxPen(*wxLIGHT_GREY, 1, wxPENSTYLE_SOLID));
    chart.geometry.horizontalLines = CountHorizontalLines(h);
    for (int k = 1; k <= chart.geometry.horizontalLines; ++k) {
        const int y = chart.geometry.originY - kGridStep * k;
        mem.DrawLine(chart.geometry.originX, y, chart.geometry.xAxisEnd, y);
    }
    chart.geometry.verticalLines = CountVerticalLines(w);
    const int gridTop = chart.geometry.originY - kGridStep * chart.geometry.horizontalLines;
    for (int k = 1; k <= chart.geometry.verticalLines; ++k) {
        const int x = chart.geometry.originX + kGridStep * k;
        mem.DrawLine(x, chart.geometry.originY, x, gridTop);
    }

    mem.SetTextForeground(*wxWHITE);
    mem.DrawText("'C", 40, 10);
    mem.DrawText("nr.pomiaru", w - 90, h - 30);

    // The readings in view, oldest first: the whole table unless zoomed.
    const ChartView view = ResolveView(chart.view, HeldReadings());
    s_drawing.inside = true;
    s_drawing.planned = 0;
    chart.firstReading = view.first;
    const int columns = g_resultsTable != nullptr ? g_resultsTable->GetNumberCols() : 0;
    FindValueRange(view.count, columns);
    chart.geometry.xScale = XScale(chart.geometry.rowsToPlot, chart.geometry.horizontalLines, chart.geometry.verticalLines);
    for (const AxisLabel& l :
         XLabels(chart.geometry.rowsToPlot, chart.geometry.horizontalLines, chart.geometry.verticalLines, h, chart.firstReading))
        mem.DrawText(l.text, l.x, l.y);

    if (chart.geometry.valueMax != kNoValue && chart.geometry.valueMin != kNoValue) {
        // A target too small for the scales keeps its frame, axes and grid only.
        if (!IsDegenerateGrid(chart.geometry.horizontalLines, chart.geometry.verticalLines)) {
            chart.geometry.yScale = YScale(chart.geometry.valueMin, chart.geometry.valueMax, chart.geometry.horizontalLines);
            for (const AxisLabel& l : YLabels(chart.geometry.valueMin, chart.geometry.valueMax, chart.geometry.horizontalLines, h))
                mem.DrawText(l.text, l.x, l.y);
            const int mask = static_cast<int>(g_sensorMask);
            PlanCurves(static_cast<unsigned>(mask) & 0xFFu);
            // Few readings in a tall window get 50 pixels each and may reach
            // past the x axis; nothing is drawn right of its end.
            mem.SetClippingRegion(0, 0, chart.geometry.xAxisEnd + 1, h);
            DrawCurves(mem, kSensorCount, mask);
            mem.DestroyClippingRegion();
        }
        target.Blit(0, 0, w, h, &mem, 0, 0, wxCOPY, false);
        chart.drawn = true;
    }
    // No temperature at all: the target stays as it was.
    mem.SelectObject(wxNullBitmap);
    s_drawing.inside = false;
    s_drawing.planned = 0;
}

void Wykresy::DrawCurves(wxDC& dc, int count, int mask) {
    const int columns = g_resultsTable != nullptr ? g_resultsTable->GetNumberCols() : 0;
    for (int i = 0; i < count && i < kSensorCount; ++i)
        if (mask & (1 << i)) DrawSensorCurve(i, dc, columns);
}

void Wykresy::DrawSensorCurve(int sensor, wxDC& dc, int columns) {
    ChartState& chart = Chart();
    if (sensor < 0 || sensor >= kSensorCount) return;
    dc.SetPen(wxPen(CurveColourOf(sensor), 2, wxPENSTYLE_SOLID));
    if (chart.geometry.rowsToPlot <= 0) return;
    const unsigned bit = 1u << sensor;
    if (!s_drawing.inside || !(s_drawing.planned & bit)) {
        // Called outside a drawing: read this curve alone.
        const ChartSensorStats stats = chart.stats;
        double lo, hi;
        ReadReadings(s_drawing.inside ? chart.firstReading : 0, chart.geometry.rowsToPlot, columns, bit, chart.geometry.xScale, &lo, &hi);
        chart.stats = stats;
        PlanCurves(bit);
    }
    DrawCurvePlan(dc, s_drawing.plans[sensor]);
}
