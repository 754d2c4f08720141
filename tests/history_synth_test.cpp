// The store built from the synthetic recordings (tools/celsiva_synth_year.cpp)
// over the spring change of time with an unplug: every reading once, the
// unplug a gap, the local day of 23 hours as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/history_store.h"
#include "outputs/history_catchup.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

std::int64_t LocalMs(int y, int m, int d, int h) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

TEST(HistorySynthTest, FourDaysOverTheSpringChange) {
    setenv("TZ", "Europe/Warsaw", 1);
    tzset();
    const ScratchDir scratch("history_synth_test");
    ASSERT_TRUE(scratch.Ok());
    const std::string dir = scratch.Path();
    const std::string cmd = std::string(CELSIVA_SYNTH_PATH) + " --dir " + dir + " --days 4 --start 2026-03-28";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned long long written = 0, files = 0;
    ASSERT_EQ(std::fscanf(p, "%llu readings in %llu files", &written, &files), 2);
    ASSERT_EQ(pclose(p), 0);
    // Four times 86 400 s of readings but the two-hour unplug.
    EXPECT_EQ(written, 4ull * 86400 - 7200);

    const std::string path = dir + "/" + kHistoryFileName;
    const HistoryCatchUpResult r = RebuildHistory(path, kDefaultThermometer, dir, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.readingsAdded, written);
    EXPECT_EQ(r.filesRead, files);

    HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.Open(path, &error)) << error;
    HistoryQuery q;
    q.thermometer = kDefaultThermometer;
    q.sensors = 1;
    // The local day of the change: 23 hours, two of them unplugged.
    q.fromMs = LocalMs(2026, 3, 29, 0);
    q.toMs = LocalMs(2026, 3, 30, 0);
    EXPECT_EQ(q.toMs - q.fromMs, 23 * 3600000LL);
    q.bucketMs = 60000;
    const HistoryResult day = store.Query(q);
    ASSERT_TRUE(day.ok) << day.error;
    EXPECT_EQ(day.readings, 21u * 3600);
    ASSERT_EQ(day.series.size(), 1u);
    // The unplug began 4 * 86400 / 3 s after the start and lasted 2 h: one gap, where it ended.
    const std::int64_t unplugEnd = LocalMs(2026, 3, 28, 0) + (4 * 86400 / 3 + 7200) * 1000LL;
    int gaps = 0;
    for (const HistoryBucket& b : day.series[0].buckets) {
        if (!b.gapBefore) continue;
        ++gaps;
        EXPECT_EQ(b.startMs, unplugEnd);
    }
    EXPECT_EQ(gaps, 1);
    // Running the catch-up over it again adds nothing.
    EXPECT_EQ(CatchUpHistory(store, kDefaultThermometer, dir).readingsAdded, 0u);
}

}  // namespace
