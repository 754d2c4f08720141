#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/latin1.h"
#include "data/measurement_file.h"
#include "serial/reply_parser.h"
#include "support/files.h"

namespace {

std::string Fixture(const std::string& name) {
    const std::string path = std::string(CELSIVA_TEST_DATA) + "/measurement/" + name;
    EXPECT_TRUE(std::ifstream(path).good()) << name;
    return ReadFileText(path);
}

struct Cell {
    int row;
    int column;
    std::string text;
    bool operator==(const LoadedCell& c) const { return row == c.row && column == c.column && text == c.text; }
};

std::vector<Cell> Reading(int n, const std::string& prefix = "") {
    std::vector<Cell> cells = {{n - 1, 0, prefix + "N:" + std::to_string(n)},
                               {n - 1, 1, "Time:12:00:0" + std::to_string(n)}};
    for (int i = 0; i < 8; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "T%d=+%.1fC", i + 1, 20.0 + n + i / 10.0);
        cells.push_back({n - 1, 2 + i, buf});
    }
    return cells;
}

std::vector<Cell> Join(std::vector<Cell> a, const std::vector<Cell>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* file;
    int completed;
    std::vector<Cell> cells;
};

}  // namespace

TEST(MeasurementFileReader, Fixtures) {
    const std::string allBytes = [] {
        std::string s;
        for (int b = 1; b < 256; ++b)
            if (b != ';') s.push_back(static_cast<char>(b));
        return s;
    }();
    const std::vector<Case> cases = {
        {"two_readings.txt", 2, Join(Reading(1), Reading(2))},
        // The line break after a reading opens the next reading's first cell.
        {"line_breaks.txt", 2, Join(Reading(1), Reading(2, "\r\n"))},
        // Two tags: a field goes to the column of the tag it opens with.
        {"two_tags.txt", 1, {{0, 4, "T3=+1.0C N:7"}, {0, 1, "Time:1 T8=2"}, {0, 9, "T8=+3.0C"}}},
        {"only_t8.txt", 3, {{0, 9, "T8=+1.0C"}, {1, 9, "T8=+2.0C"}, {2, 9, "T8=+3.0C"}}},
        {"text_after_last.txt", 1, Join(Reading(1), {{1, 0, "N:2"}})},
        // An unfinished last reading lands in the row after the complete ones.
        {"missing_last_t8.txt", 1,
         Join(Reading(1), {{1, 0, "N:2"}, {1, 1, "Time:12:00:02"}, {1, 2, "T1=+22.0C"}})},
        {"semicolon_in_cell.txt", 1, {{0, 0, "N:1"}, {0, 1, "Time:12"}, {0, 9, "T8=+1.0C"}}},
        {"nul_in_middle.txt", 1, Reading(1)},
        {"empty.txt", 0, {}},
        {"no_semicolon.txt", 0, {}},
        {"untagged_only.txt", 0, {}},
        {"non_utf8.txt", 1,
         {{0, 0, "N:1\xB0"},
          {0, 1, "Time:\xB9\xEA\xE6\x9C\x9F\xBF\xF3\xB3\xF1"},
          {0, 2, "T1=+20.5\xB0" "C"},
          {0, 3, "T2=\xC3\xB3\xC5\x82 UTF-8"},
          {0, 4, "T3=" + allBytes},
          {0, 5, "T4="},
          {0, 6, "T5=\x80\x81\xFF"},
          {0, 7, "T6=\x01\x02"},
          {0, 8, "T7=x"},
          {0, 9, "T8=+21.2\xB0" "C"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = Fixture(c.file);
        int completed = -1;
        const std::vector<LoadedCell> got = ReadMeasurementText(bytes.data(), bytes.size(), &completed);
        EXPECT_EQ(completed, c.completed);
        ASSERT_EQ(got.size(), c.cells.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(c.cells[i] == got[i]) << "got (" << got[i].row << "," << got[i].column << ") \""
                                              << got[i].text << "\"";
        }
        const std::size_t length = MeasurementTextLength(bytes.data(), bytes.size());
        EXPECT_EQ(CountCompletedRows(bytes.data(), length), c.completed);
        EXPECT_GE(MostCompletedRows(bytes.data(), length), static_cast<std::size_t>(c.completed));
    }
}

// The quick bound a load checks first: exact for what the program writes,
// never below the readings a text completes.
TEST(MeasurementFileReader, MostCompletedRowsCountsEveryT8) {
    struct Bound {
        std::string text;
        std::size_t most;
        int completed;
    };
    std::string series;
    for (int n = 1; n <= 300; ++n) {
        series += "N:" + std::to_string(n) + ";Time:12:00:00;";
        for (int k = 1; k <= 8; ++k) series += "T" + std::to_string(k) + "=+2" + std::to_string(k % 10) + ".5C;";
    }
    const Bound cases[] = {
        {series, 300, 300},
        {"T8=;T8=T8=;", 3, 2},         // two tags in one field complete one row
        {"Time:1 T8=2;", 1, 0},       // the field opens with its own tag
        {"N:1;T8=", 1, 0},            // nothing after the last semicolon counts
        {"xxT8=;T8;T8 =;t8=;", 1, 1},
        {"", 0, 0},
        {"T8", 0, 0},
    };
    for (const Bound& b : cases) {
        SCOPED_TRACE(b.text.substr(0, 40));
        EXPECT_EQ(MostCompletedRows(b.text.data(), b.text.size()), b.most);
        EXPECT_EQ(CountCompletedRows(b.text.data(), b.text.size()), b.completed);
    }
    // Past 255 finds in a row (the count runs a byte wide in blocks).
    std::string dense;
    for (int i = 0; i < 1000; ++i) dense += "T8=";
    EXPECT_EQ(MostCompletedRows(dense.data(), dense.size()), 1000u);
}

// The field walk's search for ';' gives what memchr gives, wherever the ';'
// stands in the words it reads, and never looks past the end it is given.
TEST(MeasurementFileReader, FindSemicolonIsMemchr) {
    const char kBytes[] = {';', ':', '<', 'a', '\x00', '\x3B' ^ '\x01', static_cast<char>(0xBB),
                           static_cast<char>(0x80), static_cast<char>(0xFF), 'T'};
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::size_t length = rng() % 40;
        std::string buf(length + 8, ';');  // a ';' right behind the end must not be found
        for (std::size_t k = 0; k < length; ++k) buf[k] = rng() % 4 == 0 ? kBytes[rng() % sizeof kBytes] : 'x';
        const char* begin = buf.data();
        const char* end = begin + length;
        const void* want = std::memchr(begin, ';', length);
        ASSERT_EQ(FindSemicolon(begin, end), want) << i;
    }
}

TEST(MeasurementFileReader, ProgressCoversEveryFieldAndEndsAtTheLastSemicolon) {
    const std::string text = "N:1;junk;T8=2;tail";
    std::vector<std::size_t> consumed;
    std::vector<int> columns;
    ForEachMeasurementField(text.data(), text.size(), 5, [&](const MeasurementField& f) {
        consumed.push_back(f.consumed);
        columns.push_back(f.column);
        if (f.column >= 0) {
            EXPECT_EQ(f.row, 5);
        }
    });
    EXPECT_EQ(consumed, (std::vector<std::size_t>{4, 9, 14}));
    EXPECT_EQ(columns, (std::vector<int>{0, -1, 9}));
}

// The tag a field opens with decides (every cell the program stores opens
// with its own tag); a field that opens with none goes to the first tag in
// column order that it holds, wherever it stands.
TEST(MeasurementFileReader, FieldColumnOpeningTagThenColumnOrder) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"N:1", 0},          {"Time:1 N:2", 1}, {"T8=1 Time:2", 9}, {"T8=1 T1=2", 9}, {"xT5=", 6},
        {"t1=1 n:2", -1},    {"", -1},          {"T9=1", -1},       {"N", -1},        {"\r\nT8=", 9},
        {"T2=b Time:c", 3},  {"x Time:1 N:2", 0}, {"\r\nT2=b Time:c", 1}, {"T1", -1}, {"TiT3=", 4},
        {"Time", -1},        {"T0=1", -1},      {"Tim", -1},
    };
    for (const auto& [field, column] : cases) EXPECT_EQ(FieldColumn(field), column) << field;
    // Every tag on its own, and opening a field that holds another tag.
    for (int k = 0; k < kFieldCount; ++k) {
        EXPECT_EQ(FieldColumn(kFieldTags[k]), k) << kFieldTags[k];
        EXPECT_EQ(FieldColumn(std::string(kFieldTags[k]) + "+1.0C N:3"), k) << kFieldTags[k];
    }
}

