// The history store against a brute force over the very readings it was
// given: exact min, max and count per bucket from every tier, gaps, time
// zones, ranges without readings, and files it must set aside.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/history_store.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// 2026-11-02 00:00:00 UTC.
constexpr std::int64_t kDay0 = 1793577600000LL;

// Readings at 1 s over about two days, as a recording would make them: 65 535
// per file; a 10-minute hole; sensor 3 unplugged for an hour; the clock set
// back by an hour (the readings after it overlap earlier ones); values in
// tenths that wander.
std::vector<HistoryReading> TwoDays() {
    std::vector<HistoryReading> out;
    // The seed is fixed and unsigned arithmetic wraps, so each run makes the same readings and a
    // failure can be repeated.
    std::uint32_t seed = 12345;
    std::int64_t t = kDay0 + 500;  // not on a bucket's edge
    const std::int64_t end = kDay0 + 2 * 86400000LL;
    // The running number gives a reading its identity: file n / 65535, place n % 65535. Reading
    // 65535 is therefore place 0 of file 1. The pair stays unique even where times repeat after
    // the clock jump.
    std::uint32_t n = 0;
    bool jumped = false;
    while (t < end) {
        HistoryReading r;
        r.file = "celsiva-" + std::to_string(n / 65535) + ".txt";
        r.place = n % 65535;
        r.utcMs = t;
        for (int k = 0; k < kHistorySensors; ++k) {
            seed = seed * 1103515245u + 12345u;
            // The draw is cast to int before 100 is taken off, since an unsigned value would wrap
            // instead of going below zero. Sensor 1 ranges from -10.0 to 29.9, and each later
            // sensor lies one degree higher.
            r.t[static_cast<std::size_t>(k)] = static_cast<double>(static_cast<int>((seed >> 16) % 400) - 100 + k * 10) / 10.0;
        }
        const std::int64_t since = t - kDay0;
        // Only the value goes missing, not the reading: the row is still stored and counted, with
        // NaN for sensor 3. Times sit at half seconds, so no reading falls exactly on either
        // bound.
        if (since > 30 * 3600000LL && since < 31 * 3600000LL) r.t[2] = std::nan("");
        out.push_back(r);
        ++n;
        t += 1000;
        // The window is one second wide, so just the reading at 10 h + 0.5 s matches. With the
        // ordinary step the next one comes 601 s later, at 10 h + 601.5 s, and 600 readings are
        // left out.
        if (since > 10 * 3600000LL && since < 10 * 3600000LL + 1000) t += 600000;  // the hole
        // The flag lets the clock go back once; without it the loop would return to 40 h again and
        // again and never end. After the reading at 40 h + 0.5 s comes one at 39 h + 1.5 s, so
        // 3600 times occur twice.
        if (!jumped && since > 40 * 3600000LL) {
            t -= 3600000;
            jumped = true;
        }
    }
    return out;
}

struct Brute {
    std::int64_t n = 0;
    double min = 0, max = 0, sum = 0;
};

// Per sensor, bucket start -> figures, straight from the readings.
std::map<int, std::map<std::int64_t, Brute>> BruteForce(const std::vector<HistoryReading>& rs, std::int64_t from,
                                                        std::int64_t to, std::int64_t bucket) {
    std::map<int, std::map<std::int64_t, Brute>> out;
    for (const HistoryReading& r : rs) {
        // The range is half open: a reading at from counts, one at to does not. This also keeps
        // the difference below non-negative, so the integer division rounds down.
        if (r.utcMs < from || r.utcMs >= to) continue;
        // Buckets are counted from the start of the range, not from the epoch. With from = 1000
        // and a bucket of 5000, a reading at 7200 gives 1000 + 6200 / 5000 * 5000 = 6000.
        const std::int64_t start = from + (r.utcMs - from) / bucket * bucket;
        for (int k = 1; k <= kHistorySensors; ++k) {
            const double v = r.t[static_cast<std::size_t>(k - 1)];
            // The check comes before the map is touched, because operator[] would create an entry.
            // A bucket without a value for a sensor is thus absent, and bucket counts can be
            // compared with the store's directly.
            if (std::isnan(v)) continue;
            Brute& b = out[k][start];
            // The first value sets both ends; otherwise the initial zeros would count as a minimum
            // or maximum, for example in a bucket holding only values above zero.
            if (b.n == 0) b.min = b.max = v;
            b.min = std::min(b.min, v);
            b.max = std::max(b.max, v);
            b.sum += v;
            ++b.n;
        }
    }
    return out;
}

