// A curve with more readings than pixel columns: within one column all its
// points lie on one vertical line, and the segments between them cover
// exactly the pixels of one 2-pixel line from the column's lowest to its
// highest point, i.e. a pixel box. The plan below draws each column's box
// (all boxes of a curve in one fill) and one segment from each column's
// last point to the next column's first, which gives the same pixels as one
// segment per reading at a cost that follows the chart's width.
#pragma once

#include <cstddef>
#include <vector>
#include <wx/gdicmn.h>

class wxDC;

struct CurvePlan {
    std::vector<wxPoint> lines;  // segment ends, two per segment
    std::vector<wxPoint> boxes;  // four corners per column box
};

// The same plan built one point at a time, so a curve of many readings
// needs no array of its points.
class CurvePlanner {
public:
    void Start(CurvePlan* plan);  // empties plan
    void Add(const wxPoint& p);   // points in row order (x never decreasing)
    void Finish();

private:
    void CloseColumn();
    CurvePlan* plan_ = nullptr;
    std::size_t count_ = 0;
    int columnPoints_ = 0;  // points in the open column
    wxPoint first_, last_;  // of the open column
    int low_ = 0, high_ = 0;
    bool havePrevious_ = false;
    wxPoint previous_;  // last point of the closed column before
};

// points: in row order (x never decreasing). A single point plans nothing:
// a single temperature draws no line.
void PlanCurve(const wxPoint* points, std::size_t count, CurvePlan* plan);

// Draws the plan with the pen selected in dc (solid, 2 pixels wide, round
// caps, no antialiasing); leaves the pen selected.
void DrawCurvePlan(wxDC& dc, const CurvePlan& plan);
