// The history writer as the logger runs it: live readings with their own
// times, the recordings caught up beside them, a store locked by a reader and
// a store that has no room, each with nothing lost or doubled.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sensor_value.h"
#include "core/recording.h"
#include "outputs/history_output.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

Reading MakeReading(std::uint32_t i) {
    Reading r;
    r.cells[0] = "N:" + std::to_string(i);
    r.cells[1] = "Time:12:00:00";
    for (int k = 1; k <= 8; ++k) r.cells[static_cast<std::size_t>(k + 1)] = "T" + std::to_string(k) + "=+" + std::to_string(i % 50) + ".5C";
    r.receivedNs = (1796000000000LL + i * 1000LL) * 1000000LL + 123;
    DecodeTemperatures(r);
    return r;
}

std::string RecordText(const Reading& r) {
    std::string s;
    for (const std::string& c : r.cells) s += c + ";";
    return s;
}

// Waits (without a limit of its own: ctest's timeout is the limit) until what is seen holds.
void WaitSeen(const std::function<bool()>& seen) {
    while (!seen()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Log {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> Sink() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(l);
        };
    }
    std::size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> g(m);
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

struct Row {
    std::int64_t ms;
    bool estimated;
};
std::map<std::pair<std::string, std::uint32_t>, Row> Stored(const std::string& path) {
    HistoryStore s;
    std::string error;
    EXPECT_TRUE(s.Open(path, &error)) << error;
    std::map<std::pair<std::string, std::uint32_t>, Row> out;
    s.Rows(kDefaultThermometer, 0, INT64_MAX, [&](const HistoryRow& r) {
        EXPECT_EQ(out.count({r.file, r.place}), 0u);
        out[{r.file, r.place}] = Row{r.utcMs, r.estimated};
    }, &error);
    return out;
}

class HistoryOutputTest : public ::testing::Test {
protected:
    HistorySettings Settings() {
        HistorySettings s;
        s.path = dir_ / kHistoryFileName;
        s.recordingsDir = dir_.Path();
        s.batchMs = 20;
        s.retryMs = 20;
        s.busyTimeoutMs = 50;
        s.log = log_.Sink();
        return s;
    }
    // Reading i, recorded in the live file as the engine would have done it.
    void Feed(HistoryOutput& out, std::uint32_t from, std::uint32_t to) {
        std::ofstream f(dir_ / live_, std::ios::app);
        for (std::uint32_t i = from; i < to; ++i) {
            const Reading r = MakeReading(i);
            f << RecordText(r);
            f.flush();
            out.OnReading(r, RecordPosition{live_, i});
        }
    }
    ScratchDir dir_{"history_output_test"};
    Log log_;
    const std::string live_ = RecordingFileName(1796000000, 1);
};

TEST_F(HistoryOutputTest, LiveReadingsKeepTheirTimesAndOlderRecordingsAreCaughtUp) {
    const std::string old = RecordingFileName(1795000000, 1);
    {
        std::ofstream f(dir_ / old);
        for (std::uint32_t i = 0; i < 40; ++i) f << RecordText(MakeReading(i));
    }
    HistoryOutput out(Settings());
    Feed(out, 0, 500);
    ASSERT_TRUE(out.WaitWritten(60000));
    ASSERT_TRUE(out.Close(-1));
    const auto rows = Stored(Settings().path);
    ASSERT_EQ(rows.size(), 540u);
    for (std::uint32_t i = 0; i < 500; ++i) {
        const Row& r = rows.at({live_, i});
        EXPECT_FALSE(r.estimated);
        EXPECT_EQ(r.ms, 1796000000000LL + i * 1000LL);
    }
    EXPECT_TRUE(rows.at({old, 0}).estimated);
    // A second start adds nothing.
    HistoryOutput again(Settings());
    ASSERT_TRUE(again.WaitWritten(60000));
    EXPECT_EQ(again.Stats().caughtUp, 0u);
    // Retention deleted the older file: its raw readings go as well.
    fs::remove(dir_ / old);
    again.ForgetFiles({old});
    ASSERT_TRUE(again.WaitWritten(60000));
    EXPECT_EQ(again.Stats().forgotten, 40u);
    again.Close(-1);
    EXPECT_EQ(Stored(Settings().path).size(), 500u);
}

TEST_F(HistoryOutputTest, AStoreLockedByAReaderIsWaitedForAndNothingIsLost) {
    HistoryOutput out(Settings());
    Feed(out, 0, 10);
    ASSERT_TRUE(out.WaitWritten(60000));
    // A user's sqlite3 holding a write lock.
    sqlite3* user = nullptr;
    ASSERT_EQ(sqlite3_open(Settings().path.c_str(), &user), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(user, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Feed(out, 10, 200);
    WaitSeen([&] { return out.Stats().busyRetries >= 2; });
    EXPECT_EQ(out.Stats().written, 10u);
    sqlite3_exec(user, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(user);
    ASSERT_TRUE(out.WaitWritten(60000));
    out.Close(-1);
    const auto rows = Stored(Settings().path);
    EXPECT_EQ(rows.size(), 200u);
    for (const auto& [key, r] : rows) EXPECT_FALSE(r.estimated);
    EXPECT_EQ(log_.Count("nie można zapisać"), 0u);
}

TEST_F(HistoryOutputTest, AFullDiskKeepsTheRecordingGoingAndTheIndexCatchesUp) {
    HistorySettings s = Settings();
    s.maxQueued = 100;
    HistoryOutput out(s);
    Feed(out, 0, 10);
    ASSERT_TRUE(out.WaitWritten(60000));
    // No more room: every write fails, readings beyond the queue's bound are given up.
    out.SetMaxPageCount(1);
    // Until the pages the store had spare are used up: fed on as long as the writes go through.
    std::uint32_t fed = 10;
    while (out.Stats().failedWrites == 0) {
        ASSERT_LT(fed, 20000u);
        Feed(out, fed, fed + 50);
        fed += 50;
        WaitSeen([&] { const HistoryStats st = out.Stats(); return st.failedWrites > 0 || st.written == fed; });
    }
    Feed(out, fed, fed + 300);
    fed += 300;
    WaitSeen([&] { return out.Stats().failedWrites >= 3; });
    EXPECT_EQ(log_.Count("nie można zapisać do bazy"), 1u);
    EXPECT_GT(out.Stats().dropped, 0u);
    // Room again: what was queued is written, what was given up comes from the recording.
    out.SetMaxPageCount(0);
    ASSERT_TRUE(out.WaitWritten(60000));
    out.Close(-1);
    EXPECT_EQ(log_.Count("znów zapisywana"), 1u);
    const auto rows = Stored(s.path);
    ASSERT_EQ(rows.size(), fed);
    std::size_t estimated = 0;
    for (const auto& [key, r] : rows) estimated += r.estimated;
    EXPECT_EQ(estimated, out.Stats().dropped);
}

TEST_F(HistoryOutputTest, AStoreThatCannotBeOpenedIsToldOnceAndWrittenWhenItCan) {
    // Its directory is a file for now.
    const fs::path where = dir_ / "sub";
    std::ofstream(where) << "x";
    HistorySettings s = Settings();
    s.path = (where / kHistoryFileName).string();
    HistoryOutput out(s);
    Feed(out, 0, 30);
    WaitSeen([&] { return out.Stats().failedOpens >= 3; });
    EXPECT_EQ(log_.Count("nie można otworzyć bazy"), 1u);
    fs::remove(where);
    fs::create_directory(where);
    ASSERT_TRUE(out.WaitWritten(60000));
    out.Close(-1);
    EXPECT_EQ(log_.Count("otwarta"), 1u);
    EXPECT_EQ(Stored(s.path).size(), 30u);
}

// The window's recordings directory is made with its first reading: a store
// whose directory is not there yet is no fault, and opens once it is.
TEST_F(HistoryOutputTest, AStoreWhoseDirectoryIsNotMadeYetWaitsWithoutAWord) {
    const fs::path where = dir_ / "not-yet";
    HistorySettings s = Settings();
    s.path = (where / kHistoryFileName).string();
    HistoryOutput out(s);
    WaitSeen([&] { return out.Stats().failedOpens >= 3; });
    EXPECT_FALSE(fs::exists(where));
    fs::create_directory(where);
    Feed(out, 0, 20);
    ASSERT_TRUE(out.WaitWritten(60000));
    out.Close(-1);
    EXPECT_EQ(log_.Count("nie można otworzyć bazy"), 0u);
    EXPECT_EQ(log_.Count("otwarta"), 0u);
    EXPECT_EQ(Stored(s.path).size(), 20u);
}

TEST_F(HistoryOutputTest, ADamagedStoreIsSetAsideAndRebuiltFromTheRecordings) {
    {
        std::ofstream f(dir_ / live_);
        for (std::uint32_t i = 0; i < 300; ++i) f << RecordText(MakeReading(i));
    }
    std::ofstream(Settings().path) << std::string(10000, '#');
    HistoryOutput out(Settings());
    ASSERT_TRUE(out.WaitWritten(60000));
    out.Close(-1);
    EXPECT_EQ(log_.Count("odłożona jako"), 1u);
    EXPECT_EQ(Stored(Settings().path).size(), 300u);
}

}  // namespace

TEST_F(HistoryOutputTest, AFastLineIsWrittenLiveWithoutWaitingForTheBatchTime) {
    // The batch time is an hour: only a queue that is half full is written
    // before it. (Waiting for the time while a fast line filled the queue gave
    // up readings by the thousand, each caught up later from its file.)
    HistorySettings s = Settings();
    s.batchMs = 3600 * 1000;
    s.maxQueued = 200;
    HistoryOutput out(s);
    for (std::uint32_t round = 1; round <= 5; ++round) {
        Feed(out, (round - 1) * 100, round * 100);
        WaitSeen([&] { return out.Stats().written == round * 100; });
    }
    EXPECT_EQ(out.Stats().dropped, 0u);
    ASSERT_TRUE(out.Close(-1));
    const auto rows = Stored(Settings().path);
    ASSERT_EQ(rows.size(), 500u);
    for (std::uint32_t i = 0; i < 500; ++i) EXPECT_FALSE(rows.at({live_, i}).estimated) << i;
}