// The ASSERT needs a function that returns void. When it fails it leaves this helper, not the test
// that called it.
void OpenStore(HistoryStore& store, const std::string& path) {
    std::string error;
    ASSERT_TRUE(store.Open(path, &error)) << error;
}

// One database of about two days is filled once for the suite, and each test opens its own store
// object on that same file. Tests here must leave its contents as they are, since the order they
// run in must not matter: they query it, or add readings it already holds.
class HistoryStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        readings_ = new std::vector<HistoryReading>(TwoDays());
        dir_ = new ScratchDir("history_store_test");
        HistoryStore store;
        OpenStore(store, dir_->File("h.sqlite"));
        // In batches of a second's worth and of many, as the writer and the rebuild do.
        std::vector<HistoryReading> batch;
        std::size_t total = 0;
        for (std::size_t i = 0; i < readings_->size(); ++i) {
            batch.push_back((*readings_)[i]);
            // The first 20 000 readings go in one by one, the rest in batches of 5000. The second
            // condition flushes what is left at the end: of 175 800 readings the last batch has
            // 800.
            if (batch.size() == (i < 20000 ? 1u : 5000u) || i + 1 == readings_->size()) {
                std::size_t added = 0;
                std::string error;
                ASSERT_EQ(store.Add("a", batch, &error, &added), HistoryWrite::kOk) << error;
                total += added;
                batch.clear();
            }
        }
        // Readings from the repeated hour share their times with earlier ones, so this total also
        // shows that an equal time does not make a reading a duplicate.
        ASSERT_EQ(total, readings_->size());
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete readings_;
    }
    void SetUp() override { OpenStore(store_, dir_->File("h.sqlite")); }

    static std::vector<HistoryReading>* readings_;
    static ScratchDir* dir_;
    HistoryStore store_;
};
std::vector<HistoryReading>* HistoryStoreTest::readings_ = nullptr;
ScratchDir* HistoryStoreTest::dir_ = nullptr;

TEST_F(HistoryStoreTest, BucketsOfEveryTierMatchTheReadings) {
    struct Case {
        std::int64_t from, to, bucket, tier;
    };
    // Each bucket is a whole multiple of the tier expected for it, and each range starts on a full
    // UTC hour, so a bucket is made of whole tier buckets and can match the brute force exactly.
    // The next coarser tier would be too wide: 30 s takes the 10 s tier, because 60 s does not
    // fit.
    const Case cases[] = {
        {kDay0 + 9 * 3600000LL, kDay0 + 12 * 3600000LL, 5000, 0},        // raw, across the hole
        {kDay0, kDay0 + 2 * 86400000LL, 30000, 10},                      // 10 s tier, the clock jump
        {kDay0, kDay0 + 2 * 86400000LL, 600000, 60},                     // 1 min tier
        {kDay0 + 3600000LL, kDay0 + 47 * 3600000LL, 1800000, 900},       // 15 min
        {kDay0, kDay0 + 2 * 86400000LL, 7200000, 3600},                  // 1 h
        {kDay0, kDay0 + 2 * 86400000LL, 86400000, 86400},                // 1 day
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bucket " + std::to_string(c.bucket));
        HistoryQuery q;
        q.thermometer = "a";
        q.fromMs = c.from;
        q.toMs = c.to;
        q.bucketMs = c.bucket;
        const HistoryResult r = store_.Query(q);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.tierS, c.tier);
        const auto brute = BruteForce(*readings_, c.from, c.to, c.bucket);
        ASSERT_EQ(r.series.size(), 8u);
        for (const HistorySeries& s : r.series) {
            // The equal sizes and the lookup of each start belong together: the first shows that
            // no bucket is missing, the second that none lies in the wrong place.
            const auto& want = brute.at(s.sensor);
            ASSERT_EQ(s.buckets.size(), want.size()) << "sensor " << s.sensor;
            for (const HistoryBucket& b : s.buckets) {
                const auto it = want.find(b.startMs);
                ASSERT_NE(it, want.end()) << b.startMs;
                EXPECT_EQ(b.count, it->second.n);
                // Minimum and maximum are values that were put in, so they are compared exactly.
                // The mean comes from a sum whose rounding depends on the order of adding, hence
                // the tolerance below.
                EXPECT_EQ(b.min, it->second.min);
                EXPECT_EQ(b.max, it->second.max);
                EXPECT_NEAR(b.mean, it->second.sum / static_cast<double>(it->second.n), 1e-9);
            }
        }
    }
}

