// The layout one chart drawing computes and the curve drawing reads. Every
// DrawChart run sets all of it afresh before anything reads it.
#pragma once

constexpr int kGridStep = 50;         // pixels between grid lines, both ways
constexpr double kNoValue = -300.0;   // value max/min before any temperature was found

struct ChartPoint {
    int x;
    int y;
};

extern int g_chartOriginX;          // 50: the y axis, left end of the x axis
extern int g_chartOriginY;          // h - 40: the x axis
extern ChartPoint g_chartAxisTop;   // (50, 30): upper end of the y axis
extern int g_chartXAxisEnd;         // w - 40
extern int g_chartHorizontalLines;  // horizontal grid lines drawn
extern int g_chartVerticalLines;    // vertical grid lines drawn
extern int g_chartRowsToPlot;       // readings in the range drawn
extern double g_chartValueMax;      // rounded up to a whole degree, or kNoValue
extern double g_chartValueMin;      // rounded down to a whole degree, or kNoValue
extern int g_chartXScale;           // readings per grid step
extern double g_chartYScale;        // degrees per grid step

// Per sensor (0..7), over the readings drawn: the values its curve takes
// (a row's first cell with the sensor's tag), with their min, max and sum.
struct ChartSensorStats {
    int count[8] = {};
    double minimum[8] = {};
    double maximum[8] = {};
    double sum[8] = {};
};
