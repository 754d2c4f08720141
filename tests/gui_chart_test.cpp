// The chart on the real results table: pixels of the drawn image, the curve
// plan against one segment per reading, and the chart page's commands.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "app/shared_state.h"
#include "chart/chart_geometry.h"
#include "chart/chart_scaling.h"
#include "chart/curve_path.h"
#include "chart/wykresy.h"
#include "data/reading_order.h"
#include "gui_harness.h"

namespace {

const wxColour kGrey(192, 192, 192);
const wxColour kBlack(0, 0, 0);
const wxColour kSensorColour[8] = {{0, 148, 255},  {59, 215, 0},   {246, 27, 5},  {246, 215, 5},
                                   {246, 134, 5},  {246, 134, 255}, {18, 242, 170}, {225, 150, 55}};

wxColour At(const wxImage& img, int x, int y) {
    return wxColour(img.GetRed(x, y), img.GetGreen(x, y), img.GetBlue(x, y));
}

bool HasColour(const wxImage& img, const wxColour& c) {
    for (int y = 0; y < img.GetHeight(); ++y)
        for (int x = 0; x < img.GetWidth(); ++x)
            if (At(img, x, y) == c) return true;
    return false;
}

// Fills the results table with rows of cells as the reply parser writes them.
void SetRows(const std::vector<std::vector<const char*>>& rows) {
    if (g_resultsTable->GetNumberRows() < static_cast<int>(rows.size()))
        g_resultsTable->AppendRows(static_cast<int>(rows.size()) - g_resultsTable->GetNumberRows());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            g_resultsTable->SetCellValue(static_cast<int>(r), static_cast<int>(c), wxString::FromUTF8(rows[r][c]));
    SetReadings(static_cast<int>(rows.size()));
}

// DrawChart into a memory target of the given size, pre-filled with fill.
wxImage Draw(int w, int h, const wxColour& fill = wxColour(10, 20, 30)) {
    wxBitmap bitmap(w, h, -1);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(fill));
        dc.Clear();
        Wykresy().DrawChart(dc);
    }
    return bitmap.ConvertToImage();
}

using ChartTest = FrameTest;

// Three readings of sensors 1 and 3; sensor 3 is hidden but reaches 40.
const std::vector<std::vector<const char*>> kSmallTable = {
    {"N:1", "Time:10:00:00", "T1=+21.3C", "T2=", "T3=+40.0C"},
    {"N:2", "Time:10:00:05", "T1=+22.0C", "T2=abc", "T3=+39.5C"},
    {"N:3", "Time:10:00:10", "T1=+24.8C", "T2=", "T3=+39.0C"},
};