TEST_F(HistoryStoreTest, WidthPicksTheCoarsestTierNoWiderThanAPixel) {
    const struct {
        std::int64_t span;
        int width;
        std::int64_t tier;
    } cases[] = {{3600000LL, 1000, 0}, {6 * 3600000LL, 1000, 10}, {2 * 86400000LL, 1000, 60}, {2 * 86400000LL, 100, 900},
                 {2 * 86400000LL, 10, 3600}, {2 * 86400000LL, 1, 86400}};
    for (const auto& c : cases) {
        HistoryQuery q;
        q.thermometer = "a";
        q.fromMs = kDay0;
        q.toMs = kDay0 + c.span;
        // Only the width is given here, and the store derives the bucket from it. Two days over
        // 1000 pixels make 172 800 ms, which takes the 60 s tier; over 100 pixels they make 1 728
        // 000 ms, which takes the 900 s tier.
        q.widthPx = c.width;
        const HistoryResult r = store_.Query(q);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.tierS, c.tier) << c.span << " / " << c.width;
        // The division rounds up, because a bucket rounded down could need more buckets than there
        // are pixels to cover the span.
        EXPECT_EQ(r.bucketMs, (c.span + c.width - 1) / c.width);
        for (const HistorySeries& s : r.series) EXPECT_LE(s.buckets.size(), static_cast<std::size_t>(c.width));
    }
}

TEST_F(HistoryStoreTest, GapsWhereNoReadingCame) {
    // The hole after 10 h: one gap, in raw and tier buckets alike; the
    // unplugged sensor 3: a gap of its own after its hour.
    for (const std::int64_t bucket : {2000LL, 10000LL, 60000LL}) {
        SCOPED_TRACE(bucket);
        HistoryQuery q;
        q.thermometer = "a";
        // The range holds the hole and the unplugged hour but ends before the clock jump at 40 h,
        // so these are the only two breaks to expect.
        q.fromMs = kDay0 + 9 * 3600000LL;
        q.toMs = kDay0 + 32 * 3600000LL;
        q.bucketMs = bucket;
        const HistoryResult r = store_.Query(q);
        ASSERT_TRUE(r.ok) << r.error;
        // The ordinary step of 1 s stays below this threshold, while the 601 s across the hole
        // exceeds it.
        EXPECT_EQ(r.gapMs, 3000);
        for (const HistorySeries& s : r.series) {
            std::vector<std::int64_t> gaps;
            for (const HistoryBucket& b : s.buckets)
                if (b.gapBefore) gaps.push_back(b.startMs);
            const std::int64_t hole = kDay0 + 10 * 3600000LL + 601000;
            // The mark belongs on the bucket with the first reading after the hole, and the first
            // bucket of the range gets none. That reading lies 4 201 500 ms after from; the 4 201
            // 000 used here rounds down to the same start, 4 200 000, for all three bucket widths.
            std::vector<std::int64_t> want{q.fromMs + (hole - q.fromMs) / bucket * bucket};
            if (s.sensor == 3) want.push_back(q.fromMs + (kDay0 + 31 * 3600000LL - q.fromMs) / bucket * bucket);
            EXPECT_EQ(gaps, want) << "sensor " << s.sensor;
        }
    }
}

