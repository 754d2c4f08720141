// The catch-up from recording files: what the files hold and the store
// lacks is added once, with estimated and flagged times; what the live
// writer stored keeps its own; a rebuild gives the same store.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/history_store.h"
#include "core/recording.h"
#include "outputs/history_catchup.h"
#include "outputs/recording_outbox.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Sensor k of reading i holds i + k / 10 (sensor 8 has none in every fifth).
double Value(std::uint32_t i, int k) { return static_cast<double>(i) + k / 10.0; }

std::string ReadingText(std::uint32_t i) {
    char buf[64];
    std::string s = "N:" + std::to_string(i) + ";Time:12:00:00;";
    for (int k = 1; k <= 8; ++k) {
        if (k == 8 && i % 5 == 0) {
            s += ";";
            continue;
        }
        std::snprintf(buf, sizeof buf, "T%d=%+.1fC;", k, Value(i, k));
        s += buf;
    }
    return s;
}

// A recording file of readings [first, first + count), last changed at mtimeS.
void WriteRecording(const fs::path& path, std::uint32_t first, std::uint32_t count, std::time_t mtimeS, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    for (std::uint32_t i = first; i < first + count; ++i) out << ReadingText(i);
    out.close();
    struct timeval tv[2] = {{mtimeS, 0}, {mtimeS, 0}};
    utimes(path.c_str(), tv);
}

struct Stored {
    std::int64_t ms;
    bool estimated;
    std::array<double, 8> t;
};
std::map<std::pair<std::string, std::uint32_t>, Stored> All(HistoryStore& s) {
    std::map<std::pair<std::string, std::uint32_t>, Stored> out;
    std::string error;
    EXPECT_TRUE(s.Rows(kDefaultThermometer, 0, INT64_MAX, [&](const HistoryRow& r) {
        EXPECT_EQ(out.count({r.file, r.place}), 0u) << "doubled " << r.file << " " << r.place;
        out[{r.file, r.place}] = Stored{r.utcMs, r.estimated, r.t};
    }, &error)) << error;
    return out;
}

class HistoryCatchUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        name1_ = RecordingFileName(start_, 1);
        name2_ = RecordingFileName(start_ + 7200, 1);
        WriteRecording(dir_ / name1_, 0, 300, start_ + 3600);
        WriteRecording(dir_ / name2_, 0, 120, start_ + 7200 + 120);
        std::string error;
        ASSERT_TRUE(store_.Open(dir_ / kHistoryFileName, &error)) << error;
    }
    ScratchDir dir_{"history_catchup_test"};
    HistoryStore store_;
    const std::time_t start_ = 1796000000;
    std::string name1_, name2_;
};

TEST_F(HistoryCatchUpTest, AddsEveryRecordedReadingOnceWithEstimatedTimes) {
    HistoryCatchUpResult r = CatchUpHistory(store_, kDefaultThermometer, dir_.Path());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.readingsAdded, 420u);
    auto all = All(store_);
    ASSERT_EQ(all.size(), 420u);
    const std::int64_t t0 = RecordingFileTime(name1_) * 1000;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const Stored& s = all.at({name1_, i});
        EXPECT_TRUE(s.estimated);
        // From the name's time for the first to the last change for the last.
        EXPECT_EQ(s.ms, t0 + 3600000LL * i / 299);
        for (int k = 1; k <= 8; ++k) {
            if (k == 8 && i % 5 == 0) {
                EXPECT_TRUE(std::isnan(s.t[7]));
            } else {
                EXPECT_DOUBLE_EQ(s.t[static_cast<std::size_t>(k - 1)], Value(i, k));
            }
        }
    }
    // Again: nothing new, no file read.
    r = CatchUpHistory(store_, kDefaultThermometer, dir_.Path());
    EXPECT_EQ(r.readingsAdded, 0u);
    EXPECT_EQ(r.filesRead, 0u);
    // A file that grew: its new readings only, timed after the last stored one.
    WriteRecording(dir_ / name2_, 120, 60, start_ + 7200 + 240, true);
    r = CatchUpHistory(store_, kDefaultThermometer, dir_.Path());
    EXPECT_EQ(r.readingsAdded, 60u);
    EXPECT_EQ(r.filesRead, 1u);
    all = All(store_);
    EXPECT_EQ(all.size(), 480u);
    EXPECT_EQ(all.at({name2_, 179}).ms, (start_ + 7200 + 240) * 1000LL);
    EXPECT_GT(all.at({name2_, 120}).ms, all.at({name2_, 119}).ms);
}

