// Exploring the chart: the range in view (zoom, pan, follow), the readout,
// the picture, the page change and drawing after the counter wrapped.
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/notebook.h>
#include <wx/uiaction.h>

#include "app/shared_state.h"
#include "chart/chart_explorer.h"
#include "chart/chart_geometry.h"
#include "chart/chart_readout.h"
#include "chart/chart_scaling.h"
#include "chart/chart_view.h"
#include "chart/wykresy.h"
#include "data/reading_order.h"
#include "dialog_expect.h"
#include "gui_harness.h"

namespace {

// Tests the chart at two levels: the view arithmetic and readout text as plain functions, then the
// real panel, whose pixels and state are checked after synthetic or simulated input. Picture tests
// share the results table, g_sensorMask and Chart(): FillRows sets the readings, the test picks
// the view and mask, and Draw renders them off screen. ChartPageTest waits for a first paint and
// then reads Chart().explorer.last, the snapshot behind the image on screen. View builds expected
// ranges and keeps the flags consistent: a count reaching held becomes WholeView, and a part
// ending at held follows the newest reading.
ChartView View(int first, int count, int held) {
    ChartView v;
    v.first = first;
    v.count = count;
    v.whole = count >= held;
    v.followsNewest = !v.whole && first + count == held;
    if (v.whole) v = WholeView(held);
    return v;
}

// A notch scales the count by 0.8 and keeps the anchor at the same fraction of the range. From
// 1000 readings with anchor 500, one notch gives 800 starting at 500 - 500 * 0.8 = 100, and two
// give 640 starting at 180. Out by three from 100 gives 100 / 0.8^3, about 195. The count stops at
// 10 on the way in and at the whole table on the way out.
TEST(ChartViewLogic, ZoomKeepsTheReadingUnderThePointer) {
    struct Case {
        const char* name;
        ChartView from;
        // Steps above zero zoom in, below zero out; anchor is a reading's index in the table, not
        // an offset into the view.
        int held, anchor, steps;
        ChartView to;
    } const cases[] = {
        {"whole, one notch in the middle", WholeView(1000), 1000, 500, 1, View(100, 800, 1000)},
        {"whole, one notch at the left edge", WholeView(1000), 1000, 0, 1, View(0, 800, 1000)},
        {"whole, one notch at the newest", WholeView(1000), 1000, 999, 1, View(200, 800, 1000)},
        {"two notches", WholeView(1000), 1000, 500, 2, View(180, 640, 1000)},
        {"out again to the whole table", View(100, 800, 1000), 1000, 500, -1, WholeView(1000)},
        {"out stops at the table's ends", View(0, 100, 1000), 1000, 0, -3, View(0, 195, 1000)},
        {"in stops at the narrowest range", View(40, 11, 1000), 1000, 45, 5, View(40, 10, 1000)},
        {"a small table narrows to itself", WholeView(6), 6, 3, 4, WholeView(6)},
        {"every notch narrows", View(10, 12, 1000), 1000, 15, 1, View(11, 10, 1000)},
        {"empty table", WholeView(0), 0, 0, 1, WholeView(0)},
    };
    for (const Case& c : cases) {
        const ChartView got = ZoomView(c.from, c.held, c.anchor, c.steps);
        EXPECT_EQ(got.first, c.to.first) << c.name;
        EXPECT_EQ(got.count, c.to.count) << c.name;
        EXPECT_EQ(got.whole, c.to.whole) << c.name;
        EXPECT_EQ(got.followsNewest, c.to.followsNewest) << c.name;
    }
}

// The last legal start is held - count, here 1000 - 200 = 800, so a pan by 5000 ends there. A drag
// converts pixels through the 50-pixel grid step: 100 pixels at 8 readings a step is 16 readings,
// negative because older readings have lower indexes.
TEST(ChartViewLogic, PanFollowAndPointerMapping) {
    // Pan stops at both ends; the whole view does not move.
    EXPECT_EQ(PanView(View(100, 200, 1000), 1000, 50), View(150, 200, 1000));
    EXPECT_EQ(PanView(View(100, 200, 1000), 1000, -500), View(0, 200, 1000));
    EXPECT_EQ(PanView(View(100, 200, 1000), 1000, 5000), View(800, 200, 1000));
    EXPECT_EQ(PanView(WholeView(1000), 1000, 50), WholeView(1000));
    // A drag to the right shows older readings.
    EXPECT_EQ(DragReadings(100, 8), -16);
    EXPECT_EQ(DragReadings(-25, 1), 1);  // half a grid step rounds away from zero
    // New readings: a view on the newest moves with them, any other stays.
    EXPECT_EQ(ResolveView(View(800, 200, 1000), 1100), View(900, 200, 1100));
    EXPECT_EQ(ResolveView(View(100, 200, 1000), 1100), View(100, 200, 1100));
    EXPECT_EQ(ResolveView(WholeView(1000), 1100), WholeView(1100));
    // A table emptied or loaded anew under a view: the whole table.
    EXPECT_EQ(ResolveView(View(500, 200, 1000), 300), WholeView(300));
    // Pixel x to the nearest reading, clamped into the view.
    struct {
        // xScale is the number of readings per 50 pixels and the plot starts at x 50. So x 103
        // gives 53 * 8 / 50 = 8.48, reading 8, while x 700 gives 104 and is clamped to 99. With
        // one reading a step, x 75 is exactly half way and rounds up to 21, and x 74 stays at 20.
        int x, first, count, xScale, reading;
    } const cases[] = {
        {50, 0, 100, 8, 0}, {100, 0, 100, 8, 8}, {103, 0, 100, 8, 8}, {700, 0, 100, 8, 99},
        {10, 20, 100, 8, 20}, {75, 20, 5, 1, 21}, {74, 20, 5, 1, 20},
    };
    // A table of 100000 keeps these ranges partial; with held equal to count, View would drop the
    // given first index.
    for (const auto& c : cases)
        EXPECT_EQ(ReadingAtX(c.x, View(c.first, c.count, 100000), c.xScale, 50), c.reading) << c.x;
}

// The nine lines are one heading and eight sensors, so line k belongs to sensor index k - 1. A
// sensor outside the mask keeps its line but is dimmed.
TEST(ChartReadoutText, LinesForShownAndHiddenSensors) {
    ChartReadout r;
    r.number = "17";
    r.time = "10:00:05";
    r.has[0] = true;
    r.value[0] = 19.7;
    r.has[2] = true;
    // A value that rounds to zero from below must lose its sign: -0.004 reads "0.0", not "-0.0".
    r.value[2] = -0.004;
    ChartSensorStats st;
    st.count[0] = 3;
    st.minimum[0] = 19.25;
    st.maximum[0] = 21;
    // The mean comes from sum and count: 60.3 / 3 = 20.1.
    st.sum[0] = 60.3;
    const std::vector<ReadoutLine> lines = ReadoutLines(r, 0x01, st);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0].text, "numer: 17   czas: 10:00:05");
    EXPECT_EQ(lines[1].text, "czujnik1: 19.7   min 19.25  maks 21.0  śr. 20.1");
    EXPECT_FALSE(lines[1].dimmed);
    EXPECT_EQ(lines[2].text, "czujnik2: brak");
    EXPECT_TRUE(lines[2].dimmed);
    EXPECT_EQ(lines[3].text, "czujnik3: 0.0");
    EXPECT_EQ(lines[3].sensor, 2);
}