TEST_F(HistoryStoreTest, EmptyAndBackwardRanges) {
    HistoryQuery q;
    q.thermometer = "a";
    q.fromMs = kDay0 - 86400000LL;  // the day before: no readings
    q.toMs = kDay0;
    HistoryResult r = store_.Query(q);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.readings, 0u);
    for (const HistorySeries& s : r.series) EXPECT_TRUE(s.buckets.empty());
    // A range of no length is a valid question with an empty answer, unlike the backward range at
    // the end, which is an error.
    q.fromMs = q.toMs = kDay0 + 3600000LL;  // empty
    r = store_.Query(q);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.readings, 0u);
    // The start is still 1 h from the step before, so this range does hold readings of "a". Empty
    // series therefore come from the unknown name, which is no error either.
    q.thermometer = "nobody";
    q.toMs = kDay0 + 7200000LL;
    r = store_.Query(q);
    ASSERT_TRUE(r.ok);
    for (const HistorySeries& s : r.series) EXPECT_TRUE(s.buckets.empty());
    q.thermometer = "a";
    q.fromMs = kDay0 + 7200000LL;
    q.toMs = kDay0;
    r = store_.Query(q);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "początek zakresu jest po jego końcu");
}

TEST_F(HistoryStoreTest, AddingAgainChangesNothingAndTheClockJumpStaysAsItCame) {
    std::vector<HistoryReading> again(readings_->begin() + 1000, readings_->begin() + 3000);
    // The counter starts at a value that cannot be right, so the zero below shows that Add set it.
    std::size_t added = 99;
    std::string error;
    ASSERT_EQ(store_.Add("a", again, &error, &added), HistoryWrite::kOk) << error;
    EXPECT_EQ(added, 0u);
    HistoryQuery q;
    q.thermometer = "a";
    q.fromMs = kDay0;
    q.toMs = kDay0 + 2 * 86400000LL;
    // Buckets of a day are read from the day tier. The unchanged count thus shows that the 2000
    // repeated readings were not added to the tier figures a second time.
    q.bucketMs = 86400000;
    const HistoryResult r = store_.Query(q);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.readings, readings_->size());
    // The hour the clock went back over holds two readings a second; each
    // is stored where it came (file, place), none reordered or dropped.
    std::size_t rows = 0;
    std::map<std::pair<std::string, std::uint32_t>, std::int64_t> stored;
    ASSERT_TRUE(store_.Rows("a", kDay0, kDay0 + 2 * 86400000LL, [&](const HistoryRow& row) {
        // Calls are counted apart from the map, since the map would hide a row delivered twice
        // under the same file and place.
        ++rows;
        stored[{row.file, row.place}] = row.utcMs;
    }, &error));
    EXPECT_EQ(rows, readings_->size());
    // A missing key would be inserted with time 0 and fail the comparison. The extra parentheses
    // keep the macro from splitting its arguments at the comma inside the braces.
    for (const HistoryReading& x : *readings_) ASSERT_EQ((stored[{x.file, x.place}]), x.utcMs);
}