TEST_F(ChartTest, FrameAxesGridAndCurvePixels) {
    SetRows(kSmallTable);
    g_sensorMask = 0x01;  // sensor 1 shown, sensor 3 hidden
    const int w = 460, h = 360;
    const wxImage img = Draw(w, h);

    // Frame: light grey border on all four sides; black inside.
    EXPECT_EQ(At(img, 0, h / 2), kGrey);
    EXPECT_EQ(At(img, w / 2, 0), kGrey);
    EXPECT_EQ(At(img, w - 1, h / 2), kGrey);
    EXPECT_EQ(At(img, w / 2, h - 1), kGrey);
    EXPECT_EQ(At(img, 5, 5), kBlack);
    // Axes: x axis at h - 40 from 50 to w - 40, y axis at x 50 from 30 down.
    EXPECT_EQ(At(img, 300, h - 40), kGrey);
    EXPECT_EQ(At(img, 50, 35), kGrey);
    EXPECT_EQ(At(img, 50, h - 60), kGrey);
    EXPECT_EQ(At(img, w - 35, h - 40), kBlack);  // x axis ends at w - 40
    EXPECT_EQ(At(img, 50, 25), kBlack);          // y axis ends at 30

    // Grid every 50 pixels: horizontal lines at h-90, h-140, ... above 45.
    EXPECT_EQ(Chart().geometry.horizontalLines, CountHorizontalLines(h));
    EXPECT_EQ(Chart().geometry.horizontalLines, 5);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_EQ(At(img, 395, h - 40 - 50 * k), kGrey) << "horizontal line " << k;
        EXPECT_EQ(At(img, 395, h - 40 - 50 * k + 25), kBlack) << "between lines " << k;
    }
    EXPECT_EQ(Chart().geometry.verticalLines, 7);
    for (int k = 1; k <= 7; ++k) EXPECT_EQ(At(img, 50 + 50 * k, h - 40 - 10), kGrey) << "vertical line " << k;

    // Range covers the hidden sensor 3: 21 .. 40.
    EXPECT_EQ(Chart().geometry.valueMin, 21.0);
    EXPECT_EQ(Chart().geometry.valueMax, 40.0);
    EXPECT_EQ(Chart().geometry.yScale, YScale(21.0, 40.0, 5));
    EXPECT_EQ(Chart().geometry.xScale, 1);
    // Sensor 1's middle reading (row 1, 22.0) where the mapping puts it.
    const int x = MapX(1, Chart().geometry.xScale, 50);
    const int y = MapY(22.0, 21.0, Chart().geometry.yScale, h - 40);
    EXPECT_EQ(At(img, x, y), kSensorColour[0]);
    EXPECT_EQ(At(img, x - 1, y - 1), kSensorColour[0]);
    // Hidden sensor 3 leaves no pixel of its colour; sensor 2 has no temperature.
    EXPECT_FALSE(HasColour(img, kSensorColour[2]));
    EXPECT_FALSE(HasColour(img, kSensorColour[1]));

    // Showing sensor 3 keeps the scales and adds its colour.
    g_sensorMask = 0x05;
    const wxImage both = Draw(w, h);
    EXPECT_EQ(Chart().geometry.valueMin, 21.0);
    EXPECT_EQ(Chart().geometry.valueMax, 40.0);
    EXPECT_TRUE(HasColour(both, kSensorColour[2]));
    EXPECT_EQ(At(both, x, y), kSensorColour[0]);
}

TEST_F(ChartTest, NoTemperatureLeavesTheTargetUntouched) {
    const wxColour fill(10, 20, 30);
    struct {
        const char* name;
        std::vector<std::vector<const char*>> rows;
    } const cases[] = {
        {"empty table", {}},
        {"only non-numeric sensor cells", {{"N:1", "Time:10:00:00", "T1=abc", "T2=", "T3=-"}}},
        {"only number and time", {{"N:1", "Time:10:00:00"}}},
    };
    for (const auto& c : cases) {
        SetRows(c.rows);
        g_sensorMask = 0xFF;
        const wxImage img = Draw(300, 300, fill);
        bool untouched = true;
        for (int yy = 0; yy < 300 && untouched; ++yy)
            for (int xx = 0; xx < 300 && untouched; ++xx) untouched = At(img, xx, yy) == fill;
        EXPECT_TRUE(untouched) << c.name;
    }
}

TEST_F(ChartTest, TargetsTooSmallForTheScalesGetFrameOnly) {
    SetRows(kSmallTable);
    g_sensorMask = 0xFF;
    const struct {
        int w, h;
    } sizes[] = {{150, 150}, {400, 185}, {155, 400}, {60, 45}, {3, 3}, {1, 1}};
    for (const auto& s : sizes) {
        const wxImage img = Draw(s.w, s.h);
        EXPECT_EQ(At(img, 0, 0), kGrey) << s.w << "x" << s.h;
        for (const wxColour& c : kSensorColour) EXPECT_FALSE(HasColour(img, c)) << s.w << "x" << s.h;
    }
}

TEST_F(ChartTest, EmptyCellsDoNotBreakTheCurve) {
    SetRows({{"N:1", "Time:1", "T1=20"}, {"N:2", "Time:2", "T1="}, {"N:3", "Time:3", "T1=22"}});
    g_sensorMask = 0x01;
    const int h = 360;
    const wxImage img = Draw(460, h);
    // The line runs from row 0 straight to row 2: its middle is at row 1's x.
    const int x = MapX(1, Chart().geometry.xScale, 50);
    const int y = (MapY(20, 20, Chart().geometry.yScale, h - 40) + MapY(22, 20, Chart().geometry.yScale, h - 40)) / 2;
    EXPECT_EQ(At(img, x, y), kSensorColour[0]);
}

