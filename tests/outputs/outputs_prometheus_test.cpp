// The Prometheus textfile: promtool accepts it, and a reader never sees one
// half written.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>

#include "outputs/output_prometheus.h"
#include "support/servers.h"
#include "support/files.h"
#include "support/scratch_dir.h"

using namespace outputs_test;

namespace {

// A whole second, so that a reading received n milliseconds later shows n in the decimals: kBaseNs
// + 5000000 becomes 1797409815.005 in the textfile.
constexpr std::int64_t kBaseNs = 1797409815000000000;

// The names come in readdir's order, unsorted, so the result is fit for comparison with a list of
// one name only.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (const dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
    return out;
}

}  // namespace

class OutputsPrometheus : public ::testing::Test {
protected:
    PrometheusSettings For(const std::string& device) const {
        PrometheusSettings s;
        s.path = path;
        s.device = device;
        return s;
    }

    ScratchDir dir;
    // Built from dir, so dir has to stay declared before it: members are initialised in the order
    // of their declaration.
    const std::string path = dir / "celsiva.prom";
};

TEST_F(OutputsPrometheus, PromtoolAcceptsEveryState) {
    const PrometheusSettings s = For("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    PrometheusOutput out(s);
    // At the start: no reading yet, link down.
    ASSERT_TRUE(out.WaitWritten(5000));
    std::string report;
    EXPECT_EQ(PromtoolCheck(path, &report), 0) << report << ReadFileText(path);
    EXPECT_NE(ReadFileText(path).find("celsiva_link_up{device=\"" + s.device + "\"} 0\n"), std::string::npos);

    out.OnLinkUp();
    for (int n = 0; n < 6; ++n) out.OnReading(MakeReading(n, kBaseNs + n * 1000000LL));
    ASSERT_TRUE(out.WaitWritten(5000));
    report.clear();
    EXPECT_EQ(PromtoolCheck(path, &report), 0) << report << ReadFileText(path);
    const std::string text = ReadFileText(path);
    // The whole file has to equal what FormatPrometheus makes of the last state: the temperatures
    // of reading 5, its receive time, six readings, link up. Only the temperatures are taken from
    // MakeReading(5, 0), so its receive time of 0 does not matter.
    EXPECT_EQ(text, FormatPrometheus({MakeReading(5, 0).temperatures, kBaseNs + 5000000, 6, true}, s.device));
    EXPECT_EQ(text.find("sensor=\"t4\""), std::string::npos);  // reading 5 has no temperature there
    EXPECT_NE(text.find("celsiva_readings_total{device=\"" + s.device + "\"} 6\n"), std::string::npos);
    EXPECT_NE(text.find("celsiva_last_reading_timestamp_seconds{device=\"" + s.device + "\"} 1797409815.005\n"),
              std::string::npos);
    // Once WaitWritten has returned, no temporary file may be left beside the textfile.
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"celsiva.prom"});

    // A file that cannot be written: one line, and the output goes on.
    std::vector<std::string> log;
    std::mutex m;
    PrometheusSettings bad;
    bad.path = dir / "missing/celsiva.prom";
    // The callback holds references to log and m, so both are declared before the output that
    // calls it and outlive it.
    bad.log = [&](const std::string& l) {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(l);
    };
    PrometheusOutput failing(bad);
    for (int n = 0; n < 5; ++n) failing.OnReading(MakeReading(n, kBaseNs));
    // True here although the file cannot be created: the wait is for the attempt, not for its
    // success.
    ASSERT_TRUE(failing.WaitWritten(5000));
    // Declared after failing, so it is released before failing is destroyed; a line logged during
    // that destruction could still take the mutex.
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("No such file or directory"), std::string::npos) << log[0];
}