TEST(HistoryStoreForgetTest, RawReadingsGoWithTheirFileAndTheTiersStay) {
    ScratchDir dir("history_store_test");
    HistoryStore store;
    OpenStore(store, dir.File("h.sqlite"));
    std::vector<HistoryReading> rs;
    for (std::uint32_t i = 0; i < 600; ++i) {
        HistoryReading r;
        // Both files use places 0 to 299, so a deletion that went by place alone would hit the
        // wrong rows. The old file covers exactly the first 300 s.
        r.file = i < 300 ? "old.txt" : "new.txt";
        r.place = i % 300;
        r.utcMs = kDay0 + i * 1000LL;
        r.t[0] = i;
        rs.push_back(r);
    }
    std::string error;
    ASSERT_EQ(store.Add("a", rs, &error), HistoryWrite::kOk) << error;
    std::size_t removed = 0;
    // A name the store does not know is accepted and adds nothing to the number removed.
    ASSERT_EQ(store.ForgetFiles("a", {"old.txt", "never.txt"}, &error, &removed), HistoryWrite::kOk) << error;
    EXPECT_EQ(removed, 300u);
    std::size_t rows = 0;
    store.Rows("a", 0, INT64_MAX, [&](const HistoryRow& r) {
        ++rows;
        EXPECT_EQ(r.file, "new.txt");
    }, &error);
    EXPECT_EQ(rows, 300u);
    EXPECT_EQ(store.Files("a").count("old.txt"), 0u);
    // The tiers still hold the first five minutes: at 1 min, and below 10 s from the finest tier.
    HistoryQuery q;
    q.thermometer = "a";
    q.sensors = 1;
    q.fromMs = kDay0;
    q.toMs = kDay0 + 300000;
    for (const std::int64_t bucket : {60000LL, 2000LL}) {
        q.bucketMs = bucket;
        const HistoryResult r = store.Query(q);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.readings, 300u) << bucket;
        // A bucket of 2 s would be read from raw readings if they were there. With their file
        // forgotten, the answer comes from the 10 s tier, coarser than what was asked for.
        EXPECT_EQ(r.tierS, bucket == 60000 ? 60 : 10);
        ASSERT_FALSE(r.series[0].buckets.empty());
        // The value 0 was in the first reading of the forgotten file, so it can only come from a
        // tier.
        EXPECT_EQ(r.series[0].buckets.front().min, 0.0);
    }
}

// Bucket starts per tier width (s) as the file holds them.
std::map<std::int64_t, std::set<std::int64_t>> StoredTierStarts(const std::string& path, const std::string& thermometer) {
    // The rows are read past the store's own interface, over a second, read-only connection. A
    // width without rows gets no key, so callers must check for it before using at().
    std::map<std::int64_t, std::set<std::int64_t>> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT width_s, start_ms FROM tier JOIN thermometer t ON t.id = tier.thermometer"
                                 " WHERE t.name = ?",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, thermometer.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) out[sqlite3_column_int64(st, 0)].insert(sqlite3_column_int64(st, 1));
    // The statement has to be finalized first: sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// [history] keep_days: the tier buckets that ended by the bound go, of every