const wxColour kSensor1(0, 148, 255);

wxColour At(const wxImage& img, int x, int y) { return wxColour(img.GetRed(x, y), img.GetGreen(x, y), img.GetBlue(x, y)); }

// Readings of sensor 1 (and 2 on every third row), number n and value v(n).
double Value(int n) { return 20.0 + std::sin(n / 7.0) * 5 + (n % 11) / 10.0; }

// Writes cells in the "T1=+20.24C" form that the chart parses. Sensor 1 is stored with two
// decimals, so tests comparing against Value(n) must round it the same way first. Sensor 2 has an
// empty value unless n divides by 3.
void FillRows(int rows, int firstNumber = 1) {
    // The grid grows but does not shrink here. After a smaller fill the old cells stay below, and
    // the count passed to SetReadings decides how many readings are held.
    if (g_resultsTable->GetNumberRows() < rows + 1) g_resultsTable->AppendRows(rows + 1 - g_resultsTable->GetNumberRows());
    for (int r = 0; r < rows; ++r) {
        const int n = firstNumber + r;
        g_resultsTable->SetCellValue(r, 0, wxString::Format("N:%d", n));
        g_resultsTable->SetCellValue(r, 1, wxString::Format("Time:12:%02d:%02d", (n / 60) % 60, n % 60));
        g_resultsTable->SetCellValue(r, 2, wxString::Format("T1=%+.2fC", Value(n)));
        g_resultsTable->SetCellValue(r, 3, n % 3 == 0 ? wxString::Format("T2=%+.1fC", Value(n) - 3) : wxString("T2="));
    }
    SetReadings(rows);
}

