// celsiva-logger history as a user runs it: times as people write them,
// readings and buckets in local time, and bad input told in Polish (exit 2).
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/history_store.h"
#include "core/recording.h"
#include "logger/history_command.h"
#include "outputs/history_catchup.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// What one run of the command left behind: its exit status and the full text of both streams. The
// initial -1 differs from the 0 and 2 the tests expect.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the command inside the test process, with memory streams in place of stdout and stderr. The
// program and subcommand names are put in front, so callers pass only the options.
Outcome History(std::vector<std::string> args) {
    args.insert(args.begin(), {"celsiva-logger", "history"});
    std::vector<const char*> argv;
    // The pointers refer to the strings in args, which must therefore not change or be moved until
    // the command returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    char* ob = nullptr;
    char* eb = nullptr;
    std::size_t on = 0, en = 0;
    std::FILE* out = open_memstream(&ob, &on);
    std::FILE* err = open_memstream(&eb, &en);
    Outcome r;
    r.status = RunHistoryCommand(static_cast<int>(argv.size()), argv.data(), out, err);
    // open_memstream makes the buffer pointer and length valid only after a flush or close, so
    // both streams are closed before the text is copied out.
    std::fclose(out);
    std::fclose(err);
    r.out.assign(ob, on);
    r.err.assign(eb, en);
    // The buffers of open_memstream belong to the caller and outlive the streams.
    std::free(ob);
    std::free(eb);
    return r;
}

// The newline that ends the output adds no empty last line: "a\nb\n" gives two entries. The line
// counts in the tests rely on that.
std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class HistoryCommandTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Local times in the options and the output depend on the zone, so it is fixed for the
        // whole suite; tzset makes the C library take it up.
        setenv("TZ", "Europe/Warsaw", 1);
        tzset();
    }
    void SetUp() override {
        // 2026-12-01 07:00:00 UTC = 08:00 in Warsaw; a reading a second for an
        // hour, then one more after a two-minute hole.
        HistoryStore store;
        std::string error;
        ASSERT_TRUE(store.Open(dir_ / kHistoryFileName, &error)) << error;
        std::vector<HistoryReading> rs;
        for (std::uint32_t i = 0; i <= 3600; ++i) {
            HistoryReading r;
            r.file = "celsiva-20261201-080000.txt";
            r.place = i;
            r.number = i + 1;
            // Readings 0 to 3599 fall on 08:00:00 to 08:59:59; the last, number 3601, is moved
            // from 09:00:00 to 09:02:00.
            r.utcMs = kStart + i * 1000LL + (i == 3600 ? 120000 : 0);
            // T1 climbs from 20.0 to 25.9 and starts again every 60 readings, so each full minute
            // has the same mean, 22.95. T8 is set in even places only and the other sensors never,
            // which gives the tests empty cells to check.
            r.t[0] = 20.0 + (i % 60) / 10.0;
            if (i % 2 == 0) r.t[7] = -1.5;
            rs.push_back(r);
        }
        ASSERT_EQ(store.Add(kDefaultThermometer, rs, &error), HistoryWrite::kOk) << error;
    }
    static constexpr std::int64_t kStart = 1796108400000LL;
    ScratchDir dir_{"history_command_test"};
};

