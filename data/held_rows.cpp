/*
 * Counts the rows held back from a grid and decides when they are due. Add starts the clock at the
 * first row, and Due passes the band measured by ShownBand to HeldRowsDue. The caller then uses
 * Take, which empties the count, or Wait, which arms a one-shot timer for the rest of the hold.
 * Positions are compared in unscrolled table pixels.
 */
#include "data/held_rows.h"

#include <algorithm>

#include <wx/grid.h>
#include <wx/timer.h>

namespace {

class LookTimer : public wxTimer {
public:
    explicit LookTimer(const std::function<void()>* look) : m_look(look) {}
    void Notify() override { (*m_look)(); }

private:
    // Points into the HeldRows that owns this timer; m_timer is declared after m_look there, so
    // the timer is destroyed first.
    const std::function<void()>* m_look;
};

// Where the rows the grid knows of end, in table pixels, each as tall as it is.
int KnownRowsBottom(wxGrid* view) {
    const int known = view->GetNumberRows();
    return known > 0 ? view->CellToRect(known - 1, 0).GetBottom() + 1 : 0;
}

}  // namespace

bool HeldRowsDue(bool shown, int knownBottom, int viewTop, int viewHeight, std::chrono::steady_clock::duration heldFor) {
    if (heldFor >= kLongestRowHold) return true;
    // The last row known is wholly in view: the user is at the end of the table.
    return shown && knownBottom <= viewTop + viewHeight;
}

void ShownBand(wxGrid* view, int* top, int* height) {
    int x = 0;
    view->CalcUnscrolledPosition(0, 0, &x, top);
    *height = view->GetGridWindow()->GetClientSize().GetHeight();
}

bool KnownEndInView(wxGrid* view) {
    int top = 0, height = 0;
    ShownBand(view, &top, &height);
    return KnownRowsBottom(view) <= top + height;
}

void ScrollToKnownEnd(wxGrid* view) {
    int top = 0, height = 0;
    ShownBand(view, &top, &height);
    const int bottom = KnownRowsBottom(view);
    int ppuX = 0, ppuY = 0;
    view->GetScrollPixelsPerUnit(&ppuX, &ppuY);
    if (bottom <= top + height || ppuY <= 0) return;
    int x = 0, y = 0;
    // With bottom 1005, height 400 and 15 pixels a unit, (605 + 14) / 15 gives 41 units: the view
    // then ends at 1015.
    view->GetViewStart(&x, &y);
    // Rounded up to whole scroll units: the last row ends inside the view.
    view->Scroll(x, (bottom - height + ppuY - 1) / ppuY);
}

HeldRows::HeldRows(std::function<void()> look) : m_look(std::move(look)) {}

// Defined here because deleting the timer needs the complete wxTimer, which the header only
// forward-declares.
HeldRows::~HeldRows() = default;

void HeldRows::Add(int rows) {
    if (rows <= 0) return;
    if (m_count == 0) m_since = std::chrono::steady_clock::now();
    m_count += rows;
}

bool HeldRows::Due(wxGrid* view) const {
    if (view == nullptr) return true;
    const std::chrono::steady_clock::duration heldFor = std::chrono::steady_clock::now() - m_since;
    const bool shown = view->IsShownOnScreen();
    int top = 0, height = 0;
    if (shown) ShownBand(view, &top, &height);
    return HeldRowsDue(shown, shown ? KnownRowsBottom(view) : 0, top, height, heldFor);
}

void HeldRows::Wait() {
    if (m_count == 0) return;
    if (!m_timer) m_timer.reset(new LookTimer(&m_look));
    if (m_timer->IsRunning()) return;
    // Measured from the first held row, so later calls do not lengthen the hold; an overdue one
    // leaves zero or less, raised to 1 ms.
    const auto left = kLongestRowHold - (std::chrono::steady_clock::now() - m_since);
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    m_timer->StartOnce(static_cast<int>(std::max(ms, 1L)));
}

int HeldRows::Take() {
    if (m_timer) m_timer->Stop();
    const int rows = m_count;
    m_count = 0;
    return rows;
}