// Renders with the current readings, mask and view. DrawChart also updates Chart().geometry, so
// scales read after this call belong to this size.
wxImage Draw(int w, int h) {
    wxBitmap bitmap(w, h, -1);
    {
        // The inner scope ends the DC before the conversion; the bitmap must no longer be selected
        // into it when its pixels are read.
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
        Wykresy().DrawChart(dc);
    }
    return bitmap.ConvertToImage();
}

bool SameImage(const wxImage& a, const wxImage& b) {
    // The size comparison comes first because std::equal reads as many bytes from b as a has,
    // three per pixel.
    return a.GetSize() == b.GetSize() && std::equal(a.GetData(), a.GetData() + a.GetWidth() * a.GetHeight() * 3, b.GetData());
}

using ExploreTest = FrameTest;

TEST_F(ExploreTest, AfterTheWrapTheChartDrawsTheReadingsInTheOrderTaken) {
    g_sensorMask = 0x03;
    // A whole view stays whole as the table grows, so WholeView(0) serves for whatever count is
    // filled in later.
    Chart().view = WholeView(0);
    // Five readings taken in order 1..5.
    FillRows(5, 1);
    const wxImage inOrder = Draw(460, 360);
    // The same readings after a wrap: rows 2, 3, 4 hold readings 1..3, rows 0, 1 readings 4, 5.
    for (int r = 0; r < 5; ++r) {
        // Row 0 gets 1 + 3 % 5 = 4, row 1 gets 5, and row 2 starts again at 1.
        const int n = 1 + (r + 3) % 5;
        g_resultsTable->SetCellValue(r, 0, wxString::Format("N:%d", n));
        g_resultsTable->SetCellValue(r, 2, wxString::Format("T1=%+.2fC", Value(n)));
        g_resultsTable->SetCellValue(r, 3, n % 3 == 0 ? wxString::Format("T2=%+.1fC", Value(n) - 3) : wxString("T2="));
    }
    // With these arguments the oldest held reading is in row 2 and all five rows still count,
    // which the next checks confirm.
    SetReadings(2, 5);
    EXPECT_EQ(HeldReadingRow(0), 2);
    EXPECT_TRUE(SameImage(Draw(460, 360), inOrder));
    EXPECT_EQ(Chart().geometry.rowsToPlot, 5);
}

// Many readings per pixel column draw what one segment per reading draws.
TEST_F(ExploreTest, ADenseChartDrawsEveryReadingsSegment) {
    // Both counts put several readings on one pixel column of a 760-pixel chart, where drawing can
    // merge segments; the merged result must still match pixel for pixel.
    for (int rows : {3000, 20011}) {
        FillRows(rows);
        Chart().view = WholeView(rows);
        // Hidden sensors still take part in the scales, so an empty mask gives the same frame,
        // grid and labels with no curve on top.
        g_sensorMask = 0;
        const wxImage frameOnly = Draw(760, 460);
        g_sensorMask = 0x01;
        const wxImage chart = Draw(760, 460);
        // The reference: the frame and one segment per reading on top of it.
        wxBitmap ref(frameOnly);
        {
            wxMemoryDC dc(ref);
            // Antialiasing would blend edge pixels and spoil an exact comparison. The context is
            // null when the DC is not backed by one.
            if (wxGraphicsContext* gc = dc.GetGraphicsContext()) gc->SetAntialiasMode(wxANTIALIAS_NONE);
            dc.SetPen(wxPen(kSensor1, 2, wxPENSTYLE_SOLID));
            wxPoint prev;
            for (int r = 0; r < rows; ++r) {
                // Row r holds number r + 1, and its cell keeps two decimals, so the value is
                // rounded as the chart reads it. The scales are those of the Draw just above.
                const wxPoint p(MapX(r, Chart().geometry.xScale, 50), MapY(std::round(Value(r + 1) * 100) / 100, Chart().geometry.valueMin,
                                                                  Chart().geometry.yScale, 460 - 40));
                if (r > 0) dc.DrawLine(prev, p);
                prev = p;
            }
        }
        EXPECT_TRUE(SameImage(ref.ConvertToImage(), chart)) << rows;
    }
}

