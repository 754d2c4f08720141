/*
 * Computes the chart's grid, scales, axis labels and pixel positions as plain functions of panel
 * size and data range. Line counts come first, the scales follow from them, and labels and mapped
 * points use the same scales, so a curve meets the grid line that carries its value.
 */
#include "chart/chart_scaling.h"

#include <cmath>
#include <cstdio>

#include "chart/chart_geometry.h"
#include "platform/c_runtime.h"

namespace {

constexpr int kAxisTopY = 30;
constexpr int kBottomMargin = 40;
constexpr int kRightMargin = 40;
constexpr int kOriginX = 50;

// Quotients of the mapping are cut toward zero and never negative; keep a
// broken one (NaN from an overflowing range) or a huge one inside int.
int CutToPixels(double q) {
    // Written as a negated comparison so that NaN, which fails every comparison, also gives 0.
    if (!(q > 0)) return 0;
    if (q > 1e7) return 10000000;
    return static_cast<int>(q);
}

}  // namespace

int CountHorizontalLines(int height) {
    int n = 0;
    // Lines within 15 pixels of the axis top are left out. A height of 400 puts the axis at 360
    // and gives lines at 310 down to 60, six in all.
    for (int y = (height - kBottomMargin) - kGridStep; y > kAxisTopY + 15; y -= kGridStep) ++n;
    return n;
}

int CountVerticalLines(int width) {
    int n = 0;
    for (int x = kOriginX + kGridStep; x < (width - kRightMargin) - 15; x += kGridStep) ++n;
    return n;
}

int XScale(int rows, int horizontalLines, int verticalLines) {
    if (rows < horizontalLines || verticalLines < 1) return 1;
    // Rounded up so that all rows fit: 100 rows over 12 lines give 9 readings per step.
    return static_cast<int>(std::ceil(static_cast<double>(rows) / verticalLines));
}

std::vector<AxisLabel> XLabels(int rows, int horizontalLines, int verticalLines, int height, int firstLabel) {
    std::vector<AxisLabel> labels;
    const int y = (height - kBottomMargin) + 10;
    if (rows >= horizontalLines) {
        const int scale = XScale(rows, horizontalLines, verticalLines);
        // Every second line is labelled, and each label is the count at its own line: with 9 per
        // step and a first label of 0 they read 9, 27, 45.
        for (int k = 1; k < verticalLines - 1; k += 2)
            labels.push_back({kOriginX + kGridStep * k, y, FormatCountLabel(firstLabel + k * scale)});
    } else {
        for (int k = 2; k < verticalLines - 1; k += 2)
            labels.push_back({kOriginX + kGridStep * k, y, FormatCountLabel(firstLabel + k)});
    }
    return labels;
}

void RoundValueRange(double* minimum, double* maximum) {
    if (*minimum != kNoValue) *minimum = std::floor(*minimum);
    if (*maximum != kNoValue) *maximum = std::ceil(*maximum);
}

double YScale(double minimum, double maximum, int horizontalLines) {
    if (horizontalLines < 2) return 0.0;
    // Whole degrees per step, rounded up: 18 to 25 degrees over 6 lines gives ceil(7 / 5) = 2.
    return std::ceil((maximum - minimum) / (horizontalLines - 1));
}

std::vector<AxisLabel> YLabels(double minimum, double maximum, int horizontalLines, int height) {
    std::vector<AxisLabel> labels;
    const double range = maximum - minimum;
    const double scale = YScale(minimum, maximum, horizontalLines);
    for (int k = 0; k < horizontalLines; k += 2) {
        double v = minimum;
        if (k > 0) {
            // With a flat range every label would repeat the minimum, so only the lowest is kept.
            if (range == 0) break;
            v = minimum + k * scale;
        }
        labels.push_back({kOriginX - 35, (height - kBottomMargin) - kGridStep * (k + 1) - 5,
                          FormatTemperatureLabel(v)});
    }
    return labels;
}

std::string FormatCountLabel(int n) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%i", n);
    return buf;
}

std::string FormatTemperatureLabel(double v) {
    char buf[10];
    CNumericLocale c;
    const int len = std::snprintf(buf, sizeof buf, "%1.1f", v);
    // The buffer holds nine characters and the terminator; longer values are rewritten in exponent
    // form, which fits.
    if (len < 0 || len >= static_cast<int>(sizeof buf)) std::snprintf(buf, sizeof buf, "%.1e", v);
    return buf;
}

int MapX(int row, int xScale, int originX) {
    if (xScale < 1) xScale = 1;
    // The division is done in double, so readings between grid lines keep their place: row 3 at 2
    // per step lies 75 pixels from the origin.
    return originX + CutToPixels(static_cast<double>(row) / xScale * kGridStep);
}

int MapY(double v, double minimum, double yScale, int originY) {
    // A zero scale means a flat range and puts the value on the minimum's line. That line is one
    // grid step above the x axis, as in YLabels: 21 with minimum 18 and scale 2 lands 50 + 75
    // pixels above the axis.
    const int offset = yScale == 0 ? 0 : CutToPixels((v - minimum) / yScale * kGridStep);
    return originY - kGridStep - offset;
}