// The column plan must give exactly the pixels of one segment per reading.
TEST_F(ChartTest, ColumnPlanMatchesOneSegmentPerReading) {
    std::mt19937 rng(7);
    struct {
        const char* name;
        int readings;
        int kind;
    } const cases[] = {
        {"few readings", 30, 0},     {"one per column", 600, 0}, {"dense random walk", 40000, 0},
        {"dense sawtooth", 40000, 1}, {"dense, many repeats", 40000, 2}, {"single reading", 1, 0},
    };
    for (const auto& c : cases) {
        std::vector<wxPoint> pts;
        const int xScale = XScale(c.readings, 7, 13);
        double v = 0;
        for (int r = 0; r < c.readings; ++r) {
            if (c.kind == 0) v += (static_cast<int>(rng() % 21) - 10) / 4.0;
            if (c.kind == 1) v = (r % 37) * 3.0;
            if (c.kind == 2 && rng() % 9 == 0) v = static_cast<double>(rng() % 4);
            if (c.kind == 0 && rng() % 5 == 0) continue;  // rows without a temperature
            pts.emplace_back(MapX(r, xScale, 50), 250 - static_cast<int>(std::fmod(std::fabs(v), 200.0)));
        }
        wxImage images[2];
        for (int mode = 0; mode < 2; ++mode) {
            wxBitmap bitmap(760, 300, -1);
            {
                wxMemoryDC dc(bitmap);
                if (wxGraphicsContext* gc = dc.GetGraphicsContext()) gc->SetAntialiasMode(wxANTIALIAS_NONE);
                dc.SetBackground(*wxBLACK_BRUSH);
                dc.Clear();
                dc.SetPen(wxPen(kSensorColour[4], 2, wxPENSTYLE_SOLID));
                if (mode == 0) {
                    for (std::size_t i = 1; i < pts.size(); ++i) dc.DrawLine(pts[i - 1], pts[i]);
                } else {
                    CurvePlan plan;
                    PlanCurve(pts.data(), pts.size(), &plan);
                    DrawCurvePlan(dc, plan);
                    EXPECT_EQ(dc.GetPen().GetColour(), kSensorColour[4]);
                }
            }
            images[mode] = bitmap.ConvertToImage();
        }
        long differing = 0;
        const unsigned char* a = images[0].GetData();
        const unsigned char* b = images[1].GetData();
        for (long i = 0; i < 760L * 300 * 3; ++i) differing += a[i] != b[i];
        EXPECT_EQ(differing, 0) << c.name;
        if (c.readings > 1) {
            EXPECT_TRUE(HasColour(images[1], kSensorColour[4])) << c.name;
        }
    }
}

// Readings of all eight sensors as random walks (raw generator output, so
// the same on every build), with a row now and then that lacks a sensor.
std::vector<std::vector<std::string>> Walks(int readings, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<std::string>> rows;
    double v[8];
    for (int k = 0; k < 8; ++k) v[k] = 15.0 + 2 * k;
    char buf[32];
    for (int r = 0; r < readings; ++r) {
        std::vector<std::string> row{"N:" + std::to_string(r + 1), "Time:12:00:00"};
        for (int k = 0; k < 8; ++k) {
            v[k] += (static_cast<int>(rng() % 21) - 10) / 20.0;
            if (rng() % 17 == 0) {
                row.push_back("T" + std::to_string(k + 1) + "=");
                continue;
            }
            std::snprintf(buf, sizeof buf, "T%d=%+.1fC", k + 1, v[k]);
            row.push_back(buf);
        }
        rows.push_back(row);
    }
    return rows;
}