TEST_F(ExploreTest, NeverDrawsPastTheXAxisInATallNarrowWindow) {
    FillRows(12);  // fewer readings than horizontal grid lines: 50 pixels each
    Chart().view = WholeView(12);
    g_sensorMask = 0x01;
    const int w = 300, h = 1000;
    const wxImage img = Draw(w, h);
    ASSERT_GT(CountHorizontalLines(h), 12);
    // At one reading per 50 pixels, reading 4 falls at x 250 and reading 5 at x 300. The axis ends
    // at 300 - 40 = 260, so the later part of the curve has to be cut off there.
    EXPECT_EQ(Chart().geometry.xScale, 1);  // the scale the rule gives
    int inside = 0, outside = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (At(img, x, y) == kSensor1) ++(x <= w - 40 ? inside : outside);
    EXPECT_GT(inside, 0);
    EXPECT_EQ(outside, 0);
}

TEST_F(ExploreTest, ThePageChangeRedrawsTheChartOnlyForTheChartPage) {
    FillRows(30);
    g_sensorMask = 0x01;
    g_pageNotebook->SetSelection(1);
    PumpFor(300);
    int paints = 0;
    // A handler bound later runs first; Skip passes the event on so the panel still paints itself.
    g_chartPanel->Bind(wxEVT_PAINT, [&paints](wxPaintEvent& e) {
        ++paints;
        e.Skip();
    });
    struct {
        int shown, left;
        bool redraws;
    } const cases[] = {{1, 0, true}, {0, 1, false}};
    for (const auto& c : cases) {
        PumpFor(200);
        paints = 0;
        // Sending the event runs the handlers without switching the page. The chart page stays
        // selected in both cases, so a missing repaint comes from the handler's decision and not
        // from a hidden panel.
        wxNotebookEvent ev(wxEVT_COMMAND_NOTEBOOK_PAGE_CHANGED, g_pageNotebook->GetId(), c.shown, c.left);
        ev.SetEventObject(g_pageNotebook);
        g_pageNotebook->GetEventHandler()->ProcessEvent(ev);
        // Update carries out a pending repaint at once; without an invalidated area it paints
        // nothing.
        g_chartPanel->Update();
        PumpFor(200);
        EXPECT_EQ(paints > 0, c.redraws) << "page " << c.shown;
    }
}

class ChartPageTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        // Clearing the explorer drops the previous test's snapshot, which could otherwise satisfy
        // the wait below before this table has been painted.
        Chart().explorer = ChartExplorer();
        FillRows(400);
        g_sensorMask = 0x03;
        Chart().view = WholeView(400);
        g_pageNotebook->SetSelection(1);
        frame->Raise();
        ASSERT_TRUE(PumpUntil([] { return Chart().explorer.last.drawn && Chart().explorer.last.view.count == 400; }, 5000));
    }
    void TearDown() override {
        // The view is shared state, so a zoomed range must not carry over to the next test.
        Chart().view = WholeView(0);
        FrameTest::TearDown();
    }
    wxPoint Screen(int x, int y) const { return g_chartPanel->ClientToScreen(wxPoint(x, y)); }
    // The pointer to panel pixel (x, y) as the user moves it.
    void MoveTo(int x, int y) {
        sim.MouseMove(Screen(x, y));
        // The simulated move arrives through the event queue, so the pointer state is current once
        // the panel has recorded this position.
        PumpUntil([&] { return Chart().explorer.pointer == wxPoint(x, y); }, 2000);
    }
    // Goes straight to the panel's handlers, so the real pointer need not be there. One notch is a
    // rotation of 120, and positive notches zoom in.
    void Wheel(int x, int y, int notches) {
        wxMouseEvent ev(wxEVT_MOUSEWHEEL);
        ev.SetPosition(wxPoint(x, y));
        ev.m_wheelRotation = 120 * notches;
        ev.m_wheelDelta = 120;
        ev.m_wheelAxis = wxMOUSE_WHEEL_VERTICAL;
        ev.SetEventObject(g_chartPanel);
        g_chartPanel->GetEventHandler()->ProcessEvent(ev);
    }
    wxUIActionSimulator sim;
};

