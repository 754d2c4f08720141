// The results table's per-cell temperature records: they agree with the
// sensor value rule for every text, follow every change of the table, and the
// chart drawn from them is the chart drawn from the texts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/timer.h>

#include "app/shared_state.h"
#include "chart/chart_geometry.h"
#include "chart/chart_scaling.h"
#include "data/reading_order.h"
#include "data/reading_values.h"
#include "core/sensor_value.h"
#include "chart/wykresy.h"
#include "data/latin1.h"
#include "data/held_rows.h"
#include "data/measurement_file.h"
#include "data/results_grid_table.h"
#include "gui_harness.h"
#include "plain_table_oracle.h"
#include "records_check.h"
#include "app/obsluga_uart.h"

namespace {

// A frame holding grids built the way the main window builds its table.
class GridHost {
public:
    GridHost() : frame_(new wxFrame(nullptr, wxID_ANY, "grids")) {}
    ~GridHost() { frame_->Destroy(); }
    wxGrid* RecordGrid(int rows, int cols) {
        wxGrid* g = new wxGrid(frame_, wxID_ANY);
        g->SetTable(new ResultsGridTable(rows, cols), true, wxGrid::wxGridSelectCells);
        return g;
    }
    wxGrid* PlainGrid(int rows, int cols) {
        wxGrid* g = new wxGrid(frame_, wxID_ANY);
        g->CreateGrid(rows, cols, wxGrid::wxGridSelectCells);
        return g;
    }

private:
    wxFrame* frame_;
};

struct CellCase {
    const char* text;
    unsigned tags;                          // sensors whose tag the text contains
    std::vector<std::pair<int, double>> v;  // sensor -> temperature; others none
};

const CellCase kCells[] = {
    {"", 0, {}},
    {"N:17", 0, {}},
    {"Time:12:00:05", 0, {}},
    {"x=5", 0, {}},
    {"T9=5", 0, {}},
    {"T1=+21.3C", 0x01, {{1, 21.3}}},
    {"T8=-12.5C", 0x80, {{8, -12.5}}},
    {"T4=  7", 0x08, {{4, 7.0}}},
    {"T3=- 5", 0x04, {{3, -5.0}}},
    {"T2=-.5", 0x02, {{2, -5.0}}},
    {"T5=+0", 0x10, {{5, 0.0}}},
    {"T5=-0.0", 0x10, {{5, 0.0}}},
    {"T6=0", 0x20, {{6, 0.0}}},
    {"T7=abc", 0x40, {}},
    {"T7=", 0x40, {}},
    {"T7=+", 0x40, {}},
    {"T1=inf", 0x01, {}},
    {"T1=+inf", 0x01, {}},
    {"T1=nan", 0x01, {}},
    {"T2=1e400", 0x02, {}},
    {"T2=1.5e2C", 0x02, {{2, 150.0}}},
    {"T3=0x10", 0x04, {{3, 16.0}}},
    {"T1=1.5 T2=-2 T1=9", 0x03, {{1, 1.5}, {2, -2.0}}},
    {"T2=x T4=+4.25", 0x0A, {{4, 4.25}}},
    {"T1=1 T2=2 T3=3 T4=4 T5=5 T6=6 T7=7 T8=8", 0xFF,
     {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}},
    {"T1=0.1000000000000000055511151231257827", 0x01, {{1, 0.1}}},
    {"T8=123456789012345678901.5", 0x80, {{8, 123456789012345678901.5}}},
};

TEST(ResultsGridTable, RecordOfEachKindOfCell) {
    GridHost host;
    const int n = static_cast<int>(sizeof kCells / sizeof kCells[0]);
    wxGrid* g = host.RecordGrid(n, 2);
    ResultsGridTable* t = Records(g);
    for (int i = 0; i < n; ++i) g->SetCellValue(i, 1, wxString::FromUTF8(kCells[i].text));
    for (int i = 0; i < n; ++i) {
        const CellCase& cc = kCells[i];
        SCOPED_TRACE(cc.text);
        const CellRecord& rec = t->Record(i, 1);
        EXPECT_EQ(rec.tags, cc.tags);
        for (int k = 1; k <= kSensorCount; ++k) {
            double got = 0;
            const bool has = t->Value(rec, k - 1, &got);
            bool expected = false;
            double want = 0;
            for (const auto& p : cc.v)
                if (p.first == k) expected = true, want = p.second;
            ASSERT_EQ(has, expected) << "sensor " << k;
            if (expected) {
                EXPECT_EQ(got, want) << "sensor " << k;
                if (want == 0) {
                    EXPECT_FALSE(std::signbit(got)) << "a zero is +0";
                }
            }
        }
        EXPECT_EQ(t->Record(i, 0).tags, 0u);
    }
    ExpectRecordsMatchTexts(g, "all kinds");
}

// A cell of sensor s in row r with a value that tells rows apart.
std::string Cell(int r, int c) {
    char buf[64];
    if (c % 3 == 0)
        std::snprintf(buf, sizeof buf, "T%d=%+.1fC T%d=%d", c % 8 + 1, r + c / 10.0, (c + 3) % 8 + 1, -r);
    else if (c % 3 == 1)
        std::snprintf(buf, sizeof buf, "T%d=%+.2f", c % 8 + 1, r * 0.25 - c);
    else
        std::snprintf(buf, sizeof buf, "N:%d", r);
    return buf;
}

void Fill(wxGrid* g, int firstRow, int rows) {
    for (int r = firstRow; r < firstRow + rows; ++r)
        for (int c = 0; c < g->GetNumberCols(); ++c) g->SetCellValue(r, c, Cell(r, c));
}

TEST(ResultsGridTable, RecordsFollowEveryChangeOfTheTable) {
    GridHost host;
    wxGrid* g = host.RecordGrid(20, 10);
    ResultsGridTable* t = Records(g);
    Fill(g, 0, 20);
    ExpectRecordsMatchTexts(g, "filled");

    g->AppendRows(30);
    EXPECT_EQ(g->GetNumberRows(), 50);
    ExpectRecordsMatchTexts(g, "appended, new rows empty");
    Fill(g, 20, 30);
    ExpectRecordsMatchTexts(g, "appended rows filled");

    // Dropping the oldest readings, as emptying the table does.
    g->DeleteRows(0, 7);
    ASSERT_EQ(g->GetNumberRows(), 43);
    EXPECT_EQ(g->GetCellValue(0, 1), wxString(Cell(7, 1)));
    double v = 0;
    ASSERT_TRUE(t->Value(t->Record(0, 1), 1, &v));
    EXPECT_EQ(v, 7 * 0.25 - 1);
    ExpectRecordsMatchTexts(g, "first rows deleted");

    g->InsertRows(3, 4);
    ASSERT_EQ(g->GetNumberRows(), 47);
    EXPECT_TRUE(g->GetCellValue(3, 0).empty());
    ExpectRecordsMatchTexts(g, "rows inserted in the middle");
    g->InsertRows(g->GetNumberRows(), 2);  // at the end: the table appends
    ASSERT_EQ(g->GetNumberRows(), 49);
    ExpectRecordsMatchTexts(g, "rows inserted at the end");

    // Multi-value cells freed by deleting rows and by overwriting, then new
    // ones taking their slots: the survivors keep their own values.
    g->DeleteRows(10, 15);
    g->SetCellValue(0, 0, "T1=1 T2=2");
    g->SetCellValue(0, 0, "T1=5");
    g->SetCellValue(1, 0, "");
    for (int r = 30; r < g->GetNumberRows(); ++r) g->SetCellValue(r, 4, wxString::Format("T3=%d T4=%d.5", r, -r));
    ExpectRecordsMatchTexts(g, "slots freed and reused");

    // Deleting past the end drops what is there.
    g->DeleteRows(30, 100);
    ASSERT_EQ(g->GetNumberRows(), 30);
    ExpectRecordsMatchTexts(g, "deleted to the end");

    g->InsertCols(2, 1);
    ExpectRecordsMatchTexts(g, "column inserted");
    g->DeleteCols(0, 2);
    ExpectRecordsMatchTexts(g, "columns deleted");
    g->AppendCols(1);
    ExpectRecordsMatchTexts(g, "column appended");

    g->ClearGrid();
    ASSERT_EQ(g->GetNumberRows(), 30);
    for (int r = 0; r < g->GetNumberRows(); ++r)
        for (int c = 0; c < g->GetNumberCols(); ++c) ASSERT_EQ(t->Record(r, c).tags, 0u);
    ExpectRecordsMatchTexts(g, "cleared");

    g->DeleteRows(0, g->GetNumberRows());
    EXPECT_EQ(g->GetNumberRows(), 0);
    g->AppendRows(3);
    Fill(g, 0, 3);
    ExpectRecordsMatchTexts(g, "emptied and refilled");
}

TEST(ResultsGridTable, ManyCellsStayCompact) {
    GridHost host;
    const int rows = 65535;
    wxGrid* g = host.RecordGrid(rows, 10);
    g->BeginBatch();
    for (int r = 0; r < rows; ++r)
        for (int c = 2; c < 10; ++c) g->SetCellValue(r, c, wxString::Format("T%d=%+.1fC", c - 1, r % 50 / 10.0));
    g->EndBatch();
    // 12 bytes a cell, no slots for single-value cells.
    EXPECT_LE(Records(g)->RecordBytes(), static_cast<std::size_t>(rows) * 10 * 12 + 4096);
}

// Random cells of every kind, sensors in any column, often repeated in a row.
std::string RandomCell(std::mt19937& rng, int r, int c) {
    if (c == 0) return "N:" + std::to_string(r + 1);
    if (c == 1) return "Time:10:00:" + std::to_string(r % 60);
    std::uniform_int_distribution<int> kind(0, 11), sensor(1, 8);
    std::uniform_real_distribution<double> temp(-40.0, 125.0);
    char buf[96];
    const int s = sensor(rng);
    switch (kind(rng)) {
        case 0: return "";
        case 1: return "T" + std::to_string(s) + "=abc";
        case 2: std::snprintf(buf, sizeof buf, "T%d=%+.1fC T%d=%+.2f", s, temp(rng), sensor(rng), temp(rng)); break;
        case 3: std::snprintf(buf, sizeof buf, "T%d=- %.1f", s, temp(rng)); break;
        case 4: std::snprintf(buf, sizeof buf, "T%d=+0", s); break;
        case 5: std::snprintf(buf, sizeof buf, "T%d=inf", s); break;
        case 6: std::snprintf(buf, sizeof buf, "a=%.1f", temp(rng)); break;
        case 7: std::snprintf(buf, sizeof buf, "T%d=", s); break;
        default: std::snprintf(buf, sizeof buf, "T%d=%+.1fC", s, temp(rng)); break;
    }
    return buf;
}

// The same texts in a plain grid (read as texts, the oracle) and in a record
// grid: the chart reads the same range, statistics and values of every
// reading from the records.
TEST(ResultsGridTable, ChartFromRecordsIsChartFromTexts) {
    GridHost host;
    wxGrid* const saved = g_resultsTable;
    const int savedCount = g_measureCount;
    for (unsigned seed : {1u, 7u, 2024u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const int rows = 300 + static_cast<int>(seed % 100);
        wxGrid* plain = host.PlainGrid(rows, 10);
        wxGrid* recorded = host.RecordGrid(rows, 10);
        ASSERT_EQ(Records(plain), nullptr);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 10; ++c) {
                const wxString text = RandomCell(rng, r, c);
                plain->SetCellValue(r, c, text);
                recorded->SetCellValue(r, c, text);
            }
        for (int r = 0; r < rows; ++r) {
            const TextReading want = ReadingFromTexts(plain, r);
            const ReadingSensors got = SensorsOfRow(*Records(recorded), r);
            ASSERT_EQ(got.tagged, want.tagged) << "row " << r;
            ASSERT_EQ(got.valued, want.valued) << "row " << r;
            for (int k = 0; k < kSensorCount; ++k) {
                if ((want.tagged >> k) & 1u) {
                    EXPECT_EQ(got.column[k], want.column[k]) << "row " << r;
                }
                if ((want.valued >> k) & 1u) {
                    EXPECT_EQ(got.value[k], want.value[k]) << "row " << r;
                }
            }
        }
        // Counter below, at and above the rows the table holds.
        g_resultsTable = recorded;
        for (int count : {rows / 3, rows, rows + 5}) {
            SCOPED_TRACE(count);
            SetReadings(count);
            double lo, hi;
            ChartSensorStats stats;
            ChartInputsFromTexts(plain, count, &lo, &hi, &stats);
            RoundValueRange(&lo, &hi);
            Wykresy().FindValueRange(count, 10);
            EXPECT_EQ(Chart().geometry.valueMin, lo);
            EXPECT_EQ(Chart().geometry.valueMax, hi);
            EXPECT_NE(hi, kNoValue);
            for (int k = 0; k < kSensorCount; ++k) {
                EXPECT_EQ(Chart().stats.count[k], stats.count[k]) << "sensor " << k + 1;
                EXPECT_EQ(Chart().stats.minimum[k], stats.minimum[k]) << "sensor " << k + 1;
                EXPECT_EQ(Chart().stats.maximum[k], stats.maximum[k]) << "sensor " << k + 1;
                EXPECT_EQ(Chart().stats.sum[k], stats.sum[k]) << "sensor " << k + 1;
            }
        }
    }
    g_resultsTable = saved;
    SetReadings(savedCount);
}

using MainWindowTable = FrameTest;

TEST_F(MainWindowTable, ResultsTableKeepsRecords) {
    ResultsGridTable* t = Records(g_resultsTable);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(g_resultsTable->GetNumberRows(), 20);
    EXPECT_EQ(g_resultsTable->GetNumberCols(), 10);
    g_resultsTable->SetCellValue(4, 3, "T2=+19.5C");
    double v = 0;
    ASSERT_TRUE(t->Value(t->Record(4, 3), 1, &v));
    EXPECT_EQ(v, 19.5);
}

}  // namespace

