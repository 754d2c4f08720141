// The chart panel as the user explores it: the last chart image, kept so the
// readout can move over it without a new drawing, and the pointer; the range
// of readings in view is the chart's (chart/chart_state.h). The mouse
// handlers change these through the view functions and ask for a repaint;
// the paint handler calls PaintChartPanel.
#pragma once

#include <string>

#include <wx/bitmap.h>
#include <wx/gdicmn.h>

#include "chart/chart_geometry.h"
#include "chart/chart_view.h"

class wxDC;

// What the last full drawing of the panel computed.
struct ChartSnapshot {
    bool drawn = false;  // the image holds a chart (the table held a temperature)
    wxBitmap image;      // the chart as drawn, without the readout
    ChartView view;      // the readings it shows
    int originX = 50, originY = 0, axisTopY = 30, xAxisEnd = 0, xScale = 1;
    ChartSensorStats stats;
};

struct ChartExplorer {
    ChartSnapshot last;
    bool pointerInside = false;  // over the plot area: the readout shows
    wxPoint pointer;
    bool overlayOnly = false;  // next paint: only the readout moved
    // A new chart was asked for (its data, size or curves changed) and not
    // drawn yet: no paint may show the kept image until then.
    bool fullDrawPending = true;
    bool dragging = false;
    int dragStartX = 0;
    ChartView dragStartView;
};

// Paints the panel: a new chart unless only the readout moved and no new
// chart is pending (then the kept image), and the readout over it while the
// pointer is on the plot area. No chart (no temperature) leaves dc as it was.
void PaintChartPanel(wxDC& dc, const wxSize& size);

// True when p lies on the plot area of the last chart.
bool OnPlotArea(const wxPoint& p);

// The held reading under pixel x of the last chart.
int ReadingUnder(int x);

// Draws the readout for the pointer over the last chart into dc.
void DrawReadout(wxDC& dc, const wxPoint& pointer);

// The chart as on screen, without the readout, as a PNG file written the
// safe way; false with the reason when there is no chart or writing failed.
bool SaveChartPng(const std::string& path, std::string& reason);