// The default chart (all eight curves, the whole table) is the image the
// program has always drawn for the same readings, pixel for pixel: a sparse
// table (one segment per reading) and a dense one (many readings a column).
TEST_F(ChartTest, DefaultChartIsTheReferenceImage) {
    struct Case {
        const char* file;
        int readings;
        unsigned seed;
    };
    for (const Case& c : {Case{"chart_300_readings.png", 300, 11}, Case{"chart_5000_readings.png", 5000, 12}}) {
        SCOPED_TRACE(c.file);
        const auto rows = Walks(c.readings, c.seed);
        if (g_resultsTable->GetNumberRows() < c.readings)
            g_resultsTable->AppendRows(c.readings - g_resultsTable->GetNumberRows());
        g_resultsTable->BeginBatch();
        for (int r = 0; r < c.readings; ++r)
            for (int col = 0; col < 10; ++col)
                g_resultsTable->SetCellValue(r, col, rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(col)]);
        g_resultsTable->EndBatch();
        SetReadings(c.readings);
        g_sensorMask = 0xFF;
        const wxImage drawn = Draw(760, 460, kBlack);
        wxImage reference;
        ASSERT_TRUE(reference.LoadFile(wxString(CELSIVA_TEST_DATA) + "/chart/" + c.file, wxBITMAP_TYPE_PNG));
        ASSERT_EQ(reference.GetSize(), drawn.GetSize());
        long differing = 0;
        const unsigned char* a = reference.GetData();
        const unsigned char* b = drawn.GetData();
        for (long i = 0; i < 760L * 460 * 3; ++i) differing += a[i] != b[i];
        EXPECT_EQ(differing, 0);
        for (int k = 0; k < 8; ++k) EXPECT_TRUE(HasColour(drawn, kSensorColour[k])) << "sensor " << k + 1;
    }
}

TEST_F(ChartTest, SensorToolTwiceRestoresTheMask) {
    for (int sensor = 1; sensor <= 8; ++sensor) {
        const std::uint32_t before = g_sensorMask;
        ClickTool(kSensor1ToolId + sensor - 1);
        EXPECT_EQ(g_sensorMask, before ^ (1u << (sensor - 1))) << sensor;
        ClickTool(kSensor1ToolId + sensor - 1);
        EXPECT_EQ(g_sensorMask, before) << sensor;
        g_sensorMask |= 0x80;  // the other bits are left alone
    }
}

TEST_F(ChartTest, AutoRefreshSwitchesLabelAndTimer) {
    wxButton* button = frame->AutoRefreshButton();
    ASSERT_EQ(button->GetLabel(), wxString::FromUTF8("WŁĄCZ"));
    ASSERT_FALSE(g_chartTimer->IsRunning());
    wxCommandEvent click(wxEVT_COMMAND_BUTTON_CLICKED, button->GetId());
    click.SetEventObject(button);

    button->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(button->GetLabel(), wxString::FromUTF8("WYŁĄCZ"));
    EXPECT_TRUE(g_chartTimer->IsRunning());
    EXPECT_TRUE(g_chartTimer->IsOneShot());
    EXPECT_EQ(g_chartTimer->GetInterval(), 5000);

    // A tick while on draws and arms the next one.
    g_chartTimer->Stop();
    wxTimerEvent tick(*g_chartTimer);
    frame->GetEventHandler()->ProcessEvent(tick);
    EXPECT_TRUE(g_chartTimer->IsRunning());

    button->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(button->GetLabel(), wxString::FromUTF8("WŁĄCZ"));
    EXPECT_FALSE(g_chartTimer->IsRunning());

    // A tick that still arrives while off does not re-arm.
    frame->GetEventHandler()->ProcessEvent(tick);
    EXPECT_FALSE(g_chartTimer->IsRunning());
}

// The auto-refresh button has the size its label needs whichever label it
// reads, and the whole of it is on the page: in the window at its smallest
// (the row is wider than the page with the toolkit's fonts) and in a wide one.
TEST_F(ChartTest, AutoRefreshButtonFitsEitherLabel) {
    g_pageNotebook->SetSelection(1);
    wxButton* button = frame->AutoRefreshButton();
    wxWindow* page = button->GetParent();
    wxCommandEvent click(wxEVT_COMMAND_BUTTON_CLICKED, button->GetId());
    click.SetEventObject(button);
    for (const int width : {800, 1100}) {
        SCOPED_TRACE(width);
        frame->SetSize(wxSize(width, 620));
        ASSERT_TRUE(PumpUntil([&] { return frame->GetSize().x == width; }, 3000));
        for (const char* label : {"WYŁĄCZ", "WŁĄCZ", "WYŁĄCZ", "WŁĄCZ"}) {
            SCOPED_TRACE(label);
            button->GetEventHandler()->ProcessEvent(click);
            PumpFor(50);
            ASSERT_EQ(button->GetLabel(), wxString::FromUTF8(label));
            const wxRect r = button->GetRect();
            EXPECT_GE(r.width, button->GetBestSize().x) << "the label is cut";
            EXPECT_GE(r.width, button->GetTextExtent(button->GetLabel()).x);
            EXPECT_LE(r.GetRight(), page->GetClientSize().x - 1) << "the button runs off the page";
            EXPECT_EQ(button->GetFont().GetPointSize(), 8);
            EXPECT_EQ(button->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
        }
    }
    // In a window wide enough the sensor tools and the caption are 150 apart.
    const wxRect tools = frame->SensorToolbar()->GetRect();
    wxWindow* caption = nullptr;
    for (wxWindow* w : page->GetChildren())
        if (w->GetLabel() == wxString::FromUTF8("automatyczne odświeżanie")) caption = w;
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->GetPosition().x - 5 - (tools.GetRight() + 1), 150);
    g_chartTimer->Stop();
}

