// The line protocol output: lines written into a real InfluxDB 1.x server
// (started here on 127.0.0.1) and read back; one whole line per reading at
// once on a pipe; a reader that stalls never holds up the caller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <cmath>

#include "outputs/output_line_protocol.h"
#include "outputs/reading_text.h"
#include "support/servers.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "support/command.h"

using namespace outputs_test;

namespace {

// Two of the tests send readings through a LineProtocolOutput into a file, post that file with
// curl to a private influxd, and compare the CSV answers with the Reading objects kept in memory.
// The third puts a pipe in place of the file and needs no server. Wherever a file is posted, the
// output is closed first, then the descriptor, and only then is the file read. Timestamps are
// offsets from this base, which is a whole second, so what a test adds to it shows directly in the
// digits below the second.
constexpr std::int64_t kBaseNs = 1797409815000000000;

// influxd with its data in a temporary directory, HTTP on a free loopback port.
class Influx {
public:
    Influx() : port_(FreePort()) {
        // influxd opens an RPC listener besides HTTP; a free port of its own keeps it from
        // clashing with another server on the default one.
        const int rpc = FreePort();
        WriteFileText(dir_ / "influxdb.conf",
                  "reporting-disabled = true\nbind-address = \"127.0.0.1:" + std::to_string(rpc) + "\"\n" +
                      "[meta]\n  dir = \"" + dir_ / "meta" + "\"\n" + "[data]\n  dir = \"" + dir_ / "data" +
                      "\"\n  wal-dir = \"" + dir_ / "wal" + "\"\n  query-log-enabled = false\n" +
                      "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" + std::to_string(port_) +
                      "\"\n  log-enabled = false\n" + "[monitor]\n  store-enabled = false\n" +
                      "[continuous_queries]\n  enabled = false\n");
        process_.Start({"influxd", "-config", dir_ / "influxdb.conf"}, dir_ / "influxd.log");
        // Until the server listens, curl prints 000 instead of a status, so the comparison fails
        // and the poll goes on. After 30 s up_ stays false and the test that asserts Up() shows
        // the log.
        up_ = WaitUntil([this] { return Shell("curl -s -o /dev/null -w '%{http_code}' " + Url("/ping")) == "204"; },
                        30000);
    }
    bool Up() const { return up_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // With epoch=ns the times come back as plain integers that can be compared as text. The query
    // stands inside double quotes in the shell command, so q must not hold a double quote, a
    // dollar sign or a backtick.
    std::string Query(const std::string& db, const std::string& q) const {
        return Shell("curl -s -H 'Accept: application/csv' -G '" + Url("/query") + "' --data-urlencode 'db=" + db +
                     "' --data-urlencode 'epoch=ns' --data-urlencode \"q=" + q + "\"");
    }
    // The HTTP status of the write.
    std::string Write(const std::string& db, const std::string& file, const std::string& precision = "ns") const {
        // --data-binary keeps the newlines that separate the points; curl's plain --data would
        // strip them from the file.
        return Shell("curl -s -o /dev/null -w '%{http_code}' -XPOST '" + Url("/write?db=" + db + "&precision=" + precision) +
                     "' --data-binary @" + file);
    }
    std::string Log() const { return ReadFileText(dir_ / "influxd.log"); }

private:
    // Declared before process_ and so destroyed after it: the directory outlives the Process
    // object whose data and log lie in it.
    ScratchDir dir_;
    int port_;
    Process process_;
    bool up_ = false;
};

// One CSV line as the server writes it: fields quoted when they hold a comma.
std::vector<std::string> CsvFields(const std::string& line) {
    // Starting with one empty field means a comma only has to open the next one, and a trailing
    // comma leaves an empty last field, as a missing t8 needs.
    std::vector<std::string> f(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // A doubled quote inside a quoted field stands for one quote: "a""b",c gives a"b and
            // c. The extra ++i skips the second of the pair so that it does not end the field.
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                f.back().push_back('"');
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            f.emplace_back();
        } else if (c != '\r') {
            f.back().push_back(c);
        }
    }
    return f;
}

std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        // Blank lines are skipped, so the row counts in the tests are the header plus the data
        // rows.
        if (nl > pos) rows.push_back(CsvFields(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return rows;
}

}  // namespace

TEST(OutputsLineProtocol, ReadBackFromInfluxDB) {
    Influx influx;
    ASSERT_TRUE(influx.Up()) << influx.Log();
    Shell("curl -s -XPOST '" + influx.Url("/query") + "' --data-urlencode 'q=CREATE DATABASE celsiva'");

    ScratchDir dir;
    const int fd = open((dir / "lines").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Space, comma and equals sign are the characters that line protocol needs escaped in a tag
    // value; the comma also makes the server quote the CSV field.
    const std::string device = "lab 1,a=b";
    std::vector<Reading> readings;
    {
        LineProtocolSettings s;
        s.device = device;
        LineProtocolOutput out(fd, s);
        out.OnLinkUp();
        for (int n = 0; n < 60; ++n) {
            // The extra 7 ns a step make the lowest digits differ: reading 3 lies 3000000021 ns
            // after the base, so a time cut to a coarser unit would show.
            readings.push_back(MakeReading(n, kBaseNs + n * 1000000007LL));
            out.OnReading(readings.back());
        }
        out.OnLinkDown();
        ASSERT_TRUE(out.Close(5000));
    }
    close(fd);
    ASSERT_EQ(influx.Write("celsiva", dir / "lines"), "204") << ReadFileText(dir / "lines");

    const std::vector<std::vector<std::string>> rows = CsvRows(influx.Query("celsiva", "SELECT * FROM celsiva"));
    ASSERT_EQ(rows.size(), 61u) << influx.Query("celsiva", "SELECT * FROM celsiva");
    // SELECT * puts the columns after time in alphabetical order, which fixes the indexes used
    // below: device 3, number 4, and sensor k at 4 + k, so t1 is 5 and t8 is 12.
    const std::vector<std::string> header = {"name", "tags", "time", "device", "number", "t1", "t2",
                                             "t3",   "t4",   "t5",   "t6",     "t7",     "t8"};
    ASSERT_EQ(rows[0], header);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const std::vector<std::string>& row = rows[i + 1];
        const Reading& r = readings[i];
        ASSERT_EQ(row.size(), header.size());
        // Compared as text because values near 1.8e18 are beyond 2^53, where a double no longer
        // holds every integer.
        EXPECT_EQ(row[2], std::to_string(r.receivedNs));
        EXPECT_EQ(row[3], device);
        EXPECT_EQ(row[4], std::to_string(i));
        const Temperatures& t = r.temperatures;
        for (int k = 1; k <= 8; ++k) {
            const std::string& cell = row[static_cast<std::size_t>(4 + k)];
            if (!t.Has(k)) {
                EXPECT_EQ(cell, "") << i << " t" << k;
            } else {
                // Exact equality is intended: the decimal text must parse back to the very same
                // double after its trip through the server.
                EXPECT_EQ(std::strtod(cell.c_str(), nullptr), t.celsius[static_cast<std::size_t>(k - 1)])
                    << i << " t" << k << " " << cell;
            }
        }
    }
    // Makes sure the data holds a missing sensor, so the empty-cell branch above has really run.
    EXPECT_FALSE(readings[5].temperatures.Has(4));

    const std::vector<std::vector<std::string>> link = CsvRows(influx.Query("celsiva", "SELECT up FROM celsiva_link"));
    // The header plus one point for OnLinkUp and one for OnLinkDown, returned in time order; up is
    // the only selected column, hence index 3 after name, tags and time.
    ASSERT_EQ(link.size(), 3u);
    EXPECT_EQ(link[1][3], "true");
    EXPECT_EQ(link[2][3], "false");
}

// Every precision as the database reads it: the time of receipt rounded
// down to the unit, the same instant as the nanosecond line.
TEST(OutputsLineProtocol, PrecisionReadBackFromInfluxDB) {
    Influx influx;
    ASSERT_TRUE(influx.Up()) << influx.Log();
    const struct {
        TimePrecision precision;
        const char* influx;  // the /write parameter
        std::int64_t unit;
    } cases[] = {{TimePrecision::kS, "s", 1000000000}, {TimePrecision::kMs, "ms", 1000000},
                 {TimePrecision::kUs, "u", 1000}, {TimePrecision::kNs, "ns", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.influx);
        // A database for each precision keeps the points of one case out of the row count of the
        // next.
        const std::string db = std::string("p_") + c.influx;
        Shell("curl -s -XPOST '" + influx.Url("/query") + "' --data-urlencode 'q=CREATE DATABASE " + db + "'");
        ScratchDir dir;
        const int fd = open((dir / "lines").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<Reading> readings;
        {
            LineProtocolSettings s;
            s.device = "lab1";
            s.precision = c.precision;
            LineProtocolOutput out(fd, s);
            // Seconds apart, so that no two share a timestamp even in seconds.
            for (int n = 0; n < 5; ++n) {
                // The added 123456789 ns give every coarser unit something to cut off.
                readings.push_back(MakeReading(n, kBaseNs + n * 1000000000LL + 123456789));
                out.OnReading(readings.back());
            }
            ASSERT_TRUE(out.Close(5000));
        }
        close(fd);
        const std::string lines = ReadFileText(dir / "lines");
        ASSERT_EQ(influx.Write(db, dir / "lines", c.influx), "204") << lines;
        const std::vector<std::vector<std::string>> rows = CsvRows(influx.Query(db, "SELECT t1 FROM celsiva"));
        ASSERT_EQ(rows.size(), readings.size() + 1) << lines;
        for (std::size_t i = 0; i < readings.size(); ++i) {
            // Integer division drops the part below the unit: for ms, 1797409815123456789 becomes
            // 1797409815123, and multiplying back gives 1797409815123000000.
            const std::int64_t want = readings[i].receivedNs / c.unit * c.unit;
            EXPECT_EQ(rows[i + 1][2], std::to_string(want)) << lines;
            EXPECT_EQ(LineProtocolTimestamp(readings[i].receivedNs, c.precision), readings[i].receivedNs / c.unit);
        }
    }
    std::string link;
    AppendLinkLine(link, true, kBaseNs + 999999999, "d", TimePrecision::kS);
    // One nanosecond short of the next second still gives ...815, so the time is cut and not
    // rounded to the nearest.
    EXPECT_EQ(link, "celsiva_link,device=d up=true 1797409815\n");
    // Plain integer division would give 0 here, since C++ truncates towards zero.
    EXPECT_EQ(LineProtocolTimestamp(-1, TimePrecision::kS), -1);  // down before 1970 too
}

TEST(OutputsLineProtocol, EachLineAtOnceAndAStalledReaderHoldsNothingUp) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> log;
    std::mutex logMutex;
    LineProtocolSettings s;
    s.device = "d";
    // Small enough to overflow below: the 19-digit timestamps of 20000 lines alone take 380000
    // bytes, more than this queue and a default 64 KiB Linux pipe hold together.
    s.maxQueuedBytes = 64u << 10;
    s.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        log.push_back(line);
    };
    LineProtocolOutput out(fds[1], s);
    // A reading's line is on the pipe, whole, without a flush or a close.
    for (int n = 0; n < 3; ++n) {
        const Reading r = MakeReading(n, kBaseNs + n);
        out.OnReading(r);
        std::string want;
        AppendLineProtocol(want, r, "d");
        std::string got;
        pollfd p{fds[0], POLLIN, 0};
        // A read may return only part of a line, so the pieces are gathered up to the expected
        // length. If nothing comes for 5 s the loop ends and the comparison fails instead of the
        // test hanging.
        while (got.size() < want.size() && poll(&p, 1, 5000) == 1) {
            char buf[512];
            const ssize_t k = read(fds[0], buf, sizeof buf);
            if (k <= 0) break;
            got.append(buf, static_cast<std::size_t>(k));
        }
        EXPECT_EQ(got, want);
    }
    // Nobody reads any more: the pipe fills, the caller goes on.
    const auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < 20000; ++n) out.OnReading(MakeReading(n, kBaseNs + n));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(out.WaitWritten(200));  // still waiting for the reader
    {
        std::lock_guard<std::mutex> lock(logMutex);
        // One message covers all the dropped lines, not one for each.
        EXPECT_EQ(log.size(), 1u) << log.back();
        EXPECT_NE(log[0].find("najstarsze czekające wiersze są porzucane"), std::string::npos) << log[0];
    }
    // The reader closes: the writer fails once, says so, and the output can be closed.
    close(fds[0]);
    // True although queued lines never reached a reader, so the result does not prove delivery.
    // The write end is closed only afterwards, when the output no longer needs it.
    EXPECT_TRUE(out.Close(5000));
    close(fds[1]);
    std::lock_guard<std::mutex> lock(logMutex);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("nie można zapisać: Broken pipe"), std::string::npos) << log[1];
}
