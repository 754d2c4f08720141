#include "chart/curve_path.h"

#include <algorithm>

namespace {

void Push(std::vector<wxPoint>* path, const wxPoint& p) {
    if (path->empty() || path->back() != p) path->push_back(p);
}

}  // namespace

void ReduceCurve(const wxPoint* points, std::size_t count, std::vector<wxPoint>* path) {
    path->clear();
    if (count < 2) return;
    std::size_t i = 0;
    while (i < count) {
        const int x = points[i].x;
        const int firstY = points[i].y;
        int lowY = firstY, highY = firstY, lastY = firstY;
        std::size_t j = i + 1;
        for (; j < count && points[j].x == x; ++j) {
            lastY = points[j].y;
            lowY = std::min(lowY, lastY);
            highY = std::max(highY, lastY);
        }
        // The first point joins the previous column's last point; the
        // column's own segments fill lowY..highY; the last point leads on.
        Push(path, wxPoint(x, firstY));
        if (lowY != highY) {
            if (firstY != lowY && firstY != highY) {
                // Go to the nearer end first, then across to the other end.
                if (firstY - lowY <= highY - firstY) {
                    Push(path, wxPoint(x, lowY));
                    Push(path, wxPoint(x, highY));
                } else {
                    Push(path, wxPoint(x, highY));
                    Push(path, wxPoint(x, lowY));
                }
            } else {
                Push(path, wxPoint(x, firstY == lowY ? highY : lowY));
            }
        }
        Push(path, wxPoint(x, lastY));
        i = j;
    }
    if (path->size() == 1) path->push_back(path->front());  // all on one pixel
}
