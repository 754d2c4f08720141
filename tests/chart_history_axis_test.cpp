// The history window's calendar axis and view logic, in Europe/Warsaw: ticks
// that follow the zoom, Polish labels, the days of 23 and 25 hours at the
// changes of summer time, the presets, zoom and pan, and buckets to pixels.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chart/history_axis.h"

namespace {

// The C library keeps its time zone for the whole process, so tests that need Polish local time
// set it before the body and put the previous state back afterwards.
class WarsawTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Remembered apart from the text because a TZ that is set but empty is not the same as an
        // unset one, and TearDown has to restore the right one of the two.
        hadTz_ = tz != nullptr;
        // Copied into a string at once: the setenv below may invalidate the pointer that getenv
        // returned.
        if (hadTz_) oldTz_ = tz;
        setenv("TZ", "Europe/Warsaw", 1);
        // The library need not notice a changed TZ by itself in each conversion; tzset makes it
        // read the variable again.
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        // Needed after the restore too, or later tests in this process would go on in Warsaw time.
        tzset();
    }
    bool hadTz_ = false;
    std::string oldTz_;
};

// UTC milliseconds of a UTC calendar time.
std::int64_t Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC whatever TZ says, so the expected instants do not depend on
    // the zone under test. The cast comes before the multiplication to keep the milliseconds in 64
    // bits.
    return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

// Takes at most n labels. When there are fewer ticks the result is shorter, so a comparison with
// the expected list fails instead of reading past the end.
std::vector<std::string> Labels(const std::vector<HistoryTick>& ticks, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ticks.size() && i < n; ++i) out.push_back(ticks[i].label);
    return out;
}