TEST_F(ChartPageTest, TheReadoutShowsTheReadingUnderThePointer) {
    // This refers to the live snapshot: each repaint changes what s reads, so values needed later
    // have to be copied.
    const ChartSnapshot& s = Chart().explorer.last;
    ASSERT_EQ(s.view.count, 400);
    for (int reading : {0, 37, 200, 399}) {
        const int x = MapX(reading, s.xScale, s.originX);
        MoveTo(x, s.originY - 60);
        EXPECT_TRUE(Chart().explorer.pointerInside);
        // MapX and ReadingUnder must invert each other exactly at a reading's own pixel, including
        // the first and last reading.
        EXPECT_EQ(ReadingUnder(x), reading);
        const ChartReadout r = ReadoutOf(reading);
        EXPECT_EQ(r.number, std::to_string(reading + 1));
        ASSERT_TRUE(r.has[0]);
        EXPECT_EQ(r.value[0], std::round(Value(reading + 1) * 100) / 100);
        EXPECT_EQ(r.has[1], (reading + 1) % 3 == 0);
        EXPECT_FALSE(r.has[2]);
    }
    // The statistics cover the readings in view.
    double lo = 1e9, hi = -1e9, sum = 0;
    for (int n = 1; n <= 400; ++n) {
        const double v = std::round(Value(n) * 100) / 100;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
    }
    EXPECT_EQ(s.stats.count[0], 400);
    EXPECT_EQ(s.stats.minimum[0], lo);
    EXPECT_EQ(s.stats.maximum[0], hi);
    EXPECT_NEAR(s.stats.sum[0], sum, 1e-9);
    // Sensor 2 has a value where n divides by 3: 400 / 3 gives 133 readings.
    EXPECT_EQ(s.stats.count[1], 133);

    // The readout is drawn over the image, never into it; leaving removes it.
    const wxImage kept = s.image.ConvertToImage();
    Chart().explorer.overlayOnly = false;
    MoveTo(2, 2);  // off the plot area
    EXPECT_FALSE(Chart().explorer.pointerInside);
    EXPECT_TRUE(SameImage(Chart().explorer.last.image.ConvertToImage(), kept));
}

TEST_F(ChartPageTest, WheelDragDoubleClickAndEscape) {
    const ChartSnapshot& s = Chart().explorer.last;
    const int y = s.originY - 60;
    // The wheel narrows the range around the reading under the pointer.
    const int x = MapX(200, s.xScale, s.originX);
    Wheel(x, y, 2);
    EXPECT_FALSE(Chart().view.whole);
    // Two notches keep 400 * 0.8 * 0.8 = 256 readings. The view changes inside the wheel event,
    // but the snapshot follows at the next paint, hence the wait.
    EXPECT_EQ(Chart().view.count, 256);
    EXPECT_TRUE(PumpUntil([&] { return s.view.count == 256; }, 2000));
    EXPECT_NEAR(ReadingUnder(x), 200, 1);  // still under the pointer, to a pixel
    // Scales and labels follow the range in view.
    EXPECT_EQ(s.xScale, XScale(256, Chart().geometry.horizontalLines, Chart().geometry.verticalLines));

    // A left drag moves the range: to the right shows older readings.
    const ChartView before = Chart().view;
    MoveTo(x, y);
    // The press acts where the pointer is, so MoveTo has to come first. The pauses let the panel
    // handle the press and the first motion before the next one.
    sim.MouseDown();
    PumpFor(100);
    sim.MouseMove(Screen(x + 100, y));
    PumpFor(100);
    sim.MouseMove(Screen(x + 150, y));
    // The shift counts from the press, not from the last motion: 150 pixels are three grid steps,
    // so the first index falls by three times xScale.
    EXPECT_TRUE(PumpUntil([&] { return Chart().view.first == before.first + DragReadings(150, before.count > 0 ? XScale(256, Chart().geometry.horizontalLines, Chart().geometry.verticalLines) : 1); }, 3000))
        << Chart().view.first;
    sim.MouseUp();
    PumpFor(100);
    EXPECT_EQ(Chart().view.count, 256);

    // A double click returns to the whole table.
    MoveTo(x, y);
    sim.MouseDblClick();
    EXPECT_TRUE(PumpUntil([] { return Chart().view.whole; }, 3000));

    // Escape, too.
    Wheel(x, y, 1);
    ASSERT_FALSE(Chart().view.whole);
    // Key events go to the focused window, so the panel needs the focus before Escape is typed.
    g_chartPanel->SetFocus();
    PumpFor(100);
    sim.Char(WXK_ESCAPE);
    EXPECT_TRUE(PumpUntil([] { return Chart().view.whole; }, 3000));
}

