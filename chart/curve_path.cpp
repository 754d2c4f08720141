#include "chart/curve_path.h"

#include <algorithm>

#include <wx/defs.h>
#if wxUSE_CAIRO
#include <cairo.h>
#endif
#include <wx/dc.h>
#include <wx/graphics.h>

void CurvePlanner::Start(CurvePlan* plan) {
    plan_ = plan;
    plan_->lines.clear();
    plan_->boxes.clear();
    count_ = 0;
    columnPoints_ = 0;
    havePrevious_ = false;
}

void CurvePlanner::CloseColumn() {
    if (columnPoints_ >= 2) {
        // A 2-pixel line with round ends from (x, low) to (x, high)
        // covers pixel columns x-1 and x, rows low-1 to high.
        const int x = first_.x;
        plan_->boxes.emplace_back(x - 1, low_ - 1);
        plan_->boxes.emplace_back(x + 1, low_ - 1);
        plan_->boxes.emplace_back(x + 1, high_ + 1);
        plan_->boxes.emplace_back(x - 1, high_ + 1);
    }
    havePrevious_ = true;
    previous_ = last_;
    columnPoints_ = 0;
}

void CurvePlanner::Add(const wxPoint& p) {
    ++count_;
    if (columnPoints_ > 0 && p.x == first_.x) {
        low_ = std::min(low_, p.y);
        high_ = std::max(high_, p.y);
        last_ = p;
        ++columnPoints_;
        return;
    }
    if (columnPoints_ > 0) CloseColumn();
    if (havePrevious_) {
        plan_->lines.push_back(previous_);
        plan_->lines.push_back(p);
    }
    first_ = last_ = p;
    low_ = high_ = p.y;
    columnPoints_ = 1;
}

void CurvePlanner::Finish() {
    if (columnPoints_ > 0) CloseColumn();
    // A single temperature draws no line.
    if (count_ < 2) {
        plan_->lines.clear();
        plan_->boxes.clear();
    }
}

void PlanCurve(const wxPoint* points, std::size_t count, CurvePlan* plan) {
    CurvePlanner planner;
    planner.Start(plan);
    for (std::size_t i = 0; i < count; ++i) planner.Add(points[i]);
    planner.Finish();
}

namespace {

#if wxUSE_CAIRO
// The cairo context behind dc, when it draws through cairo.
cairo_t* CairoContextOf(wxDC& dc) {
    wxGraphicsContext* gc = dc.GetGraphicsContext();
    if (gc == nullptr || gc->GetRenderer() == nullptr || gc->GetRenderer()->GetName() != "cairo") return nullptr;
    return static_cast<cairo_t*>(gc->GetNativeContext());
}
#endif

}  // namespace

void DrawCurvePlan(wxDC& dc, const CurvePlan& plan) {
    const wxPen pen = dc.GetPen();
    std::size_t i = 0;
    if (plan.lines.size() >= 2) {
        // The first segment through the toolkit sets the pen in the cairo
        // context; the others are the same three cairo calls the toolkit
        // makes per line, without its path objects (most of a curve's cost).
        // Each segment is stroked alone, as the toolkit strokes a line: one
        // stroke of all of them sets a few different pixels.
        dc.DrawLine(plan.lines[0], plan.lines[1]);
        i = 2;
#if wxUSE_CAIRO
        if (cairo_t* cr = CairoContextOf(dc)) {
            for (; i + 1 < plan.lines.size(); i += 2) {
                cairo_move_to(cr, plan.lines[i].x, plan.lines[i].y);
                cairo_line_to(cr, plan.lines[i + 1].x, plan.lines[i + 1].y);
                cairo_stroke(cr);
            }
        }
#endif
    }
    for (; i + 1 < plan.lines.size(); i += 2) dc.DrawLine(plan.lines[i], plan.lines[i + 1]);
    if (plan.boxes.empty()) return;
    const wxBrush oldBrush = dc.GetBrush();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(pen.GetColour(), wxBRUSHSTYLE_SOLID));
    const std::vector<int> corners(plan.boxes.size() / 4, 4);
    dc.DrawPolyPolygon(static_cast<int>(corners.size()), corners.data(), plan.boxes.data(), 0, 0, wxWINDING_RULE);
    dc.SetBrush(oldBrush);
    dc.SetPen(pen);
}