namespace {

// Counts the cells the grid draws, by row.
class CountingRenderer : public wxGridCellStringRenderer {
public:
    explicit CountingRenderer(std::vector<int>* drawn) : drawn_(drawn) {}
    void Draw(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, const wxRect& rect, int row, int col,
              bool isSelected) override {
        if (row >= static_cast<int>(drawn_->size())) drawn_->resize(static_cast<std::size_t>(row) + 1);
        ++(*drawn_)[static_cast<std::size_t>(row)];
        wxGridCellStringRenderer::Draw(grid, attr, dc, rect, row, col, isSelected);
    }
    wxGridCellRenderer* Clone() const override { return new CountingRenderer(drawn_); }

private:
    std::vector<int>* drawn_;
};

std::string Reply(int n) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "N:%d Time:12:00:%02d T1=+20.5C T2=+20.6C T3=+20.7C T4=+20.8C T5=+20.9C T6=+21.0C T7=+21.1C "
                  "T8=+21.2C",
                  n, n % 60);
    return buf;
}

// A drain tick's worth of replies, as the link hands them over.
void Receive(int first, int count) {
    ResultsUpdate batch(ResultsModel());
    for (int n = first; n < first + count; ++n) {
        const std::string r = Reply(n);
        ASSERT_TRUE(ObslugaUART().ParseReply(reinterpret_cast<const unsigned char*>(r.data()),
                                             static_cast<std::uint32_t>(r.size())));
    }
}