TEST_F(ChartPageTest, AViewOnTheNewestFollowsNewReadings) {
    const ChartSnapshot& s = Chart().explorer.last;
    const int y = s.originY - 60;
    // Anchored on the last reading, three notches keep about 400 * 0.8^3 = 205 readings, and the
    // range still ends at the newest.
    Wheel(MapX(399, s.xScale, s.originX), y, 3);
    ASSERT_TRUE(Chart().view.followsNewest);
    const int count = Chart().view.count;
    FillRows(450);
    g_chartPanel->Refresh(false);
    // Refresh with Update paints before returning, so s can be checked without pumping events.
    g_chartPanel->Update();
    EXPECT_EQ(s.view.first, 450 - count);
    // Any other view stays where it is.
    Wheel(MapX(10, s.xScale, s.originX), y, -10);
    Wheel(s.originX + 5, y, 3);
    ASSERT_FALSE(Chart().view.followsNewest);
    const ChartView kept = s.view;
    FillRows(500);
    g_chartPanel->Refresh(false);
    g_chartPanel->Update();
    EXPECT_EQ(s.view.first, kept.first);
    EXPECT_EQ(s.view.count, kept.count);
}

// A pointer move over the chart between a request for a new chart and its
// paint must not put the old image back: the new chart is what shows.
TEST_F(ChartPageTest, APointerMoveRightAfterARefreshShowsTheNewChart) {
    struct Case {
        const char* name;
        // Each action asks for a repaint without waiting for it. The cases run in order on the
        // same table, so the sensor case still has 450 readings and only the image comparison can
        // tell its old chart from the new one.
        std::function<void()> ask;
    } const cases[] = {
        {"new readings, then the chart page comes into view",
         [] {
             FillRows(450);
             wxNotebookEvent ev(wxEVT_COMMAND_NOTEBOOK_PAGE_CHANGED, g_pageNotebook->GetId(), 1, 0);
             ev.SetEventObject(g_pageNotebook);
             g_pageNotebook->GetEventHandler()->ProcessEvent(ev);
         }},
        {"a sensor tool",
         [this] {
             wxCommandEvent ev(wxEVT_TOOL, kSensor1ToolId + 2);
             ev.SetEventObject(frame);
             frame->GetEventHandler()->ProcessEvent(ev);
         }},
        {"the refresh tool on the chart page",
         [this] {
             FillRows(420);
             wxCommandEvent ev(wxEVT_TOOL, kRefreshToolId);
             ev.SetEventObject(frame);
             frame->GetEventHandler()->ProcessEvent(ev);
         }},
    };
    const ChartSnapshot& s = Chart().explorer.last;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PumpFor(200);
        // The earlier paints must be finished, so that a pending full draw can come only from this
        // case's request.
        ASSERT_FALSE(Chart().explorer.fullDrawPending);
        c.ask();
        wxMouseEvent move(wxEVT_MOTION);
        move.SetPosition(wxPoint(MapX(s.view.count / 2, s.xScale, s.originX), s.originY - 60));
        move.SetEventObject(g_chartPanel);
        // The motion is sent directly, with no event pumping after ask(), because pumping could
        // paint the new chart first and remove the situation under test.
        g_chartPanel->GetEventHandler()->ProcessEvent(move);
        ASSERT_TRUE(Chart().explorer.pointerInside);
        PumpFor(300);
        EXPECT_EQ(s.view.count, HeldReadings());
        const wxSize size = g_chartPanel->GetClientSize();
        EXPECT_TRUE(SameImage(s.image.ConvertToImage(), Draw(size.x, size.y)));
    }
}

// The picture command's file dialog.
class ExpectPicture : public wxExpectModalBase<wxFileDialog, ExpectPicture> {
public:
    explicit ExpectPicture(const wxString& path) : m_path(path) {}

protected:
    // Called in place of showing the dialog; the returned wxID_OK is what the program gets from
    // ShowModal.
    int OnInvoked(wxFileDialog* dlg) const override {
        EXPECT_EQ(dlg->GetMessage(), wxString::FromUTF8("Zapis wykresu do pliku PNG"));
        EXPECT_EQ(dlg->GetWildcard(), "PNG (*.png)|*.png");
        ChooseFile(dlg, m_path);
        return wxID_OK;
    }

private:
    wxString m_path;
};

