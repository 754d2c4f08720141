// Scales, labels and point mapping of the chart, without a window.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/string.h>

#include "chart/chart_geometry.h"
#include "chart/chart_scaling.h"
#include "core/sensor_value.h"
#ifndef _WIN32
#include "support/scratch_dir.h"
#endif

namespace {

// Texts and Xs take the labels apart, so that a table can list expected texts and positions
// separately and an empty list stands for no labels.
std::vector<std::string> Texts(const std::vector<AxisLabel>& labels) {
    std::vector<std::string> out;
    for (const AxisLabel& l : labels) out.push_back(l.text);
    return out;
}

std::vector<int> Xs(const std::vector<AxisLabel>& labels) {
    std::vector<int> out;
    for (const AxisLabel& l : labels) out.push_back(l.x);
    return out;
}

// Horizontal lines start 90 px above the bottom and go up in steps of 50 while y stays above 45:
// size 186 has 96 and 46, size 185 has 95 and loses 45. Vertical lines start at x = 100 and must
// stay more than 55 px from the right edge, so 156 has one and 155 has none.
TEST(ChartGrid, LinesThatFit) {
    struct {
        // Used as the height for horizontal lines and as the width for vertical ones.
        int size;
        int horizontal;
        int vertical;
    } const cases[] = {
        {460, 7, 7},  // 460 high: lines at 370 .. 70; 460 wide: x 100 .. 400
        {760, 13, 13},  // 760 wide: x = 100, 150, .. 700
        {400, 6, 5},
        {186, 2, 1},
        {185, 1, 1},  // too small for two horizontal lines
        {156, 1, 1},
        {155, 1, 0},  // too small for one vertical line
        {0, 0, 0},
        {-10, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountHorizontalLines(c.size), c.horizontal) << c.size;
        EXPECT_EQ(CountVerticalLines(c.size), c.vertical) << c.size;
    }
    // Two horizontal lines and one vertical line are the least that make a usable grid; the scales
    // would otherwise divide by zero steps.
    EXPECT_TRUE(IsDegenerateGrid(1, 13));
    EXPECT_TRUE(IsDegenerateGrid(7, 0));
    EXPECT_FALSE(IsDegenerateGrid(2, 1));
}

TEST(ChartScales, XScaleAndLabels) {
    struct {
        int rows, horizontal, vertical;
        int scale;
        std::vector<std::string> texts;
        std::vector<int> xs;
    } const cases[] = {
        // 100 readings, 13 vertical lines: 8 readings per step, odd lines labelled.
        {100, 7, 13, 8, {"8", "24", "40", "56", "72", "88"}, {100, 200, 300, 400, 500, 600}},
        // Fewer readings than horizontal lines: one per step, even lines.
        {1, 7, 13, 1, {"2", "4", "6", "8", "10"}, {150, 250, 350, 450, 550}},
        {6, 7, 13, 1, {"2", "4", "6", "8", "10"}, {150, 250, 350, 450, 550}},
        {7, 7, 13, 1, {"1", "3", "5", "7", "9", "11"}, {100, 200, 300, 400, 500, 600}},
        {65535, 7, 13, 5042, {"5042", "15126", "25210", "35294", "45378", "55462"},
         {100, 200, 300, 400, 500, 600}},
        {100, 7, 2, 50, {}, {}},
        {100, 1, 0, 1, {}, {}},  // degenerate: no division by zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XScale(c.rows, c.horizontal, c.vertical), c.scale) << c.rows;
        const std::vector<AxisLabel> labels = XLabels(c.rows, c.horizontal, c.vertical, 460);
        EXPECT_EQ(Texts(labels), c.texts) << c.rows;
        EXPECT_EQ(Xs(labels), c.xs) << c.rows;
        // The baseline is 40 px above the bottom, at 420, and the labels stand 10 px below it.
        for (const AxisLabel& l : labels) EXPECT_EQ(l.y, 460 - 40 + 10);
    }
}

TEST(ChartScales, YScaleAndLabels) {
    struct {
        double lo, hi;  // found temperatures, before rounding
        int horizontal;
        double scale;
        std::vector<std::string> texts;
    } const cases[] = {
        {21.3, 24.8, 6, 1, {"21.0", "23.0", "25.0"}},
        {21.3, 24.8, 7, 1, {"21.0", "23.0", "25.0", "27.0"}},
        {-10.4, 3.2, 6, 3, {"-11.0", "-5.0", "1.0"}},
        {20.0, 20.0, 6, 0, {"20.0"}},  // range 0: the minimum alone
        {19.5, 19.5, 6, 1, {"19.0", "21.0", "23.0"}},  // one reading: 19 .. 20
        {0.0, 100.0, 2, 100, {"0.0"}},
        {-55.0, 125.0, 13, 15, {"-55.0", "-25.0", "5.0", "35.0", "65.0", "95.0", "125.0"}},
    };
    const int h = 460;
    for (const auto& c : cases) {
        double lo = c.lo, hi = c.hi;
        // Rounding has to come first, since the scale and the labels both start from the rounded
        // limits: 21.3 .. 24.8 becomes 21 .. 25, and a lone 19.5 becomes 19 .. 20 and so gets a
        // range other than zero.
        RoundValueRange(&lo, &hi);
        EXPECT_EQ(YScale(lo, hi, c.horizontal), c.scale) << c.lo << ".." << c.hi;
        const std::vector<AxisLabel> labels = YLabels(lo, hi, c.horizontal, h);
        EXPECT_EQ(Texts(labels), c.texts) << c.lo << ".." << c.hi;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // Just above grid line 1, 3, 5, ...
            EXPECT_EQ(labels[i].x, 15);
            EXPECT_EQ(labels[i].y, (h - 40) - 50 * (2 * static_cast<int>(i) + 1) - 5);
        }
    }
}