TEST_F(WarsawTime, TicksFollowTheZoom) {
    constexpr std::int64_t s = 1000;
    struct Case {
        const char* what;
        std::int64_t fromMs, toMs;
        // Months and years have nominal lengths here, 30 and 365 days, while their ticks fall on
        // the real starts of months and years.
        std::int64_t stepS;
        // The leading labels alone; ticks after them are checked for order, spacing and position.
        std::vector<std::string> first;
    } const cases[] = {
        // 13:05:30 UTC is 14:05:30 in winter.
        {"a minute", Utc(2027, 1, 2, 13, 5, 30), Utc(2027, 1, 2, 13, 6, 30), 5, {"14:05:30", "14:05:35", "14:05:40"}},
        {"an hour", Utc(2027, 1, 2, 13, 2), Utc(2027, 1, 2, 14, 2), 300, {"14:05", "14:10", "14:15"}},
        {"a day", Utc(2027, 1, 2, 13, 2), Utc(2027, 1, 3, 13, 2), 7200, {"16:00", "18:00", "20:00", "22:00", "3 sty", "02:00"}},
        {"7 days", Utc(2027, 1, 2, 13), Utc(2027, 1, 9, 13), 86400, {"3 sty", "4 sty", "5 sty"}},
        // Weeks begin on Mondays: 4 January 2027 is one.
        {"30 days", Utc(2027, 1, 2, 13), Utc(2027, 2, 1, 13), 7 * 86400, {"4 sty", "11 sty", "18 sty", "25 sty"}},
        {"a year", Utc(2026, 11, 15), Utc(2027, 11, 15), 30 * 86400, {"gru 2026", "sty 2027", "lut 2027"}},
        {"ten years", Utc(2020, 6, 1), Utc(2030, 6, 1), 365 * 86400, {"2021", "2022", "2023"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HistoryTickStepS(c.fromMs, c.toMs, 1000, 80), c.stepS);
        const std::vector<HistoryTick> ticks = HistoryTimeTicks(c.fromMs, c.toMs, 1000, 80);
        // A tick at local midnight shows the date in place of the hour: in the one-day case 22:00
        // is followed by 3 sty and then 02:00.
        EXPECT_EQ(Labels(ticks, c.first.size()), c.first);
        for (std::size_t i = 1; i < ticks.size(); ++i) {
            EXPECT_GT(ticks[i].ms, ticks[i - 1].ms);
            // February has 28 of the 365 days in the one-year case, which is 76.7 px: under 80,
            // but over the 72 allowed here.
            EXPECT_GE(ticks[i].x - ticks[i - 1].x, 80 * 0.9);  // a short month or day is a little narrower
        }
        for (const HistoryTick& t : ticks) {
            EXPECT_GE(t.ms, c.fromMs);
            // The window is half open. In the one-minute case 14:05:30 gets a tick at x = 0, while
            // 14:06:30, also a multiple of 5 s, is the end and gets none.
            EXPECT_LT(t.ms, c.toMs);
            // Position is linear in elapsed time, not in clock time, which is what keeps the days
            // of the time changes true to their length.
            EXPECT_NEAR(t.x, static_cast<double>(t.ms - c.fromMs) * 1000.0 / static_cast<double>(c.toMs - c.fromMs), 1e-6);
        }
        (void)s;
    }
}

TEST_F(WarsawTime, DaysOfTheSummerTimeChangesAreDrawnAsTheyWere) {
    struct Case {
        const char* what;
        std::int64_t fromMs, toMs;  // one local day, midnight to midnight
        // Real hours between the two midnights, which is also the number of hourly ticks expected.
        std::size_t hours;
        std::vector<std::string> first;
    } const cases[] = {
        // 29 March 2026: 02:00 does not happen.
        {"spring", Utc(2026, 3, 28, 23), Utc(2026, 3, 29, 22), 23, {"29 mar", "01:00", "03:00", "04:00"}},
        // 25 October 2026: 02:00 happens twice.
        {"autumn", Utc(2026, 10, 24, 22), Utc(2026, 10, 25, 23), 25, {"25 paź", "01:00", "02:00", "02:00", "03:00"}},
        {"a plain day", Utc(2026, 11, 30, 23), Utc(2026, 12, 1, 23), 24, {"1 gru", "01:00", "02:00", "03:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives 80 px to each real hour, so a step of one hour just fits: 23 hours make 1840 px
        // and 25 hours make 2000 px.
        const double width = static_cast<double>(c.hours) * 80;
        const std::vector<HistoryTick> ticks = HistoryTimeTicks(c.fromMs, c.toMs, width, 80);
        // One tick for each hour that passed, counting the first midnight but not the closing one.
        ASSERT_EQ(ticks.size(), c.hours);
        EXPECT_EQ(Labels(ticks, c.first.size()), c.first);
        // Ticks stay 80 px apart across the change. In autumn the two 02:00 ticks stand at 160 and
        // 240 px; in spring 03:00 follows 01:00 directly, at 160 px.
        for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i].x, 80.0 * static_cast<double>(i), 1e-6);
    }
    // A week over the spring change: its Sunday is an hour shorter.
    const std::int64_t from = Utc(2026, 3, 26, 23);  // 27 March, midnight
    // Seven times 24 hours from this midnight ends at 01:00 on 3 April, because one local hour is
    // missing on the way. Adding 24 hours per tick would therefore drift off midnight after the
    // 29th.
    const std::vector<HistoryTick> days = HistoryTimeTicks(from, from + 7 * 86400 * 1000LL, 1000, 80);
    // Stops the test here if ticks are missing, since days[3] is read below.
    ASSERT_GE(days.size(), 4u);
    EXPECT_EQ(Labels(days, 4), (std::vector<std::string>{"27 mar", "28 mar", "29 mar", "30 mar"}));
    EXPECT_EQ(days[2].ms - days[1].ms, 24 * 3600 * 1000LL);
    // From midnight on 29 March to midnight on 30 March; the labels alone would not show a tick
    // placed an hour off.
    EXPECT_EQ(days[3].ms - days[2].ms, 23 * 3600 * 1000LL);
}

TEST_F(WarsawTime, TextsArePolishInLocalTime) {
    // Warsaw is one hour ahead of UTC in winter and two in summer, so 13:05:30 becomes 14:05:30
    // here and 10:00 in July becomes 12:00 below.
    EXPECT_EQ(HistoryDateTimeText(Utc(2027, 1, 2, 13, 5, 30)), "2 stycznia 2027, 14:05:30");
    EXPECT_EQ(HistoryDateTimeText(Utc(2026, 7, 15, 10)), "15 lipca 2026, 12:00:00");
    // The shift to local time also moves the day and the month: 22:30 UTC on 30 September is
    // already 1 October.
    EXPECT_EQ(HistoryDateTimeText(Utc(2026, 9, 30, 22, 30)), "1 października 2026, 00:30:00");
    EXPECT_EQ(HistoryRangeText(Utc(2027, 1, 2, 13), Utc(2027, 1, 2, 14)),
              "2 stycznia 2027, 14:00:00 – 2 stycznia 2027, 15:00:00");
    // The offset written is the one in force at that instant, +01:00 in January and +02:00 in
    // July, so the text still names a single moment.
    EXPECT_EQ(HistoryIsoText(Utc(2027, 1, 2, 13, 5, 30)), "2027-01-02T14:05:30+01:00");
    EXPECT_EQ(HistoryIsoText(Utc(2026, 7, 15, 10)), "2026-07-15T12:00:00+02:00");
    // One decimal at least and two at most, with a comma. 20 keeps its zero, -3.125 lies exactly
    // between two texts and goes to the even digit, and -0.001 rounds to zero and must lose its
    // minus sign.
    struct Value {
        double c;
        const char* text;
    } const values[] = {{21.5, "21,5 °C"}, {21.25, "21,25 °C"}, {20, "20,0 °C"}, {-3.125, "-3,12 °C"},
                        {-0.001, "0,0 °C"}, {100.07, "100,07 °C"}};
    for (const Value& v : values) EXPECT_EQ(HistoryValueText(v.c), v.text) << v.c;
}

TEST_F(WarsawTime, FromAndToAreLocalTimes) {
    // A date alone means local midnight, a space or a T may come before the time, and outer spaces
    // are ignored. Days missing from the calendar, hour 24, an hour without minutes and other
    // layouts are refused.
    struct Case {
        const char* text;
        bool ok;
        std::int64_t ms;
    } const cases[] = {
        {"2026-12-01", true, Utc(2026, 11, 30, 23)},
        {"2026-12-01 08:00", true, Utc(2026, 12, 1, 7)},
        {"2026-07-01T08:00:30", true, Utc(2026, 7, 1, 6, 0, 30)},
        {" 2026-07-01 ", true, Utc(2026, 6, 30, 22)},
        {"2026-13-01", false, 0},
        {"2026-02-30", false, 0},
        {"2026-12-01 24:00", false, 0},
        {"2026-12-01 8", false, 0},
        {"1.12.2026", false, 0},
        {"", false, 0},
    };
    // The field holds minutes, so the 30 seconds are dropped; reading this text back gives
    // 08:00:00.
    EXPECT_EQ(HistoryFieldText(Utc(2026, 12, 1, 7, 0, 30)), "2026-12-01 08:00");
    EXPECT_EQ(HistoryFieldText(Utc(2026, 7, 1, 6)), "2026-07-01 08:00");
    for (const Case& c : cases) {
        // A start value that no case expects, so a parser that returns true without storing a
        // result is caught.
        std::int64_t ms = -1;
        EXPECT_EQ(HistoryParseLocalTime(c.text, &ms), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

// Plain arithmetic on milliseconds, without calendar or time zone, hence no WarsawTime fixture.
TEST(HistoryView, PresetsZoomAndPan) {
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t h = 3600 * 1000;
    EXPECT_EQ(HistoryPresetView(HistoryPreset::kHour, now, 0).fromMs, now - h);
    EXPECT_EQ(HistoryPresetView(HistoryPreset::kDay, now, 0).fromMs, now - 24 * h);
    EXPECT_EQ(HistoryPresetView(HistoryPreset::kWeek, now, 0).fromMs, now - 7 * 24 * h);
    EXPECT_EQ(HistoryPresetView(HistoryPreset::kMonth, now, 0).fromMs, now - 30 * 24 * h);
    // For kAll the third argument is the start of the view; the fixed presets above count back
    // from now.
    EXPECT_EQ(HistoryPresetView(HistoryPreset::kAll, now, now - 400 * 24 * h).fromMs, now - 400 * 24 * h);
    EXPECT_EQ(HistoryPresetView(HistoryPreset::kAll, now, now - 5).fromMs, now - h);  // at least an hour
    for (HistoryPreset p : {HistoryPreset::kHour, HistoryPreset::kAll}) EXPECT_EQ(HistoryPresetView(p, now, 0).toMs, now);

    // The limits that zoom and pan must keep to.
    const HistoryView whole{0, 100 * h};
    const HistoryView day{50 * h, 74 * h};
    // The instant under the pointer stays under it.
    const HistoryView in = HistoryZoom(day, 56 * h, 0.5, whole);
    EXPECT_EQ(in.toMs - in.fromMs, 12 * h);
    // The pointer at 56 h is 6 h into a view of 24 h, a quarter of the way. In the new 12 h a
    // quarter is 3 h, so the view starts at 53 h.
    EXPECT_EQ(in.fromMs, 53 * h);
    const HistoryView out = HistoryZoom(day, 56 * h, 100, whole);
    // A factor of 100 asks for 2400 h, more than there is, so the view becomes the whole range.
    EXPECT_EQ(out.fromMs, 0);
    EXPECT_EQ(out.toMs, 100 * h);
    const HistoryView tiny = HistoryZoom({0, 20000}, 10000, 0.01, whole);
    // The factor asks for 200 ms out of 20 s; the view has to stop at the minimum length.
    EXPECT_EQ(tiny.toMs - tiny.fromMs, kHistoryMinViewMs);
    // Pan stops at the ends.
    EXPECT_EQ(HistoryPan(day, 10 * h, whole).fromMs, 60 * h);
    // Moving by 80 h would end at 154 h, so the view stops with its end at 100 h.
    EXPECT_EQ(HistoryPan(day, 80 * h, whole).toMs, 100 * h);
    EXPECT_EQ(HistoryPan(day, -80 * h, whole).fromMs, 0);
}

// Follows three buckets through the layout: where they land, where the curve breaks and which
// points get a band.
TEST(HistoryLayoutTest, BucketsToPixelsWithGapsAndBands) {
    HistoryResult r;
    r.ok = true;
    r.bucketMs = 1000;
    HistorySeries s;
    s.sensor = 3;
    // 20..22 °C in [0, 10 s) over 1000 px: a bucket is 100 px.
    s.buckets.push_back({0, 20, 22, 21, 10, false});
    // The fields are start, minimum, maximum, mean, number of readings and whether a gap comes
    // before the bucket.
    s.buckets.push_back({1000, 21, 21, 21, 1, false});
    s.buckets.push_back({5000, 20.5, 21.5, 21, 4, true});  // after a gap
    r.series.push_back(s);
    const HistoryLayout l = LayoutHistory(r, 0, 10000, 1000, 200);
    ASSERT_TRUE(l.any);
    // The scale may reach beyond the readings but must contain them, so the limits are not
    // compared with fixed numbers.
    EXPECT_LE(l.lowC, 20);
    EXPECT_GE(l.highC, 22);
    ASSERT_EQ(l.curves.size(), 1u);
    EXPECT_EQ(l.curves[0].sensor, 3);
    // The gap splits the curve into a run of two points and a run of one. The size checks here are
    // fatal because the points are indexed below.
    ASSERT_EQ(l.curves[0].runs.size(), 2u);
    ASSERT_EQ(l.curves[0].runs[0].size(), 2u);
    ASSERT_EQ(l.curves[0].runs[1].size(), 1u);
    const HistoryPoint& a = l.curves[0].runs[0][0];
    // A point stands in the middle of its bucket: 500 ms of 10,000 ms on 1000 px is 50.
    EXPECT_DOUBLE_EQ(a.x, 50);
    EXPECT_TRUE(a.band);
    EXPECT_FALSE(l.curves[0].runs[0][1].band);  // one reading: no band
    EXPECT_DOUBLE_EQ(l.curves[0].runs[1][0].x, 550);
    // Takes the limits the layout itself chose: lowC falls on the bottom edge, 200, and highC on
    // the top edge, 0.
    const auto y = [&](double c) { return 200 - (c - l.lowC) / (l.highC - l.lowC) * 200; };
    EXPECT_DOUBLE_EQ(a.yMean, y(21));
    EXPECT_DOUBLE_EQ(a.yMin, y(20));
    EXPECT_DOUBLE_EQ(a.yMax, y(22));
    EXPECT_LT(a.yMax, a.yMin);  // y grows down
    const HistoryLayout empty = LayoutHistory(HistoryResult{}, 0, 10000, 1000, 200);
    EXPECT_FALSE(empty.any);
    // Without data the scale must still have some height, or mapping a value by the formula above
    // would divide by zero.
    EXPECT_LT(empty.lowC, empty.highC);
}

}  // namespace