TEST_F(ChartPageTest, ThePictureIsTheChartWithoutTheReadout) {
    const ChartSnapshot& s = Chart().explorer.last;
    Wheel(MapX(100, s.xScale, s.originX), s.originY - 60, 1);  // as on screen, zoomed
    MoveTo(MapX(50, s.xScale, s.originX), s.originY - 60);     // the readout shows
    ASSERT_TRUE(Chart().explorer.pointerInside);
    char tmpl[] = "/tmp/celsiva-png-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const wxString dir = tmpl;
    wxCommandEvent menu(wxEVT_MENU, kSaveChartPictureId);
    menu.SetEventObject(g_chartPanel);
    // The dialog is given "wykres" without an extension; the picture is then expected at
    // "wykres.png".
    wxTEST_DIALOG(g_chartPanel->GetEventHandler()->ProcessEvent(menu), ExpectPicture(dir + "/wykres"));
    wxImage png;
    ASSERT_TRUE(png.LoadFile(dir + "/wykres.png", wxBITMAP_TYPE_PNG));
    // The same chart drawn on its own, at the panel's size, for the same view.
    const wxSize size = g_chartPanel->GetClientSize();
    EXPECT_TRUE(SameImage(png, Draw(size.x, size.y)));
    EXPECT_TRUE(SameImage(png, s.image.ConvertToImage()));
    wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
}

std::string ReadAll(const wxString& path) {
    std::ifstream in(path.fn_str(), std::ios::binary);
    // Reads raw bytes; a file that cannot be opened gives an empty string, which differs from the
    // expected old content.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The picture's name gets ".png" after the dialog: an existing file of that
// name is asked about first, and a measurement file's name never takes a
// picture.
TEST_F(ChartPageTest, APictureNeverReplacesAFileUnasked) {
    char tmpl[] = "/tmp/celsiva-png-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const wxString dir = tmpl;
    const std::string old = "N:1;Time:0;T1=1;T2=2;T3=3;T4=4;T5=5;T6=6;T7=7;T8=8;";
    struct Case {
        const char* typed;
        const char* written;
        // The expected answer also sets the starting state: nonzero means the target file exists
        // before the command, zero means it does not.
        int answer;  // 0: no question
    } const cases[] = {
        {"wykres", "wykres.png", wxID_NO},
        {"wykres", "wykres.png", wxID_YES},
        {"Celsiva_pomiary.txt", "Celsiva_pomiary.png", 0},
        {"Celsiva_pomiary.txt", "Celsiva_pomiary.png", wxID_NO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " " + std::to_string(c.answer));
        const wxString typed = dir + "/" + c.typed, written = dir + "/" + c.written;
        // The typed name gets a measurement file in each case, so its bytes show whether the
        // picture went to the typed name instead of the ".png" one.
        std::ofstream(typed.fn_str(), std::ios::binary) << old;
        if (c.answer != 0)
            std::ofstream(written.fn_str(), std::ios::binary) << old;
        else if (wxFileExists(written))
            wxRemoveFile(written);
        wxCommandEvent menu(wxEVT_MENU, kSaveChartPictureId);
        menu.SetEventObject(g_chartPanel);
        if (c.answer != 0) {
            wxTEST_DIALOG(g_chartPanel->GetEventHandler()->ProcessEvent(menu), ExpectPicture(typed),
                          ExpectMessage(wxString::FromUTF8("Plik już istnieje:\n") + written +
                                            wxString::FromUTF8("\nCzy go zastąpić?"),
                                        "Pytanie", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, c.answer));
        } else {
            // With one expectation listed, an extra question would fail the test, so this also
            // proves that a free name is not asked about.
            wxTEST_DIALOG(g_chartPanel->GetEventHandler()->ProcessEvent(menu), ExpectPicture(typed));
        }
        if (std::string(c.typed) != c.written) {
            EXPECT_EQ(ReadAll(typed), old);
        }
        // After No the old bytes must remain. Otherwise the file must load as PNG, which the old
        // text cannot do, so loading proves that the picture was written.
        if (c.answer == wxID_NO) {
            EXPECT_EQ(ReadAll(written), old);
        } else {
            wxImage png;
            EXPECT_TRUE(png.LoadFile(written, wxBITMAP_TYPE_PNG));
        }
    }
    wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
}

}  // namespace