// The lower limit goes down and the upper one up, also below zero, so no reading falls outside.
// Whole numbers stay, and kNoValue must come through unchanged or a later comparison with it would
// fail.
TEST(ChartScales, RangeRoundsOutwardAndKeepsTheNoValueMark) {
    struct {
        double lo, hi, roundedLo, roundedHi;
    } const cases[] = {
        {21.3, 24.8, 21, 25}, {-0.5, 0.5, -1, 1}, {-7.0, 7.0, -7, 7}, {kNoValue, kNoValue, kNoValue, kNoValue},
    };
    for (const auto& c : cases) {
        double lo = c.lo, hi = c.hi;
        RoundValueRange(&lo, &hi);
        EXPECT_EQ(lo, c.roundedLo);
        EXPECT_EQ(hi, c.roundedHi);
    }
}

// Plain notation is kept as long as it fits in nine characters, as 1234567.0 and -123456.0 just
// do. 12345678.0 would need ten and turns to exponent form, whose longest case, -1.0e+300, has
// nine again.
TEST(ChartScales, LabelsNeverOutgrowTheirBuffer) {
    struct {
        double v;
        const char* text;
    } const cases[] = {
        {21.0, "21.0"},          {-11.0, "-11.0"},     {0.0, "0.0"},           {1234567.0, "1234567.0"},
        {-123456.0, "-123456.0"}, {12345678.0, "1.2e+07"}, {1e30, "1.0e+30"},   {-1e300, "-1.0e+300"},
        {-1.7e308, "-1.7e+308"},  {INFINITY, "inf"},   {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) {
        const std::string s = FormatTemperatureLabel(c.v);
        EXPECT_EQ(s, c.text) << c.v;
        EXPECT_LE(s.size(), 9u) << c.v;
    }
    EXPECT_EQ(FormatCountLabel(65534), "65534");
}

TEST(ChartScales, PointMapping) {
    struct {
        int row, xScale;
        double v, lo, yScale;
        int x, y;
    } const cases[] = {
        {0, 1, 21.0, 21.0, 1, 50, 370},
        {3, 1, 24.8, 21.0, 1, 200, 180},    // 3.8 degrees: 190 px above line 1
        {99, 8, 22.5, 21.0, 1, 668, 295},   // 99 / 8 * 50 = 618.75 -> 618
        {5, 8, 20.0, 20.0, 0, 81, 370},     // y scale 0: on the first grid line
        {7, 1, 30.0, -11.0, 3, 400, -313},  // cut toward zero: 41 / 3 * 50 = 683.3
    };
    for (const auto& c : cases) {
        // Row 5 at scale 8 is 5 * 50 / 8 = 31.25, cut to 31, so x is 81. Dividing first in whole
        // numbers would put rows 0 to 7 on the same pixel.
        EXPECT_EQ(MapX(c.row, c.xScale, 50), c.x) << c.row;
        // Values above the chart are not clamped: 30.0 in the last row gives 370 - 683 = -313,
        // above the top edge.
        EXPECT_EQ(MapY(c.v, c.lo, c.yScale, 420), c.y) << c.v;
    }
    // A scale broken by an overflowing range stays a finite pixel position.
    EXPECT_EQ(MapY(1e308, -1e308, INFINITY, 420), 370);
}

// The program's users run Polish desktops, where the C library reads and
// writes a decimal comma once anything sets the numeric locale.
class PolishLocale : public ::testing::Test {
protected:
#ifdef _WIN32
    // The system's own Polish locale.
    void SetUp() override {
        ASSERT_NE(setlocale(LC_ALL, "Polish_Poland.1250"), nullptr) << "no Polish locale on this system";
        ExpectComma();
    }
    void TearDown() override { setlocale(LC_ALL, "C"); }
#else
    // Builds the locale in a directory of its own, so the test does not depend on pl_PL being
    // installed. A failed ASSERT here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override {
        scratch_ = std::make_unique<ScratchDir>("celsiva_locale");
        ASSERT_TRUE(scratch_->Ok());
        dir_ = scratch_->Path();
        const std::string cmd =
            "localedef -i pl_PL -f UTF-8 " + dir_ + "/pl_PL.UTF-8 >" + dir_ + "/localedef.log 2>&1";
        // A missing tool or missing locale sources show up as a non-zero status; the output goes
        // to a log that the message below names.
        const int rc = std::system(cmd.c_str());
        ASSERT_EQ(rc, 0) << "cannot generate pl_PL.UTF-8 with localedef (is the 'locales' package "
                            "installed?); see "
                         << dir_ << "/localedef.log";
        // glibc looks for locales under LOCPATH, so it must be set before setlocale asks for the
        // new one.
        setenv("LOCPATH", dir_.c_str(), 1);
        ASSERT_NE(setlocale(LC_ALL, "pl_PL.UTF-8"), nullptr) << "pl_PL.UTF-8 generated but not usable";
        ExpectComma();
    }
    // Undone in reverse: the process leaves the Polish locale before the path and the directory
    // object behind it go. Without this, later tests in the process would print commas.
    void TearDown() override {
        setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        scratch_.reset();
    }
    std::unique_ptr<ScratchDir> scratch_;
    std::string dir_;
#endif
    // Checks that printf really writes a comma. If the locale were silently not in effect, the dot
    // tests would pass without proving anything.
    static void ExpectComma() {
        char probe[16];
        std::snprintf(probe, sizeof probe, "%1.1f", 21.0);
        ASSERT_STREQ(probe, "21,0") << "the Polish locale is not in effect";
    }
};

