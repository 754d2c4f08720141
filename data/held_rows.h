// When rows appended to the results table reach the grid.
//
// Telling a wxGrid of new rows makes the toolkit lay out and paint the whole
// grid again (with GTK 3 its widget is resized to the table, and a resize
// repaints it all), and with the table's page hidden, the chart page too: at
// line rate that would be such a repaint on every drain tick. Rows appended
// below what the grid shows are therefore held back from it. They reach it
// as soon as the end of the rows it knows is in view, whether a reading, a
// scroll or a resize brought it there (looked at on every drain tick), and
// otherwise once the first of them has waited kLongestRowHold, so the scroll
// bar follows a long series in steps of that length.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

class wxGrid;
class wxTimer;

constexpr std::chrono::milliseconds kLongestRowHold{10000};

// The rule: whether rows held back for heldFor go to the grid now, where the
// rows the grid knows end knownBottom pixels down the table and the view
// shows viewHeight pixels from viewTop (shown: the view is on screen at all).
bool HeldRowsDue(bool shown, int knownBottom, int viewTop, int viewHeight, std::chrono::steady_clock::duration heldFor);

// The part of the table the grid shows: its top in table pixels and its height.
void ShownBand(wxGrid* view, int* top, int* height);
// Whether the last row the grid knows is wholly in view (the user is at the
// end of the table), and scrolling down just far enough that it is.
bool KnownEndInView(wxGrid* view);
void ScrollToKnownEnd(wxGrid* view);

// The rows held back from one grid, with the timer that looks at them once
// the longest hold is over.
class HeldRows {
public:
    // look is called when the longest hold of the rows held is over.
    explicit HeldRows(std::function<void()> look);
    ~HeldRows();
    HeldRows(const HeldRows&) = delete;
    HeldRows& operator=(const HeldRows&) = delete;

    int Count() const { return m_count; }
    // Rows appended and not told to the grid; the first starts the clock.
    void Add(int rows);
    // Whether the rows held go to view now (any time without a view).
    bool Due(wxGrid* view) const;
    // The rows stay held: look is called when the longest hold is over.
    void Wait();
    // The rows held, which the caller tells the grid of; none are held after.
    int Take();

private:
    std::function<void()> m_look;
    std::unique_ptr<wxTimer> m_timer;
    std::chrono::steady_clock::time_point m_since;
    int m_count = 0;
};
