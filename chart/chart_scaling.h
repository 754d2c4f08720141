// Scales, labels and the point mapping of the chart as pure functions of the
// target size and the value range, so they can be checked without a window.
#pragma once

#include <string>
#include <vector>

struct AxisLabel {
    int x;  // left edge
    int y;  // top edge
    std::string text;
};

// Grid lines that fit a target of the given height / width.
int CountHorizontalLines(int height);
int CountVerticalLines(int width);
// Too small for two horizontal grid lines or one vertical one: no scales,
// no labels, no curves (they would divide by zero).
inline bool IsDegenerateGrid(int horizontalLines, int verticalLines) {
    return horizontalLines < 2 || verticalLines < 1;
}

// Readings per grid step and the labels under the x axis.
int XScale(int rows, int horizontalLines, int verticalLines);
// Labels count readings from firstLabel at the y axis (0: the whole table).
std::vector<AxisLabel> XLabels(int rows, int horizontalLines, int verticalLines, int height, int firstLabel = 0);

// Rounds a found range outward to whole degrees (the no-value mark stays).
void RoundValueRange(double* minimum, double* maximum);
// Degrees per grid step and the labels left of the y axis.
double YScale(double minimum, double maximum, int horizontalLines);
std::vector<AxisLabel> YLabels(double minimum, double maximum, int horizontalLines, int height);

// "%i" and "%1.1f" with a dot whatever the process locale, never longer than
// 9 characters (the label buffer holds 10): a temperature too large for
// "%1.1f" in 9 characters is written as "%.1e".
std::string FormatCountLabel(int n);
std::string FormatTemperatureLabel(double v);

// Point mapping: row r and temperature v to target pixels.
int MapX(int row, int xScale, int originX);
int MapY(double v, double minimum, double yScale, int originY);
