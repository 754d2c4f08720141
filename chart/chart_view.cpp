/*
 * Fits a stored range to the current number of readings, then zooms or pans it. ZoomView and
 * PanView start from ResolveView and build a changed range through Range, which clamps it and
 * decides whether it is whole or ends on the newest reading. DragReadings and ReadingAtX undo the
 * scaling of MapX to turn pixels into readings.
 */
#include "chart/chart_view.h"

#include <algorithm>
#include <cmath>

#include "chart/chart_geometry.h"

namespace {

ChartView Range(int first, int count, int held) {
    if (count >= held) return WholeView(held);
    ChartView v;
    v.whole = false;
    v.count = std::max(1, count);
    v.first = std::max(0, std::min(first, held - v.count));
    // Recomputed for each new range, so panning off the right edge stops the following and
    // returning there resumes it.
    v.followsNewest = v.first + v.count == held;
    return v;
}

}  // namespace

ChartView WholeView(int held) {
    ChartView v;
    v.first = 0;
    v.count = std::max(0, held);
    v.whole = true;
    v.followsNewest = false;
    return v;
}

ChartView ResolveView(const ChartView& view, int held) {
    if (view.whole || view.count <= 0 || view.count >= held) return WholeView(held);
    // A 20-reading view on the newest starts at 80 of 100 readings and at 85 of 105.
    if (view.followsNewest) return Range(held - view.count, view.count, held);
    if (view.first < 0 || view.first + view.count > held) return WholeView(held);
    return view;
}

ChartView ZoomView(const ChartView& view, int held, int anchor, int steps, int minCount) {
    const ChartView v = ResolveView(view, held);
    if (held <= 0 || steps == 0) return v;
    const double factor = std::pow(kZoomStep, steps);
    int count = static_cast<int>(std::lround(v.count * factor));
    // Rounding alone could stall: 2 * 0.8 rounds back to 2.
    if (steps > 0 && count >= v.count) count = v.count - 1;  // every notch narrows
    if (steps < 0 && count <= v.count) count = v.count + 1;
    count = std::max(count, std::min(minCount, held));
    if (count == v.count) return v;
    anchor = std::max(v.first, std::min(anchor, v.first + v.count - 1));
    // The anchor keeps its share of the range on either side.
    const double share = v.count > 1 ? static_cast<double>(anchor - v.first) / (v.count - 1) : 0.5;
    // Anchor 30 in 0..99 narrowed to 80 readings: share 30/99 leaves 24 readings before it, so
    // first is 6.
    const int first = anchor - static_cast<int>(std::lround(share * (count - 1)));
    return Range(first, count, held);
}

ChartView PanView(const ChartView& view, int held, int readings) {
    const ChartView v = ResolveView(view, held);
    if (v.whole) return v;
    return Range(v.first + readings, v.count, held);
}

int DragReadings(int dx, int xScale) {
    return -static_cast<int>(std::lround(static_cast<double>(dx) * std::max(1, xScale) / kGridStep));
}

int ReadingAtX(int x, const ChartView& view, int xScale, int originX) {
    if (view.count <= 0) return view.first;
    const long i = std::lround(static_cast<double>(x - originX) * std::max(1, xScale) / kGridStep);
    // Pixels beyond either end give the first or last reading in view.
    return view.first + static_cast<int>(std::max(0L, std::min(i, static_cast<long>(view.count - 1))));
}
