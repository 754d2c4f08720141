// The layout one chart drawing computes and the curve drawing reads. Every
// DrawChart run sets all of it afresh before anything reads it; the chart
// keeps it (chart/chart_state.h).
#pragma once

constexpr int kGridStep = 50;         // pixels between grid lines, both ways
constexpr double kNoValue = -300.0;   // value max/min before any temperature was found

struct ChartPoint {
    int x;
    int y;
};

struct ChartGeometry {
    int originX = 50;                // the y axis, left end of the x axis
    int originY = 0;                 // h - 40: the x axis
    ChartPoint axisTop = {50, 30};   // upper end of the y axis
    int xAxisEnd = 0;                // w - 40
    int horizontalLines = 0;         // horizontal grid lines drawn
    int verticalLines = 0;           // vertical grid lines drawn
    int rowsToPlot = 0;              // readings in the range drawn
    double valueMax = kNoValue;      // rounded up to a whole degree, or kNoValue
    double valueMin = kNoValue;      // rounded down to a whole degree, or kNoValue
    int xScale = 1;                  // readings per grid step
    double yScale = 0.0;             // degrees per grid step
};

// Per sensor (0..7), over the readings drawn: the values its curve takes
// (a row's first cell with the sensor's tag), with their min, max and sum.
struct ChartSensorStats {
    int count[8] = {};
    double minimum[8] = {};
    double maximum[8] = {};
    double sum[8] = {};
};
