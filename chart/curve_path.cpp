#include "chart/curve_path.h"

#include <algorithm>
#include <wx/dc.h>

void PlanCurve(const wxPoint* points, std::size_t count, CurvePlan* plan) {
    plan->lines.clear();
    plan->boxes.clear();
    if (count < 2) return;
    bool havePrevious = false;
    wxPoint previous;
    std::size_t i = 0;
    while (i < count) {
        const int x = points[i].x;
        int low = points[i].y, high = low;
        std::size_t j = i + 1;
        for (; j < count && points[j].x == x; ++j) {
            low = std::min(low, points[j].y);
            high = std::max(high, points[j].y);
        }
        if (havePrevious) {
            plan->lines.push_back(previous);
            plan->lines.push_back(points[i]);
        }
        if (j - i >= 2) {
            // A 2-pixel line with round ends from (x, low) to (x, high)
            // covers pixel columns x-1 and x, rows low-1 to high.
            plan->boxes.emplace_back(x - 1, low - 1);
            plan->boxes.emplace_back(x + 1, low - 1);
            plan->boxes.emplace_back(x + 1, high + 1);
            plan->boxes.emplace_back(x - 1, high + 1);
        }
        havePrevious = true;
        previous = points[j - 1];
        i = j;
    }
}

void DrawCurvePlan(wxDC& dc, const CurvePlan& plan) {
    const wxPen pen = dc.GetPen();
    for (std::size_t i = 0; i + 1 < plan.lines.size(); i += 2) dc.DrawLine(plan.lines[i], plan.lines[i + 1]);
    if (plan.boxes.empty()) return;
    const wxBrush oldBrush = dc.GetBrush();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(pen.GetColour(), wxBRUSHSTYLE_SOLID));
    const std::vector<int> corners(plan.boxes.size() / 4, 4);
    dc.DrawPolyPolygon(static_cast<int>(corners.size()), corners.data(), plan.boxes.data(), 0, 0, wxWINDING_RULE);
    dc.SetBrush(oldBrush);
    dc.SetPen(pen);
}