TEST_F(PolishLocale, ValuesAndLabelsUseADot) {
    double v = 0;
    ASSERT_TRUE(SensorValue(wxString::FromUTF8("T1=+20.5C"), 1, &v));
    EXPECT_EQ(v, 20.5);
    // The exponent form takes another path than plain decimals, and strtod follows the locale:
    // with a comma expected it would stop at the dot and give -1.
    ASSERT_TRUE(SensorValue(wxString::FromUTF8("T2=-1.25e1"), 2, &v));  // through strtod
    EXPECT_EQ(v, -12.5);
    ASSERT_TRUE(SensorValue(wxString::FromUTF8("T3=21,5"), 3, &v));
    // The comma ends the number even though the locale in effect would accept it, so 21,5 reads as
    // 21 and not as 21.5.
    EXPECT_EQ(v, 21.0);
    EXPECT_EQ(FormatTemperatureLabel(21.0), "21.0");
    EXPECT_EQ(FormatTemperatureLabel(-5.5), "-5.5");
    EXPECT_EQ(FormatTemperatureLabel(1e30), "1.0e+30");
    // The axis labels must use the dot as well, not just the formatting function called directly.
    EXPECT_EQ(Texts(YLabels(21, 25, 6, 460)), (std::vector<std::string>{"21.0", "23.0", "25.0"}));
    // The caller's locale is left as it was.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%1.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");
}

}  // namespace