// Lets every pending paint happen.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        g_resultsTable->Update();
        PumpFor(60);
    }
}

}  // namespace

// The table's window with a scroll bar that stays as it is: the overlay scroll
// bar fades out a while after a scroll and repaints the grid then on its own,
// which would count among the paints these tests count.
class PaintCountTable : public FrameTest {
protected:
    void SetUp() override {
        setenv("GTK_OVERLAY_SCROLLING", "0", 1);
        FrameTest::SetUp();
    }
    void TearDown() override {
        FrameTest::TearDown();
        unsetenv("GTK_OVERLAY_SCROLLING");
    }
};

// Rows arriving below the visible part of the table repaint no visible cell;
// a reply into a row on screen repaints that row only.
TEST_F(PaintCountTable, NewRowsRepaintOnlyWhatShows) {
    std::vector<int> drawn;
    g_resultsTable->SetDefaultRenderer(new CountingRenderer(&drawn));
    Receive(1, 40);
    Settle();
    // The view followed the readings to the end; the user scrolls back to the top.
    g_resultsTable->Scroll(0, 0);
    Settle();
    ASSERT_EQ(g_resultsTable->GetNumberRows(), 40);
    ASSERT_FALSE(drawn.empty()) << "the table is painted at all";
    EXPECT_TRUE(g_resultsTable->IsVisible(0, 0));
    EXPECT_FALSE(g_resultsTable->IsVisible(39, 0, false));

    struct Case {
        const char* name;
        int count;  // replies in one tick
    };
    for (const Case& c : {Case{"one reply", 1}, Case{"a tick of three", 3}}) {
        SCOPED_TRACE(c.name);
        drawn.assign(drawn.size(), 0);
        const int before = g_measureCount;
        Receive(before + 1, c.count);
        Settle();
        EXPECT_EQ(ResultsModel()->GetNumberRows(), before + c.count);
        int cells = 0;
        for (int n : drawn) cells += n;
        EXPECT_EQ(cells, 0) << "cells drawn for rows below the visible part";
        // Held back from the grid while the end of the table is out of view.
        EXPECT_EQ(g_resultsTable->GetNumberRows(), before);
        ResultsModel()->AnnounceAppendedRows();
        EXPECT_EQ(g_resultsTable->GetNumberRows(), before + c.count);
        Settle();
    }

    // Emptied, the next reply goes into row 0, on screen: that row is drawn.
    wxTEST_DIALOG(ObslugaUART().ClearResults(), wxExpectModal<wxMessageDialog>(wxID_YES));
    Settle();
    drawn.assign(drawn.size(), 0);
    Receive(500, 1);
    Settle();
    EXPECT_EQ(g_resultsTable->GetCellValue(0, 0), "N:500");
    ASSERT_FALSE(drawn.empty());
    EXPECT_GE(drawn[0], 10) << "row 0 is drawn";
    for (std::size_t r = 2; r < drawn.size(); ++r) EXPECT_EQ(drawn[r], 0) << "row " << r << " was drawn";
}