TEST(HistoryTimeTest, TimesAsPeopleWriteThem) {
    setenv("TZ", "Europe/Warsaw", 1);
    tzset();
    // A fixed present makes the relative forms exact: "-7d" must be 604 800 000 ms before it. A
    // bare date means local midnight, eight hours earlier here.
    const std::int64_t now = 1796108400000LL;  // 2026-12-01T08:00+01:00
    const struct {
        const char* text;
        std::int64_t ms;
    } good[] = {{"2026-12-01", now - 8 * 3600000LL},
                {"2026-12-01T08:00", now},
                {"2026-12-01 08:00:30", now + 30000},
                {"2026-07-01T08:00", 1782885600000LL},  // summer time: UTC+2
                {"now", now},
                {"-7d", now - 7 * 86400000LL},
                {"-24h", now - 86400000LL},
                {"-15m", now - 900000},
                {"-90s", now - 90000}};
    for (const auto& c : good) {
        std::int64_t ms = 0;
        std::string why;
        EXPECT_TRUE(ParseHistoryTime(c.text, now, &ms, &why)) << c.text << ": " << why;
        EXPECT_EQ(ms, c.ms) << c.text;
    }
    // Near misses of the accepted forms: month 13, a one-digit hour, minute 60, an unknown unit, a
    // missing number, a plus sign, a zone suffix and slashes. The message has to quote the input
    // as typed, even when it is empty.
    for (const char* bad : {"", "yesterday", "2026-13-01", "2026-12-01T8:00", "2026-12-01T08:60", "-5x", "-d", "+7d",
                            "2026-12-01T08:00:00Z", "2026/12/01"}) {
        std::int64_t ms = 0;
        std::string why;
        EXPECT_FALSE(ParseHistoryTime(bad, now, &ms, &why)) << bad;
        EXPECT_NE(why.find("nieprawidłowy czas '" + std::string(bad) + "'"), std::string::npos) << why;
    }
    std::int64_t ms = 0;
    std::string why;
    // Day 30 is well formed but February lacks it, so this gets a message of its own, unlike month
    // 13 above.
    EXPECT_FALSE(ParseHistoryTime("2026-02-30", now, &ms, &why));
    EXPECT_EQ(why, "nie ma takiego dnia: '2026-02-30'");
    // Milliseconds are padded to three digits, and the offset follows the date shown: +01:00 in
    // December, +02:00 in July.
    EXPECT_EQ(HistoryLocalTime(now + 5), "2026-12-01T08:00:00.005+01:00");
    EXPECT_EQ(HistoryLocalTime(1782885600000LL), "2026-07-01T08:00:00.000+02:00");
}