TEST_F(OutputsPrometheus, ReaderNeverSeesHalfAFile) {
    PrometheusOutput out(For("lab1"));
    // The first file has to be there before the reader starts, or an absent file would count as a
    // torn one.
    ASSERT_TRUE(out.WaitWritten(5000));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::string example;
    std::thread reader([&] {
        while (!done) {
            const std::string t = ReadFileText(path);
            ++reads;
            const std::string tail = "celsiva_link_up{device=\"lab1\"} 1\n";
            // A whole file starts with the first HELP line and ends with the link_up sample, the
            // last line written. A file cut short lacks that tail.
            const bool whole = t.rfind("# HELP celsiva_temperature_celsius ", 0) == 0 &&
                               (t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0);
            // The file from before OnLinkUp is whole too, but its link_up is 0, so it is let
            // through here.
            if (!whole && t.find("celsiva_link_up{device=\"lab1\"} 0\n") == std::string::npos) {
                // Only the first torn text is kept. The main thread reads example after the join,
                // so it needs no lock.
                if (torn++ == 0) example = t;
            }
        }
    });
    out.OnLinkUp();
    for (int n = 0; n < 3000; ++n) {
        out.OnReading(MakeReading(n, kBaseNs + n));
        // Thirty short pauses, at n = 0, 100, ... 2900, spread the writes out so that the reader
        // meets many of them.
        if (n % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(out.WaitWritten(5000));
    done = true;
    reader.join();
    // Without enough reads, a torn count of 0 would prove nothing.
    EXPECT_GT(reads.load(), 100);
    EXPECT_EQ(torn.load(), 0) << example;
    EXPECT_NE(ReadFileText(path).find("celsiva_readings_total{device=\"lab1\"} 3000\n"), std::string::npos);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"celsiva.prom"});
}

// A link that is down or silent, and the logger's exit, leave no
// temperatures behind (a dashboard draws a gap, not a flat line); the time of
// the last reading stays, so that staleness shows.
TEST_F(OutputsPrometheus, NoTemperaturesOnceTheLinkIsDownSilentOrTheLoggerEnds) {
    auto out = std::make_unique<PrometheusOutput>(For("lab1"));
    const auto expectState = [&](bool linkUp, bool temperatures, const char* when) {
        ASSERT_TRUE(out->WaitWritten(5000)) << when;
        const std::string text = ReadFileText(path);
        std::string report;
        EXPECT_EQ(PromtoolCheck(path, &report), 0) << when << "\n" << report << text;
        EXPECT_NE(text.find(std::string("celsiva_link_up{device=\"lab1\"} ") + (linkUp ? "1\n" : "0\n")),
                  std::string::npos)
            << when << "\n" << text;
        // The brace in the search text matters: HELP and TYPE lines carry the metric's name as
        // well, but only a sample has the labels after it.
        EXPECT_EQ(text.find("celsiva_temperature_celsius{") != std::string::npos, temperatures) << when << "\n" << text;
        EXPECT_NE(text.find("celsiva_last_reading_timestamp_seconds{device=\"lab1\"} 1797409815.003\n"),
                  std::string::npos)
            << when << "\n" << text;
    };
    out->OnLinkUp();
    for (int n = 0; n < 4; ++n) out->OnReading(MakeReading(n, kBaseNs + n * 1000000LL));
    expectState(true, true, "up");
    out->OnLinkSilent();
    expectState(false, false, "silent");
    out->OnLinkUp();
    // Reading 3 again with the same receive time, because expectState looks for the timestamp
    // ending in .003 in every state.
    out->OnReading(MakeReading(3, kBaseNs + 3000000LL));
    expectState(true, true, "up again");
    out->OnLinkDown();
    expectState(false, false, "down");
    out->OnLinkUp();
    out->OnReading(MakeReading(3, kBaseNs + 3000000LL));
    expectState(true, true, "up before the exit");
    // The link is up at this point, so the 0 found below can only come from a last write made by
    // Close.
    ASSERT_TRUE(out->Close(2000));
    const std::string text = ReadFileText(path);
    EXPECT_NE(text.find("celsiva_link_up{device=\"lab1\"} 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("celsiva_temperature_celsius{"), std::string::npos) << text;
    std::string report;
    EXPECT_EQ(PromtoolCheck(path, &report), 0) << report << text;
}
