// The results table's cell store on its own, without a grid: what it keeps
// for each cell's bytes and records through overwrites, its own bytes stored
// again, row and column changes, and a load's adopted text.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/sensor_value.h"
#include "data/results_cells.h"

namespace {

// Every cell's record says what the sensor value rule says of its bytes.
void ExpectRecordsAgree(const ResultsCells& cells) {
    for (int r = 0; r < cells.Rows(); ++r)
        for (int c = 0; c < cells.Cols(); ++c) {
            const std::string_view bytes = cells.CellBytes(r, c);
            for (int k = 0; k < kSensorCount; ++k) {
                double want = 0, got = 0;
                const bool has = SensorValue(bytes.data(), bytes.size(), k + 1, &want);
                ASSERT_EQ(cells.Value(cells.Record(r, c), k, &got), has) << r << "," << c << " sensor " << k + 1;
                if (has) {
                    EXPECT_EQ(got, want) << r << "," << c << " sensor " << k + 1;
                }
            }
        }
}

}  // namespace

// A cell overwritten again and again (as a live table after the wrap) keeps
// the arena within about twice its live text (twenty rounds of text without
// that would be ten times it); a cell set from bytes the
// store itself holds gets them even when the arena moves meanwhile.
TEST(ResultsCells, OverwritesStayCompactAndOwnBytesCopyOver) {
    ResultsCells cells(2000, 10);
    for (int round = 0; round < 20; ++round)
        for (int r = 0; r < cells.Rows(); ++r)
            for (int c = 2; c < 10; ++c)
                cells.SetBytes(r, c, "T" + std::to_string(c - 1) + "=+" + std::to_string(round) + "." +
                                         std::to_string(r % 10) + std::string(static_cast<std::size_t>(round % 7), ' ') + "C");
    std::size_t live = 0;
    for (int r = 0; r < cells.Rows(); ++r)
        for (int c = 0; c < cells.Cols(); ++c) live += cells.CellBytes(r, c).size();
    const std::size_t spans = static_cast<std::size_t>(cells.Rows()) * cells.Cols() * 8;
    // Overwritten bytes are at most as many as the live ones (or under the
    // 64 KB worth a copy); the arena's capacity may be twice its size.
    EXPECT_LE(cells.TextBytes(), spans + 2 * (2 * live + 64 * 1024));
    ExpectRecordsAgree(cells);

    // Row 0's cells into row 1, each from a view into the store's own arena.
    for (int c = 0; c < 10; ++c) cells.SetBytes(1, c, cells.CellBytes(0, c));
    for (int c = 0; c < 10; ++c) EXPECT_EQ(cells.CellBytes(1, c), cells.CellBytes(0, c)) << c;
    ExpectRecordsAgree(cells);
}

// Rows and columns inserted and removed carry each cell's bytes and record
// with it; removing past the end removes what is there.
TEST(ResultsCells, RowAndColumnChangesCarryTheCells) {
    ResultsCells cells(6, 3);
    const auto text = [](int r, int c) { return "T" + std::to_string(c + 1) + "=" + std::to_string(r) + ".5 T8=-1"; };
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 3; ++c) cells.SetBytes(r, c, text(r, c));
    cells.InsertRows(2, 2);  // rows 2 and 3 new; old rows 2..5 now 4..7
    ASSERT_EQ(cells.Rows(), 8);
    EXPECT_TRUE(cells.IsEmpty(2, 0));
    EXPECT_EQ(cells.CellBytes(4, 1), text(2, 1));
    EXPECT_EQ(cells.EraseRows(0, 3), 3u);  // old rows 0, 1 and a new one
    EXPECT_EQ(cells.CellBytes(1, 2), text(2, 2));
    cells.ChangeCols(1, 2, 0);  // two empty columns before column 1
    ASSERT_EQ(cells.Cols(), 5);
    EXPECT_TRUE(cells.IsEmpty(1, 1));
    EXPECT_EQ(cells.CellBytes(1, 3), text(2, 1));
    cells.ChangeCols(0, 0, 2);  // the first two columns go
    EXPECT_EQ(cells.CellBytes(1, 1), text(2, 1));
    ExpectRecordsAgree(cells);
    EXPECT_EQ(cells.EraseRows(3, 100), 2u);
    EXPECT_EQ(cells.Rows(), 3);
    ExpectRecordsAgree(cells);
    cells.ClearAll();
    EXPECT_EQ(cells.Rows(), 3);
    for (int c = 0; c < cells.Cols(); ++c) EXPECT_TRUE(cells.IsEmpty(0, c));
    ExpectRecordsAgree(cells);
}

// A file's text is taken over only by an empty store, and its fields become
// cells that point into it: no second copy of the text.
TEST(ResultsCells, LoadTakesTheFileTextOver) {
    const std::string file = "N:1;Time:12:00:01;T1=+20.5C;T2=;T3=x;T4=-1.0C;T5=+0;T6=1;T7=2;T8=+3.5C;"
                             "N:2;Time:12:00:02;T1=+21.5C;T2=1;T3=2;T4=3;T5=4;T6=5;T7=6;T8=7;N:3;Time:12:00:03;";
    ResultsCells cells(4, 10);
    ResultsCells::TextBlock text(file.begin(), file.end());
    ASSERT_TRUE(cells.AdoptText(text));
    const std::size_t before = cells.TextBytes();
    std::size_t calls = 0;
    const int readings = cells.FillFromAdoptedText(file.size(), 0, [&](std::size_t consumed) {
        ++calls;
        return consumed + 40;
    });
    EXPECT_EQ(readings, 2);
    EXPECT_GE(calls, 2u);
    EXPECT_EQ(cells.TextBytes(), before) << "the cells point into the adopted text";
    EXPECT_EQ(cells.CellBytes(0, 2), "T1=+20.5C");
    EXPECT_EQ(cells.CellBytes(1, 9), "T8=7");
    EXPECT_EQ(cells.CellBytes(2, 1), "Time:12:00:03");
    ExpectRecordsAgree(cells);

    // Holding text, the store takes no other.
    ResultsCells::TextBlock more("N:9;");
    EXPECT_FALSE(cells.AdoptText(more));
    EXPECT_EQ(more, "N:9;");
}

// Text beyond ISO 8859-1 (typed, never from the line) reads back as it was
// set; as bytes it is written with '?' for such characters.
TEST(ResultsCells, WideTextReadsBack) {
    ResultsCells cells(1, 2);
    const wxString wide = wxString::FromUTF8("T1=+20.5\xC2\xB0" "C \xE2\x84\xA6");
    cells.SetText(0, 0, wide);
    EXPECT_EQ(cells.Text(0, 0), wide);
    std::string out;
    cells.AppendCellBytes(0, 0, out);
    EXPECT_EQ(out, "T1=+20.5\xB0" "C ?");
    double v = 0;
    ASSERT_TRUE(cells.Value(cells.Record(0, 0), 0, &v));
    EXPECT_EQ(v, 20.5);
    cells.SetText(0, 1, wxString::FromUTF8("T2=-3 \xC3\xA9"));
    EXPECT_EQ(cells.CellBytes(0, 1), "T2=-3 \xE9") << "ISO 8859-1 text is kept a byte a character";
}