TEST_F(HistoryCommandTest, ReadingsOfARangeInLocalTime) {
    const Outcome r = History({"--recordings", dir_.Path(), "--from", "2026-12-01T08:00", "--to", "2026-12-01T08:00:03"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    // The end of the range is excluded: the header and the readings at :00, :01 and :02, but not
    // the one at :03.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "czas,numer,T1,T2,T3,T4,T5,T6,T7,T8,szacowany");
    EXPECT_EQ(lines[1], "2026-12-01T08:00:00.000+01:00,1,20,,,,,,,-1.5,0");
    EXPECT_EQ(lines[2], "2026-12-01T08:00:01.000+01:00,2,20.1,,,,,,,,0");
    // Also covers options written with an equals sign, mixed with one given as two arguments. A
    // missing sensor is null here, where the CSV leaves the field empty.
    const Outcome j = History({"--recordings=" + dir_.Path(), "--from=2026-12-01T08:00", "--to", "2026-12-01T08:00:01",
                           "--format=json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out,
              "{\"thermometer\": \"default\", \"readings\": [\n"
              "{\"time\": \"2026-12-01T08:00:00.000+01:00\", \"utc_ms\": 1796108400000, \"number\": 1, \"t\": [20, null, "
              "null, null, null, null, null, -1.5], \"estimated\": false}\n]}\n");
}

TEST_F(HistoryCommandTest, BucketsWithStepAndTheHoleAsAGap) {
    const Outcome r = History({"--recordings", dir_.Path(), "--from", "2026-12-01T08:00", "--to", "2026-12-01T10:00",
                           "--step", "600"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u + 6u + 1u);  // header, six full 10-minute buckets, the one after the hole
    // From a time between the clock's multiples: the same buckets.
    const Outcome odd = History({"--recordings", dir_.Path(), "--from", "2026-12-01T08:04:10", "--to",
                                 "2026-12-01T10:00", "--step", "600"});
    // The start is taken back to 08:00:00, so the first bucket still counts all 600 readings,
    // though 250 of them come before 08:04:10.
    EXPECT_EQ(odd.out, r.out);
    // For T1 the bucket gives minimum, maximum, mean and count: ten rounds of 20.0 to 25.9 average
    // 22.95 over 600 readings. The comparison stops before T8's values.
    EXPECT_EQ(lines[1].substr(0, 58), "2026-12-01T08:00:00.000+01:00,20,25.9,22.9500,600,,,,,,,,,");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 2), ",0");
    EXPECT_EQ(lines[7].substr(0, 29), "2026-12-01T09:00:00.000+01:00");
    // The bucket directly follows the one of 08:50, so no row is missing between them; only this
    // last column tells of the hole between 08:59:59 and 09:02:00.
    EXPECT_EQ(lines[7].substr(lines[7].size() - 2), ",1");
}

TEST_F(HistoryCommandTest, BadInputIsToldInPolishWithExitTwo) {
    const std::string d = dir_.Path();
    // Each case pairs arguments with a part of the message they must cause. The empty range is
    // tried with and without a step, and a year cut into steps of 0.001 s would need 31 536 000
    // 000 buckets.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--recordings", d, "--from", "2026-12-02", "--to", "2026-12-01"}, "jest po jego końcu"},
        {{"--recordings", d, "--from", "2025-01-01", "--to", "2025-01-02"}, "brak odczytów w zakresie"},
        {{"--recordings", d, "--from", "2025-01-01", "--to", "2025-01-02", "--step", "60"}, "brak odczytów w zakresie"},
        {{"--recordings", d, "--from", "wczoraj"}, "--from: nieprawidłowy czas 'wczoraj'"},
        {{"--recordings", d, "--to", "2026-12-32"}, "--to: nieprawidłowy czas"},
        {{"--recordings", d, "--step", "0"}, "nieprawidłowy krok '0'"},
        {{"--recordings", d, "--from", "2026-01-01", "--to", "2027-01-01", "--step", "0.001"}, "zbyt wiele przedziałów"},
        {{"--recordings", d, "--format", "xml"}, "nieznany format 'xml'"},
        {{"--recordings", d, "--from"}, "brak wartości po --from"},
        {{"--recordings", d, "--bogus"}, "nieznana opcja '--bogus'"},
        {{"--recordings", d, "--rebuild=yes"}, "opcja --rebuild nie przyjmuje wartości"},
        {{"--recordings", dir_ / "nic"}, "brak historii"},
    };
    for (const auto& c : cases) {
        const Outcome r = History(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Nothing may reach standard output on an error, so a script reading it gets no partial
        // table.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(HistoryCommandTest, RebuildFromTheRecordings) {
    // A directory of its own, so that the 3601 readings stored by SetUp don't mix with the five
    // recorded here.
    ScratchDir rec("history_command_test");
    {
        // The inner block closes the file before utimes runs; text flushed later would set the
        // change time anew.
        std::ofstream f(rec / RecordingFileName(1796108400, 1));
        for (int i = 0; i < 5; ++i) f << "N:" << i << ";Time:08:00:00;T1=+2" << i << ".0C;T2=;T3=;T4=;T5=;T6=;T7=;T8=;";
    }
    // Last written four seconds after the name's time.
    struct timeval tv[2] = {{1796108404, 0}, {1796108404, 0}};
    utimes((rec / RecordingFileName(1796108400, 1)).c_str(), tv);
    Outcome r = History({"--recordings", rec.Path(), "--rebuild"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected text ends at "w ", leaving what follows unchecked.
    EXPECT_NE(r.out.find("historia przebudowana: odczytów 5, plików 1, w "), std::string::npos) << r.out;
    r = History({"--recordings", rec.Path(), "--from", "2026-12-01", "--to", "2026-12-02"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u);
    // All five readings carry Time:08:00:00, yet come out a second apart: their times are spread
    // evenly from the name's time to the last change, four seconds for four steps. The final 1
    // marks such a time as estimated.
    EXPECT_EQ(lines[1], "2026-12-01T08:00:00.000+01:00,0,20,,,,,,,,1");
    EXPECT_EQ(lines[5], "2026-12-01T08:00:04.000+01:00,4,24,,,,,,,,1");
}

}  // namespace
