// The chart's state: the sensor mask, process-wide under the name the
// window's routines share, and the rest of what the chart keeps between
// drawings in one object, reached through Chart().
#pragma once

#include <cstdint>

#include "chart/chart_explorer.h"
#include "chart/chart_geometry.h"
#include "chart/chart_view.h"

// Bit n: the curve of sensor n + 1 is shown (the sensor tools toggle it).
extern std::uint32_t g_sensorMask;

struct ChartState {
    ChartView view;           // the readings shown (the whole table unless the user zoomed)
    ChartExplorer explorer;   // the panel as the user explores it
    // What the last DrawChart computed.
    ChartGeometry geometry;
    int firstReading = 0;     // oldest-first index of the first reading drawn
    ChartSensorStats stats;   // per sensor over the readings drawn
    bool drawn = false;       // it reached its target (the table held a temperature)
};

// The window's one chart.
ChartState& Chart();