// Whatever the table can hold goes into the file and comes back in the same
// row and column: the cells the parser makes (they open with their own tag,
// and may hold other tags after it when the device sends them out of order),
// and a merged cell that an earlier version stored ("N:" inside a T8 cell).
TEST(MeasurementFileReader, TableCellsLoadBackWhereTheyWere) {
    const std::string reply =
        "N:5 Time:12:00:01 T1=+20.5C T2=+20.6C T3=+20.7C T4=+20.8C T5=+20.9C T6=+21.0C T7=+21.1C T8=+21.2C";
    const std::vector<std::string> replies = {
        reply,
        "N:1 T1=a T2=b Time:c T3=d T4=e T5=f T6=g T7=h T8=iC",
        "T1=x T3=y T2=z N T4=w T5=v T6=u T7=t T8=sC",
        "N:2 T2=\xB0 T1=q Time:T3=r T4=p T5=o T6=n T7=m T8=l T1= C",
    };
    std::vector<std::array<std::string, kFieldCount>> table;
    for (const std::string& r : replies) {
        ReplyFields f;
        ASSERT_TRUE(FindReply(reinterpret_cast<const unsigned char*>(r.data()), r.size(), f)) << r;
        std::array<std::string, kFieldCount> row;
        for (int i = 0; i < kFieldCount; ++i)
            if (f.present[i]) row[i] = f.text[i];
        table.push_back(row);
    }
    table.push_back({"", "", "", "", "", "", "", "", "",
                     "T8=+21.2X\r\nN:6 Time:12:00:02 T1=+20.5C T2=+20.6C"});

    std::string file;
    for (const auto& row : table)
        for (const std::string& cell : row) file += cell + ";";
    int completed = -1;
    const std::vector<LoadedCell> cells = ReadMeasurementText(file.data(), file.size(), &completed);
    EXPECT_EQ(completed, static_cast<int>(table.size()));
    std::vector<std::array<std::string, kFieldCount>> loaded(table.size());
    for (const LoadedCell& c : cells) {
        ASSERT_LT(c.row, static_cast<int>(loaded.size()));
        EXPECT_TRUE(loaded[c.row][c.column].empty()) << c.row << "," << c.column << " written twice";
        loaded[c.row][c.column] = c.text;
    }
    for (std::size_t r = 0; r < table.size(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(loaded[r], table[r]);
    }
}

// Cell texts go through the table as one character per byte: every byte value
// but zero comes back unchanged.
TEST(Latin1, EveryByteSurvivesTheRoundTrip) {
    std::string bytes;
    for (int b = 1; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    const wxString text = Latin1ToWx(bytes);
    ASSERT_EQ(text.length(), bytes.size());
    EXPECT_EQ(static_cast<unsigned>(text[0xB0 - 1].GetValue()), 0xB0u);  // degree sign is U+00B0
    EXPECT_EQ(WxToLatin1(text), bytes);
    // Something that cannot be one byte is written as '?', never dropped.
    EXPECT_EQ(WxToLatin1(wxString(L"a\u20ACb")), "a?b");
}