// thermometer and tier, more of them than one transaction deletes; the later
// ones stay whole; the raw readings are not this rule's to delete.
TEST(HistoryStoreForgetTest, TierBucketsEndedBeforeTheBoundGoAndTheRawReadingsStay) {
    ScratchDir dir("history_store_test");
    const std::string path = dir.File("h.sqlite");
    HistoryStore store;
    OpenStore(store, path);
    // Three days, a reading every 5 s: 25 920 buckets of 10 s.
    std::vector<HistoryReading> rs;
    for (std::uint32_t i = 0; i < 3 * 86400 / 5; ++i) {
        HistoryReading r;
        r.file = "f" + std::to_string(i / 65535) + ".txt";
        r.place = i % 65535;
        // The 200 ms keep readings off the bucket edges, and each 10 s bucket gets two of them.
        r.utcMs = kDay0 + 200 + i * 5000LL;
        r.t[0] = static_cast<double>(i % 1000) / 10.0;
        rs.push_back(r);
    }
    std::string error;
    for (const char* thermometer : {"a", "b"}) ASSERT_EQ(store.Add(thermometer, rs, &error), HistoryWrite::kOk) << error;
    // On no bucket's edge: two and a half days and 7 min 35 s after the
    // first reading, so that each thermometer's 10 s tier alone loses more
    // than the 20 000 rows of one transaction.
    const std::int64_t bound = kDay0 + 60 * 3600000LL + 455000;
    std::size_t removed = 0;
    ASSERT_EQ(store.ForgetTiersBefore(bound, &error, &removed), HistoryWrite::kOk) << error;

    std::size_t wantRemoved = 0;
    for (const char* thermometer : {"a", "b"}) {
        SCOPED_TRACE(thermometer);
        const auto stored = StoredTierStarts(path, thermometer);
        for (const std::int64_t width : kHistoryTiers) {
            std::set<std::int64_t> all, kept;
            for (const HistoryReading& r : rs) {
                const std::int64_t start = r.utcMs / (width * 1000) * (width * 1000);
                all.insert(start);
                // A bucket is kept if it ends after the bound, even when it began before it. One
                // that ends exactly on the bound goes.
                if (start + width * 1000 > bound) kept.insert(start);
            }
            wantRemoved += all.size() - kept.size();
            EXPECT_EQ(stored.count(width) ? stored.at(width) : std::set<std::int64_t>(), kept) << width;
        }
    }
    EXPECT_EQ(removed, wantRemoved);
    // This guards the test itself: should the data or the bound be changed so that one transaction
    // is enough, it fails here.
    EXPECT_GT(removed, 2u * 20000u);

    // Every raw reading is still there, and read where the tiers are gone.
    std::size_t rows = 0;
    ASSERT_TRUE(store.Rows("a", 0, INT64_MAX, [&](const HistoryRow&) { ++rows; }, &error)) << error;
    EXPECT_EQ(rows, rs.size());
    HistoryQuery q;
    q.thermometer = "a";
    q.sensors = 1;
    q.fromMs = kDay0;
    q.toMs = kDay0 + 3 * 86400000LL;
    // Five seconds is narrower than the finest tier, so the query reads the raw readings and finds
    // the whole three days.
    q.bucketMs = 5000;
    HistoryResult r = store.Query(q);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.tierS, 0);
    EXPECT_EQ(r.readings, rs.size());
    // An hour's buckets: the one the bound falls in is kept whole, with its figures.
    q.bucketMs = 3600000;
    r = store.Query(q);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.tierS, 3600);
    ASSERT_FALSE(r.series[0].buckets.empty());
    EXPECT_EQ(r.series[0].buckets.front().startMs, kDay0 + 60 * 3600000LL);
    // An hour at one reading per 5 s makes 720. The bound lies 7 min 35 s into this hour, so a
    // bucket cut at the bound would show fewer.
    EXPECT_EQ(r.series[0].buckets.front().count, 720u);
    // Only hours 60 to 71 are left in this tier. The raw readings of the earlier hours still
    // exist, but a query answered from the tier does not add them.
    EXPECT_EQ(r.readings, 12u * 720u);

    // Applied again, nothing is left to go.
    ASSERT_EQ(store.ForgetTiersBefore(bound, &error, &removed), HistoryWrite::kOk) << error;
    EXPECT_EQ(removed, 0u);
}

TEST(HistoryStoreTimeTest, LocalDaysAtTheChangeOfTimeHoldTheirHours) {
    // Stored in UTC: the local day of the spring change has 23 hours of
    // readings, the autumn one 25.
    setenv("TZ", "Europe/Warsaw", 1);
    tzset();
    ScratchDir dir("history_store_test");
    HistoryStore store;
    OpenStore(store, dir.File("h.sqlite"));
    const auto local = [](int y, int m, int d) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        // A negative value lets mktime work out whether summer time applies at that midnight. A
        // fixed 0 or 1 would shift one of the dates by an hour.
        tm.tm_isdst = -1;
        return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
    };
    const struct {
        int month, day;
        std::size_t hours;
    } cases[] = {{3, 29, 23}, {10, 25, 25}, {10, 26, 24}};
    for (const auto& c : cases) {
        const std::int64_t from = local(2026, c.month, c.day), to = local(2026, c.month, c.day + 1);
        std::vector<HistoryReading> rs;
        // One reading a minute, starting an hour before the day and ending an hour after it. A day
        // boundary that is off by an hour would then bring in wrong readings instead of meeting an
        // empty stretch.
        for (std::int64_t t = from - 3600000; t < to + 3600000; t += 60000) {
            HistoryReading r;
            r.file = "f" + std::to_string(c.month) + "-" + std::to_string(c.day);
            r.place = static_cast<std::uint32_t>(rs.size());
            r.utcMs = t;
            r.t[0] = 20.0;
            rs.push_back(r);
        }
        std::string error;
        // Each case has its own thermometer, because the margins of 25 and 26 October overlap.
        // Under one name those minutes would be counted twice.
        const std::string who = "t" + std::to_string(c.month) + "-" + std::to_string(c.day);
        ASSERT_EQ(store.Add(who, rs, &error), HistoryWrite::kOk) << error;
        HistoryQuery q;
        q.thermometer = who;
        q.sensors = 1;
        q.fromMs = from;
        q.toMs = to;
        q.bucketMs = 3600000;
        const HistoryResult r = store.Query(q);
        ASSERT_TRUE(r.ok) << r.error;
        // 23 hours give 1380 readings and 25 hours give 1500.
        EXPECT_EQ(r.readings, c.hours * 60);
        ASSERT_EQ(r.series.size(), 1u);
        EXPECT_EQ(r.series[0].buckets.size(), c.hours);
    }
    unsetenv("TZ");
    tzset();
}