TEST_F(HistoryCatchUpTest, KeepsTheLiveTimesAndFillsOnlyTheHoles) {
    // The live writer stored places 0..49 and 100..149 of the first file
    // (with host times); the rest came to the file only.
    std::vector<HistoryReading> live;
    for (std::uint32_t i = 0; i < 150; ++i) {
        if (i >= 50 && i < 100) continue;
        HistoryReading h;
        h.file = name1_;
        h.place = i;
        h.utcMs = start_ * 1000LL + i * 1000 + 7;
        for (int k = 1; k <= 8; ++k) h.t[static_cast<std::size_t>(k - 1)] = Value(i, k);
        live.push_back(h);
    }
    std::string error;
    ASSERT_EQ(store_.Add(kDefaultThermometer, live, &error), HistoryWrite::kOk) << error;
    const HistoryCatchUpResult r = CatchUpHistory(store_, kDefaultThermometer, dir_.Path());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.readingsAdded, 420u - 100u);
    const auto all = All(store_);
    ASSERT_EQ(all.size(), 420u);
    for (std::uint32_t i = 0; i < 300; ++i) {
        const bool wasLive = i < 50 || (i >= 100 && i < 150);
        EXPECT_EQ(all.at({name1_, i}).estimated, !wasLive) << i;
        if (wasLive) {
            EXPECT_EQ(all.at({name1_, i}).ms, start_ * 1000LL + i * 1000 + 7);
        }
    }
    // The tiers count each reading once.
    HistoryQuery q;
    q.thermometer = kDefaultThermometer;
    q.fromMs = 0;
    q.toMs = (start_ + 86400) * 1000LL;
    q.bucketMs = q.toMs;
    EXPECT_EQ(store_.Query(q).readings, 420u);
}

TEST_F(HistoryCatchUpTest, AFileBeingFilledLiveIsReadUpToItsLimitOnly) {
    HistoryCatchUp how;
    how.liveLimit = [&](const std::string& file, bool* live) {
        *live = file == name2_;
        return *live ? 30u : UINT32_MAX;
    };
    HistoryCatchUpResult r = CatchUpHistory(store_, kDefaultThermometer, dir_.Path(), how);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.readingsAdded, 330u);
    // No longer live: the rest, and nothing twice.
    r = CatchUpHistory(store_, kDefaultThermometer, dir_.Path());
    EXPECT_EQ(r.readingsAdded, 90u);
    EXPECT_EQ(All(store_).size(), 420u);
}

TEST_F(HistoryCatchUpTest, TheTagRuleTellsTheSensors) {
    // A reading whose cells came out of order, one with a line break put in
    // by an editor, and an unfinished one at the end (no reading yet).
    const std::string name = RecordingFileName(start_ + 20000, 1);
    std::ofstream(dir_ / name) << "N:1;Time:1;T2=+2.5C;T1=+1.5C;T3=+3.0C;T4=;T5=+5.0C;T6=+6.0C;T7=+7.0C;T8=+8.0C;"
                                       "N:2;Time:2;T1=+1.0C;\nT2=-2.0C;T3=+3.0C;T4=+4.0C;T5=+5.0C;T6=+6.0C;T7=+7.0C;T8=+8.0C;"
                                       "N:3;Time:3;T1=+1.0C;";
    const HistoryCatchUpResult r = CatchUpHistory(store_, kDefaultThermometer, dir_.Path());
    ASSERT_TRUE(r.ok) << r.error;
    const auto all = All(store_);
    ASSERT_EQ(all.count({name, 2}), 0u);
    const Stored& a = all.at({name, 0});
    EXPECT_EQ(a.t[0], 1.5);
    EXPECT_EQ(a.t[1], 2.5);
    EXPECT_TRUE(std::isnan(a.t[3]));
    EXPECT_EQ(all.at({name, 1}).t[1], -2.0);
}

TEST_F(HistoryCatchUpTest, AFileLongerThanOnePieceIsReadWholeUpToItsZeroByte) {
    // The file is read in pieces of 64 kB: 3 000 readings (about 300 kB) cut
    // fields at the pieces' ends; a zero byte after reading 2 500 ends the text.
    const std::string name = RecordingFileName(start_ + 30000, 1);
    {
        std::ofstream f(dir_ / name);
        for (std::uint32_t i = 0; i < 2500; ++i) f << ReadingText(i);
        f << '\0';
        for (std::uint32_t i = 2500; i < 3000; ++i) f << ReadingText(i);
    }
    ASSERT_GT(fs::file_size(dir_ / name), 4u * 64 * 1024);
    const HistoryCatchUpResult r = CatchUpHistory(store_, kDefaultThermometer, dir_.Path());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.readingsAdded, 420u + 2500u);
    const auto all = All(store_);
    EXPECT_EQ(all.count({name, 2500}), 0u);
    for (std::uint32_t i = 0; i < 2500; ++i) {
        const auto it = all.find({name, i});
        ASSERT_NE(it, all.end()) << i;
        for (int k = 1; k <= 8; ++k) {
            if (k == 8 && i % 5 == 0) {
                EXPECT_TRUE(std::isnan(it->second.t[7])) << i;
            } else {
                EXPECT_DOUBLE_EQ(it->second.t[static_cast<std::size_t>(k - 1)], Value(i, k)) << i << " T" << k;
            }
        }
    }
    // Read whole: the next catch-up passes the file over.
    EXPECT_EQ(CatchUpHistory(store_, kDefaultThermometer, dir_.Path()).filesRead, 0u);
}

TEST_F(HistoryCatchUpTest, ARebuildGivesTheSameReadings) {
    ASSERT_TRUE(CatchUpHistory(store_, kDefaultThermometer, dir_.Path()).ok);
    const auto before = All(store_);
    store_.Close();
    const std::string path = dir_ / kHistoryFileName;
    const HistoryCatchUpResult r = RebuildHistory(path, kDefaultThermometer, dir_.Path(), nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.readingsAdded, 420u);
    std::string error;
    ASSERT_TRUE(store_.Open(path, &error)) << error;
    const auto after = All(store_);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, s] : before) EXPECT_EQ(after.at(key).ms, s.ms);
    EXPECT_FALSE(fs::exists(path + ".nowa"));
}

}  // namespace