// What the chart panel shows on the screen, read back from the X server
// with ImageMagick's import (the toolkit's screen context keeps a stale copy).
wxImage PanelOnScreen() {
    PumpFor(20);
    const wxString file = wxFileName::CreateTempFileName("celsiva_screen") + ".png";
    const wxSize size = g_chartPanel->GetClientSize();
    const wxPoint origin = g_chartPanel->ClientToScreen(wxPoint(0, 0));
    wxImage img;
    if (wxExecute("import -window root " + file, wxEXEC_SYNC) == 0 && img.LoadFile(file, wxBITMAP_TYPE_PNG))
        img = img.GetSubImage(wxRect(origin, size));
    wxRemoveFile(file);
    wxRemoveFile(file.BeforeLast('.'));
    return img;
}

int CountColour(const wxImage& img, const wxColour& c) {
    int n = 0;
    for (int y = 0; y < img.GetHeight(); ++y)
        for (int x = 0; x < img.GetWidth(); ++x) n += At(img, x, y) == c;
    return n;
}

TEST_F(ChartTest, ChartPageShowsTheChart) {
    SetRows(kSmallTable);
    g_sensorMask = 0x01;
    g_pageNotebook->SetSelection(1);  // from the table page to the chart page
    ASSERT_TRUE(PumpUntil([] { return CountColour(PanelOnScreen(), kSensorColour[0]) > 0; }, 5000))
        << "no curve on screen after switching to the chart page";
    EXPECT_GT(CountColour(PanelOnScreen(), kGrey), 100);

    // An automatic-refresh tick repaints the panel at once, through a paint
    // event (a client context outside painting does not reach a GTK 3 screen).
    int paints = 0;
    g_chartPanel->Bind(wxEVT_PAINT, [&paints](wxPaintEvent& e) {
        ++paints;
        e.Skip();
    });
    frame->AutoRefreshButton()->SetLabel(wxString::FromUTF8("WYŁĄCZ"));
    g_sensorMask = 0x04;
    // Let the toolkit finish its own repaints (the new label, animations).
    int seen = -1;
    for (int i = 0; i < 50 && seen != paints; ++i) {
        seen = paints;
        PumpFor(200);
    }
    const int before = paints;
    wxTimerEvent tick(*g_chartTimer);
    frame->GetEventHandler()->ProcessEvent(tick);
    EXPECT_GT(paints, before) << "the timer tick did not paint the chart panel";
    EXPECT_TRUE(g_chartTimer->IsRunning());
    g_chartTimer->Stop();
    EXPECT_TRUE(PumpUntil([] { return CountColour(PanelOnScreen(), kSensorColour[2]) > 0; }, 5000))
        << "the new curve is not on screen";

    // After a resize the chart is drawn for the new size.
    const wxSize oldPanel = g_chartPanel->GetClientSize();
    frame->SetSize(wxRect(wxPoint(0, 0), frame->GetSize() + wxSize(100, 50)));  // stays on a 1024x768 screen
    EXPECT_TRUE(PumpUntil(
        [&] {
            const wxSize panel = g_chartPanel->GetClientSize();
            if (panel.x <= oldPanel.x) return false;
            const wxImage img = PanelOnScreen();
            return img.IsOk() && img.GetWidth() == panel.x && At(img, panel.x - 1, panel.y / 2) == kGrey &&
                   At(img, panel.x - 40, panel.y - 40) == kGrey && CountColour(img, kSensorColour[2]) > 0;
        },
        5000))
        << "no chart at the new size";
}

}  // namespace