TEST(HistoryStoreOpenTest, DamagedOrOtherVersionIsSetAsideAndMadeAnew) {
    const struct {
        const char* what;
        void (*make)(const std::string& path);
    } cases[] = {
        {"not a database",
         [](const std::string& p) { std::ofstream(p) << std::string(8192, 'x'); }},
        {"another version",
         [](const std::string& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // This is a sound SQLite file with a table of a familiar name but another shape, so
             // it has to be turned down for its version, not for damage.
             sqlite3_exec(db, "CREATE TABLE reading(x); PRAGMA user_version = 7;", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"a damaged page",
         [](const std::string& p) {
             {
                 HistoryStore s;
                 std::string e;
                 s.Open(p, &e);
                 std::vector<HistoryReading> rs(3000);
                 for (std::uint32_t i = 0; i < rs.size(); ++i) {
                     rs[i].file = "x";
                     rs[i].place = i;
                     rs[i].utcMs = kDay0 + i * 1000LL;
                     rs[i].t[0] = 1;
                 }
                 s.Add("a", rs, &e);
             }
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // The checkpoint moves the log's contents into the main file, and leaving WAL mode
             // does away with the log. Otherwise intact copies of the pages could be read from
             // there and hide the damage.
             sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             // Garbage over every page but the first.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // The first 4096 bytes stay, so the file still has a valid header and version, and
             // the damage shows only further in. The junk has the length of the rest, which leaves
             // the file size unchanged.
             f.seekp(4096);
             const std::string junk(fs::file_size(p) - 4096, '\x5a');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so the count of set-aside files below sees only its own.
        ScratchDir dir("history_store_test");
        const std::string path = dir.File("history.sqlite");
        c.make(path);
        std::vector<std::string> lines;
        HistoryStore::Options o;
        o.log = [&](const std::string& l) { lines.push_back(l); };
        HistoryStore store(o);
        std::string error;
        bool aside = false;
        ASSERT_TRUE(store.Open(path, &error, &aside)) << error;
        // Open succeeds even though the old file was unusable; this flag and the single log line
        // are how a caller learns that it was replaced.
        EXPECT_TRUE(aside);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("odłożona jako " + path + ".odlozona-"), std::string::npos) << lines[0];
        // Counts names that begin with the set-aside prefix and leaves out a log file moved along
        // with the database, so one set-aside store counts as one.
        int kept = 0;
        for (const auto& e : fs::directory_iterator(dir.Path()))
            if (e.path().filename().string().rfind("history.sqlite.odlozona-", 0) == 0 &&
                e.path().string().find("-wal") == std::string::npos)
                ++kept;
        EXPECT_EQ(kept, 1);
        HistoryReading r;
        r.file = "f";
        r.utcMs = kDay0;
        r.t[0] = 5;
        std::size_t added = 0;
        // The new store must also take a reading, which shows that its tables were made and not
        // just an empty file.
        EXPECT_EQ(store.Add("a", {r}, &error, &added), HistoryWrite::kOk) << error;
        EXPECT_EQ(added, 1u);
    }
}

}  // namespace
