// Which readings the chart shows, and how the pointer moves that range:
// plain functions of the held readings (oldest first, data/reading_order.h)
// and the x mapping, so the mouse handlers only call them.
#pragma once

// A range of held readings: indices first .. first + count - 1, oldest first.
struct ChartView {
    int first = 0;
    int count = 0;
    bool whole = true;          // the whole table, however many readings it holds
    bool followsNewest = false;  // right edge on the newest reading: moves with new ones
};

// Narrowest range the wheel zooms to (fewer when the table holds fewer).
constexpr int kMinViewReadings = 10;
// One wheel step narrows the range to this share (widening divides by it).
constexpr double kZoomStep = 0.8;

inline bool operator==(const ChartView& a, const ChartView& b) {
    return a.first == b.first && a.count == b.count && a.whole == b.whole && a.followsNewest == b.followsNewest;
}

ChartView WholeView(int held);

// The range a view covers when the table holds `held` readings: the whole
// table, a view on the newest readings moved along with them, or the view as
// it was. A view the table no longer covers (emptied, loaded) becomes whole.
ChartView ResolveView(const ChartView& view, int held);

// Zoom by `steps` wheel notches (positive narrows) around held reading
// `anchor`, which keeps its place under the pointer as far as the table
// allows. A range reaching the whole table becomes the whole view.
ChartView ZoomView(const ChartView& view, int held, int anchor, int steps, int minCount = kMinViewReadings);

// Moves a zoomed range by `readings` (positive: towards newer readings),
// stopping at both ends. The whole view does not move.
ChartView PanView(const ChartView& view, int held, int readings);

// Readings a drag of dx pixels moves the range by: the content follows the
// pointer, so a drag to the right shows older readings.
int DragReadings(int dx, int xScale);

// Held reading whose x is nearest to pixel x (clamped into the view).
int ReadingAtX(int x, const ChartView& view, int xScale, int originX);