// A view at the end following readings draws only the rows that come into
// view: the rows it already showed move with the scroll, from the picture
// kept of them, and that picture is the one a paint from nothing gives, after
// following and after each other change of what the cells show.
TEST_F(PaintCountTable, FollowingDrawsOnlyTheNewRows) {
    std::vector<int> drawn;
    wxGrid* g = g_resultsTable;
    g->SetDefaultRenderer(new CountingRenderer(&drawn));
    Receive(1, 60);
    Settle();
    g->MakeCellVisible(g->GetNumberRows() - 1, 0);
    Settle();
    ASSERT_TRUE(g->IsVisible(g->GetNumberRows() - 1, 0));
    RetainedRows* painter = ResultsModel()->Painter();
    ASSERT_NE(painter, nullptr);
    RetainedRows* labels = ResultsModel()->LabelPainter();
    ASSERT_NE(labels, nullptr);
    // A kept picture against one painted from nothing: the same but for the
    // shade of a grid line's pixel where lines cross (drawn once or twice), on
    // a column's or a row's line, or a window's edge.
    const auto sameAsFreshOf = [&](RetainedRows* kept, wxWindow* window, bool cells) {
        const wxImage before = kept->Picture().ConvertToImage();
        kept->Forget();
        window->Refresh();
        Settle();
        const wxImage fresh = kept->Picture().ConvertToImage();
        if (!before.IsOk() || before.GetSize() != fresh.GetSize()) return false;
        int left = 0, top = 0;
        g->CalcUnscrolledPosition(0, 0, &left, &top);
        if (!cells) left = 0;
        const int w = before.GetWidth();
        int odd = 0;
        for (int y = 0; y < before.GetHeight(); ++y)
            for (int x = 0; x < w; ++x) {
                const unsigned char* k = before.GetData() + 3 * (y * w + x);
                const unsigned char* f = fresh.GetData() + 3 * (y * w + x);
                if (std::equal(k, k + 3, f)) continue;
                const int row = g->YToRow(top + y), col = cells ? g->XToCol(left + x) : -1;
                const bool onLine = x == 0 || x == w - 1 ||
                                    (row >= 0 && g->CellToRect(row, 0).GetBottom() + 1 == top + y) ||
                                    (col >= 0 && g->CellToRect(0, col).GetRight() + 1 == left + x);
                if (!onLine) ++odd;
            }
        return odd == 0;
    };
    const auto sameAsFresh = [&] {
        const bool cellsSame = sameAsFreshOf(painter, g->GetGridWindow(), true);
        EXPECT_TRUE(cellsSame) << "the cells";
        const bool labelsSame = sameAsFreshOf(labels, g->GetGridRowLabelWindow(), false);
        EXPECT_TRUE(labelsSame) << "the row labels";
        return cellsSame && labelsSame;
    };
    ASSERT_TRUE(sameAsFresh());

    const int shown = g->GetGridWindow()->GetClientSize().GetHeight() / g->GetRowSize(0);
    ASSERT_GT(shown, 10);
    for (int i = 0; i < 3; ++i) {
        drawn.assign(drawn.size(), 0);
        const long labelsBefore = labels->RowsDrawn();
        const int before = g_measureCount;
        Receive(before + 1, 2);
        ASSERT_TRUE(PumpUntil([&] { return g->IsVisible(g_measureCount - 1, 0); }, 3000));
        Settle();
        int rows = 0;
        for (std::size_t r = 0; r < drawn.size(); ++r) {
            if (drawn[r] == 0) continue;
            ++rows;
            EXPECT_GE(static_cast<int>(r), before - 2) << "row " << r << " was in view already";
        }
        EXPECT_LE(rows, 4) << "rows drawn for two new ones, of " << shown << " in view";
        EXPECT_LE(labels->RowsDrawn() - labelsBefore, 4) << "row labels drawn for two new rows";
        EXPECT_TRUE(sameAsFresh()) << "after following " << i;
    }

    struct Change {
        const char* name;
        std::function<void()> make;
    };
    const int row = g_measureCount - 3;
    const Change changes[] = {
        {"a cell marked in alarm",
         [&] {
             ResultsModel()->SetCellAlarm(row, 4, true);
             ResultsModel()->RefreshRows(row, row);
         }},
        {"a cell's text", [&] { g->SetCellValue(row, 2, "T1=-5.5C"); }},
        {"a block selected", [&] { g->SelectBlock(row - 2, 1, row, 3); }},
        {"the cursor moved", [&] { g->SetGridCursor(row - 4, 5); }},
        {"the selection cleared", [&] { g->ClearSelection(); }},
        {"scrolled up by the user", [&] { g->Scroll(0, 3); }},
        {"a column wider", [&] { g->SetColSize(3, 90); }},
        {"a row's label", [&] { g->SetRowLabelValue(row, "x"); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.make();
        Settle();
        EXPECT_TRUE(sameAsFresh());
    }
}

// A long table seen from its top: new rows below the view are held back (no
// part of the grid is painted for them) until the first of them has waited
// the longest hold; with the view at the end a new row comes at once.
TEST_F(PaintCountTable, RowsBelowTheViewWaitForTheLongestHold) {
    Receive(1, 3000);
    ASSERT_TRUE(PumpUntil([&] { return ResultsModel()->UnannouncedRows() == 0; }, 12000));
    g_resultsTable->Scroll(0, 0);
    Settle();
    int paints = 0;
    wxGrid* g = g_resultsTable;
    for (wxWindow* w : {g->GetGridWindow(), g->GetGridRowLabelWindow(), g->GetGridColLabelWindow()})
        w->Bind(wxEVT_PAINT, [&](wxPaintEvent& e) {
            ++paints;
            e.Skip();
        });
    const int known = g->GetNumberRows();
    const auto heldFrom = std::chrono::steady_clock::now();
    Receive(g_measureCount + 1, 5);
    PumpFor(2500);
    EXPECT_EQ(g->GetNumberRows(), known) << "rows below the view are held back";
    EXPECT_EQ(paints, 0);
    EXPECT_TRUE(PumpUntil([&] { return g->GetNumberRows() == known + 5; }, 10000));
    const double heldMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - heldFrom).count();
    EXPECT_GE(heldMs, 9000) << "held back until the longest hold";
    // Scrolled to the end, the newest rows show: they come at once.
    g->MakeCellVisible(g->GetNumberRows() - 1, 0);
    Settle();
    Receive(g_measureCount + 1, 1);
    EXPECT_EQ(g->GetNumberRows(), known + 6);
    Settle();
}

// A reading held back below the view reaches the grid on the next drain
// tick once the end of the table comes into view without a new reading:
// the user scrolls there, or makes the window taller.
TEST_F(MainWindowTable, HeldRowsComeWhenTheEndComesIntoView) {
    Receive(1, 200);
    ASSERT_TRUE(PumpUntil([&] { return ResultsModel()->UnannouncedRows() == 0; }, 12000));
    Settle();
    wxGrid* g = g_resultsTable;
    ASSERT_NE(g_drainTimer, nullptr);
    const auto drainTick = [&] {
        wxTimerEvent tick(*g_drainTimer);
        frame->GetEventHandler()->ProcessEvent(tick);
    };
    const auto endInView = [&] {
        int x = 0, top = 0;
        g->CalcUnscrolledPosition(0, 0, &x, &top);
        const int known = g->GetNumberRows();
        return g->CellToRect(known - 1, 0).GetBottom() < top + g->GetGridWindow()->GetClientSize().GetHeight();
    };

    struct Case {
        const char* name;
        std::function<void()> bringEndIntoView;
    };
    const Case cases[] = {
        {"scrolled to the end", [&] { g->MakeCellVisible(g->GetNumberRows() - 1, 0); }},
        {"the view made taller",
         [&] {
             // The end a row or two below the view, then the view grows by more
             // (as far as the page lets it).
             const int track = g->GetGridWindow()->GetClientSize().GetHeight();
             const int bottom = g->CellToRect(g->GetNumberRows() - 1, 0).GetBottom() + 1;
             int ppuX = 0, ppuY = 1;
             g->GetScrollPixelsPerUnit(&ppuX, &ppuY);
             g->Scroll(0, (bottom - track) / ppuY - 2);
             PumpFor(20);
             ASSERT_FALSE(endInView());
             g->SetMinSize(wxSize(-1, 600));
             g->SetMaxSize(wxSize(-1, 600));
             g_tablePage->Layout();
             ASSERT_TRUE(PumpUntil([&] { return g->GetGridWindow()->GetClientSize().GetHeight() >= track + 50; },
                                   2000));
         }},
        {"the table page shown again",
         [&] {
             g_pageNotebook->SetSelection(1);
             ASSERT_TRUE(PumpUntil([&] { return !g->IsShownOnScreen(); }, 2000));
             g->MakeCellVisible(g->GetNumberRows() - 1, 0);
             drainTick();
             ASSERT_EQ(ResultsModel()->UnannouncedRows(), 1) << "held back while the page is hidden";
             g_pageNotebook->SetSelection(0);
             ASSERT_TRUE(PumpUntil([&] { return g->IsShownOnScreen(); }, 2000));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g->Scroll(0, 0);
        Settle();
        const int known = g->GetNumberRows();
        const int newest = g_measureCount + 1;
        Receive(newest, 1);
        drainTick();
        ASSERT_EQ(g->GetNumberRows(), known) << "held back while the view is at the top";
        c.bringEndIntoView();
        ASSERT_TRUE(endInView());
        drainTick();
        ASSERT_EQ(g->GetNumberRows(), known + 1) << "in the grid after one drain tick";
        EXPECT_EQ(g->GetCellValue(known, 0), wxString::Format("N:%d", newest));
    }
}

// With the end of the table in view (the scroll bar at its end, or Ctrl+End),
// each new reading shows at once and the view follows it; a view scrolled up
// stays where it is while the readings come below it.
TEST_F(MainWindowTable, AViewAtTheEndFollowsTheNewestReading) {
    Receive(1, 200);
    ASSERT_TRUE(PumpUntil([&] { return ResultsModel()->UnannouncedRows() == 0; }, 12000));
    Settle();
    wxGrid* g = g_resultsTable;
    const auto viewTop = [&] {
        int x = 0, top = 0;
        g->CalcUnscrolledPosition(0, 0, &x, &top);
        return top;
    };
    const auto newestInView = [&] {
        const wxRect last = g->CellToRect(g_measureCount - 1, 0);
        return g->GetNumberRows() >= g_measureCount && last.GetTop() >= viewTop() &&
               last.GetBottom() < viewTop() + g->GetGridWindow()->GetClientSize().GetHeight();
    };
    const auto key = [&](int code, bool control) {
        wxKeyEvent k(wxEVT_KEY_DOWN);
        k.m_keyCode = code;
        k.SetControlDown(control);
        k.SetEventObject(g);
        g->GetEventHandler()->ProcessEvent(k);
    };
    struct Case {
        const char* name;
        std::function<void()> toTheEnd;
    };
    const Case cases[] = {
        {"the scroll bar at its end",
         [&] {
             int ppuX = 0, ppuY = 1;
             g->GetScrollPixelsPerUnit(&ppuX, &ppuY);
             g->Scroll(0, g->GetScrollRange(wxVERTICAL));
         }},
        {"Ctrl+End", [&] { key(WXK_END, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        key(WXK_HOME, true);
        Settle();
        ASSERT_EQ(viewTop(), 0);
        c.toTheEnd();
        Settle();
        ASSERT_TRUE(newestInView());
        for (int i = 0; i < 5; ++i) {
            const int known = g->GetNumberRows();
            Receive(g_measureCount + 1, 1);
            Settle();
            ASSERT_EQ(g->GetNumberRows(), known + 1) << "reading " << i << " came at once";
            EXPECT_TRUE(newestInView()) << "reading " << i << " is in view";
            EXPECT_EQ(g->GetCellValue(g_measureCount - 1, 0), wxString::Format("N:%d", g_measureCount));
        }
    }

    // Readings faster than the view scrolls (the line rate): each comes in its
    // own drain tick, the next before the view has scrolled to the last. The
    // view keeps following and ends with the newest reading in view.
    ASSERT_TRUE(newestInView());
    const int followedFrom = viewTop();
    for (int i = 0; i < 30; ++i) {
        Receive(g_measureCount + 1, 1);
        PumpFor(10);
    }
    // Well below the longest hold, which would show them without following.
    EXPECT_TRUE(PumpUntil(newestInView, 3000)) << "the view stopped following";
    EXPECT_GT(viewTop(), followedFrom);
    EXPECT_EQ(g->GetCellValue(g_measureCount - 1, 0), wxString::Format("N:%d", g_measureCount));

    // Scrolled up by a few rows: the view stays, the readings wait below it.
    key(WXK_PAGEUP, false);
    Settle();
    ASSERT_FALSE(newestInView());
    const int top = viewTop();
    const int known = g->GetNumberRows();
    for (int i = 0; i < 3; ++i) {
        Receive(g_measureCount + 1, 1);
        Settle();
        EXPECT_EQ(viewTop(), top) << "reading " << i;
    }
    EXPECT_EQ(g->GetNumberRows(), known) << "held back below the view";
    EXPECT_EQ(ResultsModel()->UnannouncedRows(), 3);
}

namespace {

// Random cell bytes: tags, numbers, separators and bytes above 0x7F.
std::string RandomBytes(std::mt19937& rng) {
    static const char* const kPieces[] = {"N:", "Time:", "T1=", "T2=", "T5=", "T8=", "+20.5", "-3", "C", " ",
                                          ";", "\xB0", "\xFF", "x", "1e3", "\r\n", ".", "T", "="};
    std::uniform_int_distribution<int> count(0, 6), piece(0, static_cast<int>(sizeof kPieces / sizeof kPieces[0]) - 1);
    std::string s;
    for (int n = count(rng); n > 0; --n) s += kPieces[piece(rng)];
    return s;
}

}  // namespace

// The rule for rows held back below the view, on the geometry it is given:
// the rows the grid knows end at knownBottom; the view shows
// [top, top + height).
TEST(HeldRows, Rule) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        bool shown;
        int knownBottom, top, height;
        milliseconds heldFor;
        bool due;
    };
    const Case cases[] = {
        {"the end below the view", true, 5000, 0, 400, milliseconds(0), false},
        {"... held just short of the longest hold", true, 5000, 0, 400, kLongestRowHold - milliseconds(1), false},
        {"... held the longest hold", true, 5000, 0, 400, kLongestRowHold, true},
        {"the end one pixel below the view", true, 5000, 4599, 400, milliseconds(0), false},
        {"the end at the view's bottom edge", true, 5000, 4600, 400, milliseconds(0), true},
        {"room below the end", true, 5000, 4700, 400, milliseconds(0), true},
        {"a table shorter than the view", true, 300, 0, 400, milliseconds(0), true},
        {"a grid that knows no rows", true, 0, 0, 400, milliseconds(0), true},
        {"the end in the band, but not on screen", false, 5000, 4700, 400, milliseconds(0), false},
        {"not on screen, held the longest hold", false, 5000, 0, 400, kLongestRowHold, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HeldRowsDue(c.shown, c.knownBottom, c.top, c.height, c.heldFor), c.due) << c.name;
}

// The compact model against the toolkit's plain string table under the same
// random changes: the same texts, the same saved bytes, records that say what
// the texts say.
TEST(ResultsGridTable, SameAsAPlainStringTable) {
    GridHost host;
    const int savedCount = g_measureCount, savedHeld = HeldReadings();
    for (unsigned seed : {3u, 11u, 99u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        wxGrid* plain = host.PlainGrid(20, 10);
        wxGrid* compact = host.RecordGrid(20, 10);
        ResultsGridTable* model = Records(compact);
        for (int step = 0; step < 3000; ++step) {
            const int rows = plain->GetNumberRows();
            std::uniform_int_distribution<int> op(0, 99);
            const int o = op(rng);
            if (o < 70 && rows > 0) {
                const int r = std::uniform_int_distribution<int>(0, rows - 1)(rng);
                const int c = std::uniform_int_distribution<int>(0, 9)(rng);
                const std::string bytes = RandomBytes(rng);
                plain->SetCellValue(r, c, Latin1ToWx(bytes));
                if (o < 35)
                    compact->SetCellValue(r, c, Latin1ToWx(bytes));
                else
                    model->SetCellBytes(r, c, bytes);
            } else if (o < 85) {
                const int n = std::uniform_int_distribution<int>(1, 5)(rng);
                plain->AppendRows(n);
                compact->AppendRows(n);
            } else if (o < 92 && rows > 1) {
                const int pos = std::uniform_int_distribution<int>(0, rows - 1)(rng);
                const int n = std::uniform_int_distribution<int>(1, 4)(rng);
                plain->DeleteRows(pos, n);
                compact->DeleteRows(pos, n);
            } else if (o < 97) {
                const int pos = std::uniform_int_distribution<int>(0, rows)(rng);
                plain->InsertRows(pos, 2);
                compact->InsertRows(pos, 2);
            } else if (o == 97) {
                plain->ClearGrid();
                compact->ClearGrid();
            } else if (rows > 0) {
                const int r = std::uniform_int_distribution<int>(0, rows - 1)(rng);
                for (int c = 0; c < 10; ++c) plain->SetCellValue(r, c, wxString());
                model->ClearRow(r);
            }
        }
        ASSERT_EQ(compact->GetNumberRows(), plain->GetNumberRows());
        for (int r = 0; r < plain->GetNumberRows(); ++r)
            for (int c = 0; c < 10; ++c) {
                ASSERT_EQ(compact->GetCellValue(r, c), plain->GetCellValue(r, c)) << "row " << r << " col " << c;
                ASSERT_EQ(std::string(model->CellBytes(r, c)), WxToLatin1(plain->GetCellValue(r, c)));
            }
        SetReadings(plain->GetNumberRows());
        EXPECT_EQ(BuildMeasurementText(*compact), MeasurementTextFromTexts(plain));
        ExpectRecordsMatchTexts(compact, "after the random changes");
    }
    SetReadings(savedCount, savedHeld);
}
