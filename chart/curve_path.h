// A curve with far more readings than pixel columns: within one column all
// its points lie on one vertical line, and the segments between them cover
// exactly the span from their lowest to their highest point. The path below
// keeps, per column, the first point, that span and the last point, so it
// strokes the same pixels as one segment per reading at a cost that follows
// the chart's width, not the number of readings.
#pragma once

#include <cstddef>
#include <vector>
#include <wx/gdicmn.h>

// points: in row order (x never decreasing). Writes the vertices of the
// reduced polyline to *path (cleared first). Fewer than two points give an
// empty path: a single temperature draws nothing. Two or more points that
// all fall on one pixel give that pixel twice, as the segment between them
// would.
void ReduceCurve(const wxPoint* points, std::size_t count, std::vector<wxPoint>* path);
