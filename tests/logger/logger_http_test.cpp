// The logger's web view: the real program against the simulator on a pty,
// asked over HTTP on 127.0.0.1 with curl and with raw sockets. The API's
// shapes, /metrics through promtool, the headers, the token and cookie rules,
// traversal attempts, and clients that must not hold up the recording (one
// that stops reading its event stream, a thousand connections at once, a
// huge request).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/logger_process.h"
#include "support/sim_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "support/command.h"

namespace {


struct Answer {
    int status = 0;
    std::string headers;  // lower case
    std::string body;
};

// One request with curl to 127.0.0.1:port; extra: further curl arguments.
Answer Get(int port, const std::string& path, const std::string& extra = "") {
    const std::string marker = "\n@@STATUS@@";
    const std::string text = Shell("curl -s -S --path-as-is -m 20 -D - " + extra + " 'http://127.0.0.1:" +
                                 std::to_string(port) + path + "' -w '" + marker + "%{http_code}' 2>&1");
    Answer a;
    const std::size_t m = text.rfind(marker);
    if (m == std::string::npos) return a;
    a.status = std::atoi(text.c_str() + m + marker.size());
    const std::string all = text.substr(0, m);
    const std::size_t split = all.find("\r\n\r\n");
    a.headers = all.substr(0, split);
    for (char& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.body = split == std::string::npos ? std::string() : all.substr(split + 4);
    return a;
}

// The reading count the recording holds: each completed reading ends with a T8 cell.
std::size_t RecordedReadings(const std::string& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".txt") continue;
        const std::string text = ReadFileText(e.path().string());
        for (std::size_t at = text.find("T8="); at != std::string::npos; at = text.find("T8=", at + 1)) ++n;
    }
    return n;
}

// The reading count the server reports.
long long ServedReadings(int port) {
    const Answer a = Get(port, "/api/v1/now");
    std::smatch m;
    if (a.status != 200 || !std::regex_search(a.body, m, std::regex("\"readings\":([0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

int Connect(int port, bool blocking = true) {
    const int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

class HttpLogger : public ::testing::Test {
protected:
    // Starts the simulator and the logger serving on 127.0.0.1 (or the
    // configuration's [http] section when given).
    void Start(const std::string& httpSection = "", std::vector<std::string> args = {}, const std::string& link = "") {
        std::vector<std::string> simArgs = {"--com", "2"};
        simArgs.insert(simArgs.end(), simExtra_.begin(), simExtra_.end());
        sim_ = std::make_unique<SimProcess>(simArgs);
        ASSERT_TRUE(sim_->Ok()) << sim_->Error();
        port_ = FreePort();
        const std::string config = scratch_.Path() + "/celsiva.conf";
        WriteFileText(config, "[link]\nname = celsiva\n" + link + "[alarm.t1]\nhigh = -50\n" + httpSection, 0600);
        rec_ = scratch_.Path() + "/rec";
        std::vector<std::string> all = {"--config", config, "--recordings", rec_, "--port", "COM2", "--interval", "0.1"};
        if (httpSection.empty()) all.push_back("--http=127.0.0.1:" + std::to_string(port_));
        all.insert(all.end(), args.begin(), args.end());
        logger_ = std::make_unique<LoggerProcess>(scratch_.Path(), all,
                                                  std::vector<std::string>{"CELSIVA_COM_DIR=" + sim_->Dir()});
        ASSERT_TRUE(logger_->WaitLog("<5>nagrywanie do pliku ", 15000)) << logger_->Log();
    }
    void TearDown() override {
        if (logger_) {
            EXPECT_EQ(logger_->Terminate(5000), 0) << logger_->Log();
            EXPECT_EQ(logger_->Log().find("<3>"), std::string::npos) << logger_->Log();
        }
    }
    // Waits until the server has told at least n more readings than now.
    bool WaitMoreReadings(long long n) {
        const long long from = ServedReadings(port_);
        return WaitUntil([&] { return ServedReadings(port_) >= from + n; }, static_cast<int>(20000 + n * 1000));
    }

    ScratchDir scratch_;
    std::vector<std::string> simExtra_;  // further options of the simulator
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<LoggerProcess> logger_;
    int port_ = 0;
    std::string rec_;
};

TEST_F(HttpLogger, ApiShapesHeadersAndMetrics) {
    Start();
    ASSERT_TRUE(WaitMoreReadings(3)) << logger_->Log();
    const Answer now = Get(port_, "/api/v1/now");
    ASSERT_EQ(now.status, 200) << now.body;
    for (const char* h : {"content-security-policy: default-src 'self'", "x-content-type-options: nosniff",
                          "referrer-policy: no-referrer", "x-frame-options: deny",
                          "content-type: application/json; charset=utf-8"})
        EXPECT_NE(now.headers.find(h), std::string::npos) << h << "\n" << now.headers;
    // Numbers as numbers, times as Unix ms and ISO 8601 with the offset; the
    // alarm set below every temperature runs on sensor 1.
    const std::string time = R"(\{"ms":[0-9]{13},"iso":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"\})";
    EXPECT_TRUE(std::regex_search(now.body, std::regex(R"("link":\{"state":"up","since":)" + time))) << now.body;
    EXPECT_TRUE(std::regex_search(now.body, std::regex(R"("reading":\{"number":[0-9]+,"received":)" + time +
                                                      R"(,"sensors":\[\{"sensor":"t1","celsius":-?[0-9.]+,"alarms":\["high"\]\})")))
        << now.body;
    EXPECT_TRUE(std::regex_search(now.body, std::regex(R"("sensor":"t8","celsius":-?[0-9.]+,"alarms":\[\]\})"))) << now.body;
    EXPECT_TRUE(std::regex_search(now.body, std::regex(R"("alarms":\[\{"active":true,"kind":"high","sensor":"t1",)"
                                                      R"("value":-?[0-9.]+,"limit":-50,"text":"alarm t1: za wysoka temperatura")")))
        << now.body;

    const Answer history = Get(port_, "/api/v1/history?from=-1h&to=now&points=50");
    ASSERT_EQ(history.status, 200) << history.body;
    EXPECT_TRUE(std::regex_search(history.body, std::regex(R"(^\{"thermometer":"default","from":)" + time + ",\"to\":" + time +
                                                           R"(,"bucket_ms":72000,"tier_s":[0-9]+,"gap_ms":[0-9]+,"readings":[1-9][0-9]*,"series":\[\{"sensor":"t1","t":\[[0-9]{13})")))
        << history.body;
    EXPECT_NE(history.body.find("\"min\":["), std::string::npos);
    EXPECT_NE(history.body.find("\"gap_before\":[false"), std::string::npos);
    struct Bad {
        const char* query;
        const char* error;
    };
    for (const Bad& b : std::vector<Bad>{{"points=0", "points: '0' nie jest liczbą od 1 do 10000"},
                                         {"points=x", "points: 'x' nie jest liczbą od 1 do 10000"},
                                         {"from=wczoraj", "from: "}}) {
        const Answer a = Get(port_, std::string("/api/v1/history?") + b.query);
        EXPECT_EQ(a.status, 400) << b.query;
        EXPECT_NE(a.body.find(std::string("{\"error\":\"") + b.error), std::string::npos) << a.body;
    }

    const Answer list = Get(port_, "/api/v1/recordings");
    ASSERT_EQ(list.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.body, m, std::regex(R"re(\{"recordings":\[\{"name":"(celsiva-\d{8}-\d{6}\.txt)","bytes":[0-9]+,"modified":)re" +
                                                           time + R"(,"live":true,)")))
        << list.body;
    const std::string name = m[1];
    const Answer file = Get(port_, "/api/v1/recordings/" + name);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body.compare(0, 2, "N:"), 0) << file.body.substr(0, 80);
    const Answer csv = Get(port_, "/api/v1/recordings/" + name + "?format=csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.body.compare(0, 84, "numer,czas,czujnik1,czujnik2,czujnik3,czujnik4,czujnik5,czujnik6,czujnik7,czujnik8\r\n"), 0)
        << csv.body.substr(0, 200);
    EXPECT_TRUE(std::regex_search(csv.body, std::regex("\r\n[0-9]+,\\d\\d:\\d\\d:\\d\\d,-?[0-9.]+,"))) << csv.body.substr(0, 300);

    // Traversal and other names: nothing outside the listed recordings.
    WriteFileText(rec_ + "/notatka.txt", "tajne", 0600);
    for (const std::string& path : std::vector<std::string>{"/api/v1/recordings/../celsiva.conf", "/api/v1/recordings/..%2Fcelsiva.conf", "/api/v1/recordings/history.sqlite",
          "/api/v1/recordings/notatka.txt", "/api/v1/recordings/%2Fetc%2Fpasswd", "/static/../../../etc/passwd",
          "/../../etc/passwd", "/api/v1/recordings/" + name + "/..", "/api/v1/recordings/./" + name}) {
        const Answer a = Get(port_, path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body.find("tajne"), std::string::npos) << path;
    }
    EXPECT_EQ(Get(port_, "/api/v1/now", "-X POST").status, 405);
    EXPECT_EQ(Get(port_, "/api/v1/now", "-X DELETE").status, 405);

    // The same names as the textfile output, and promtool accepts them.
    const Answer metrics = Get(port_, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.headers.find("content-type: text/plain; version=0.0.4"), std::string::npos);
    for (const char* series : {"celsiva_temperature_celsius{device=\"celsiva\",sensor=\"t1\"} ",
                               "celsiva_readings_total{device=\"celsiva\"} ", "celsiva_link_up{device=\"celsiva\"} 1\n",
                               "celsiva_alarm_active{device=\"celsiva\",sensor=\"t1\",kind=\"high\"} 1\n"})
        EXPECT_NE(metrics.body.find(series), std::string::npos) << series << "\n" << metrics.body;
    const std::string file2 = scratch_.Path() + "/metrics.txt";
    WriteFileText(file2, metrics.body, 0600);
    EXPECT_EQ(Shell("promtool check metrics < '" + file2 + "' 2>&1; echo rc=$?"), "rc=0\n");

    // The pages, Polish, built in, uPlot with them.
    for (const char* page : {"/", "/historia", "/nagrania", "/alarmy"}) {
        const Answer a = Get(port_, page);
        EXPECT_EQ(a.status, 200) << page;
        EXPECT_NE(a.body.find("<html lang=\"pl\">"), std::string::npos) << page;
        EXPECT_NE(a.headers.find("content-type: text/html; charset=utf-8"), std::string::npos) << page;
    }
    EXPECT_NE(Get(port_, "/historia").body.find("/static/uPlot.iife.min.js"), std::string::npos);
    const Answer uplot = Get(port_, "/static/uPlot.iife.min.js");
    EXPECT_EQ(uplot.status, 200);
    EXPECT_NE(uplot.body.find("uPlot"), std::string::npos);
}

TEST_F(HttpLogger, EventStreamTellsReadingsAndAlarms) {
    Start();
    // The stream opens with the state as it is, then one event per reading.
    const std::string out = Shell("curl -s -N -m 3 http://127.0.0.1:" + std::to_string(port_) + "/api/v1/events");
    EXPECT_EQ(out.compare(0, 29, "retry: 2000\nevent: now\ndata: "), 0) << out.substr(0, 100);
    std::size_t readings = 0;
    for (std::size_t at = out.find("\nevent: reading\ndata: {"); at != std::string::npos;
         at = out.find("\nevent: reading\ndata: {", at + 1))
        ++readings;
    EXPECT_GE(readings, 3u) << out.substr(0, 300);
    const Answer alarms = Get(port_, "/api/v1/alarms");
    EXPECT_EQ(alarms.status, 200);
    EXPECT_TRUE(std::regex_search(alarms.body, std::regex(R"(^\{"active":\[\{"active":true,"kind":"high","sensor":"t1",.*\],"recent":\[\{"active":true,)")))
        << alarms.body;
}

// The pages and scripts go gzip-compressed (compressed when the program was
// built) to a browser that takes it, and so does a large answer of the API;
// uncompressed they are the same bytes. Vary tells caches that it depends.
TEST_F(HttpLogger, CompressedWhenTheBrowserTakesIt) {
    Start();
    const std::string history = "/api/v1/history?from=-1h&to=now&points=2000";
    // Enough readings in the store for a history worth compressing.
    ASSERT_TRUE(WaitUntil([&] { return Get(port_, history).body.size() > 4000; }, 30000)) << logger_->Log();
    for (const std::string& path : std::vector<std::string>{"/", "/historia", "/static/live.js", "/static/historia.js",
                                                            "/static/uPlot.iife.min.js", "/static/app.css", history}) {
        SCOPED_TRACE(path);
        const Answer plain = Get(port_, path);
        ASSERT_EQ(plain.status, 200);
        EXPECT_EQ(plain.headers.find("content-encoding:"), std::string::npos);
        EXPECT_NE(plain.headers.find("vary: accept-encoding"), std::string::npos) << plain.headers;
        struct Case {
            const char* accept;
            bool gzip;
        };
        for (const Case& c : std::vector<Case>{{"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true}, {"*", true},
                                               {"gzip;q=0", false}, {"gzip;q=0, *", false}, {"deflate, br", false},
                                               {"identity", false}}) {
            SCOPED_TRACE(c.accept);
            const Answer packed = Get(port_, path, std::string("-H 'Accept-Encoding: ") + c.accept + "'");
            EXPECT_EQ(packed.status, 200);
            EXPECT_EQ(packed.headers.find("content-encoding: gzip") != std::string::npos, c.gzip) << packed.headers;
            if (c.gzip) {
                EXPECT_LT(packed.body.size(), plain.body.size() * 3 / 5);
            } else if (path != history) {
                EXPECT_EQ(packed.body, plain.body);
            }
        }
        // curl --compressed asks for gzip and unpacks it.
        const Answer unpacked = Get(port_, path, "--compressed");
        EXPECT_NE(unpacked.headers.find("content-encoding: gzip"), std::string::npos);
        if (path != history) {
            EXPECT_EQ(unpacked.body, plain.body);
        } else {
            EXPECT_EQ(unpacked.body.compare(0, 15, "{\"thermometer\":"), 0) << unpacked.body.substr(0, 100);
        }
    }
    // A small answer is not worth it.
    EXPECT_EQ(Get(port_, "/api/v1/now", "--compressed").headers.find("content-encoding:"), std::string::npos);
}

// The reading numbers an event stream's text told, in order.
std::vector<long> StreamedNumbers(const std::string& text) {
    std::vector<long> out;
    static const std::string kHead = "event: reading\ndata: {\"thermometer\":";
    for (std::size_t at = text.find(kHead); at != std::string::npos; at = text.find(kHead, at + 1)) {
        static const std::string kNumber = "\"reading\":{\"number\":";
        const std::size_t n = text.find(kNumber, at);
        const std::size_t end = text.find("\n\n", at);
        if (n == std::string::npos || end == std::string::npos || n > end) break;  // the last one not all there yet
        out.push_back(std::atol(text.c_str() + n + kNumber.size()));
    }
    return out;
}

// At the line rate the streams are resumed once a tick, with the readings
// that came meanwhile together: every page still gets every reading, once,
// in order (the device's numbers follow on, wrapping after 65 535).
TEST_F(HttpLogger, EveryPageGetsEveryReadingInOrder) {
    simExtra_ = {"--line-rate"};
    Start("", {"--interval", "0"});
    std::vector<int> pages;
    const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 10; ++i) {
        pages.push_back(Connect(port_));
        ASSERT_GE(pages.back(), 0);
        ASSERT_EQ(write(pages.back(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
    }
    std::vector<std::string> texts(pages.size());
    constexpr std::size_t kWanted = 60;  // three seconds of the line
    const bool all = WaitUntil(
        [&] {
            std::vector<pollfd> p;
            for (int fd : pages) p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 100) > 0)
                for (std::size_t i = 0; i < p.size(); ++i) {
                    if ((p[i].revents & POLLIN) == 0) continue;
                    char buf[65536];
                    const ssize_t n = read(p[i].fd, buf, sizeof buf);
                    if (n > 0) texts[i].append(buf, static_cast<std::size_t>(n));
                }
            return std::all_of(texts.begin(), texts.end(),
                               [&](const std::string& t) { return StreamedNumbers(t).size() >= kWanted; });
        },
        60000);
    for (int fd : pages) close(fd);
    ASSERT_TRUE(all) << logger_->Log();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::vector<long> numbers = StreamedNumbers(texts[i]);
        for (std::size_t k = 1; k < numbers.size(); ++k)
            ASSERT_EQ(numbers[k], (numbers[k - 1] + 1) % 65536) << "page " << i << ", event " << k;
    }
}

// Reads fd until its text holds needle (true) or timeoutMs passes; text gets what came.
bool ReadUntil(int fd, const std::string& needle, int timeoutMs, std::string* text) {
    return WaitUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[65536];
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) text->append(buf, static_cast<std::size_t>(n));
            }
            return text->find(needle) != std::string::npos;
        },
        timeoutMs);
}

// A thermometer that stops answering (the simulator stopped, the pty kept)
// makes the link silent: an event on the open stream, "silent" in
// /api/v1/now, link_up 0 and no temperatures in /metrics (as in the textfile);
// its next reading makes it up again.
TEST_F(HttpLogger, ASilentThermometerIsShownAsSilent) {
    Start("", {}, "silent_after = 2\n");
    ASSERT_TRUE(WaitMoreReadings(2)) << logger_->Log();
    const int stream = Connect(port_);
    ASSERT_GE(stream, 0);
    const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(stream, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string seen;
    ASSERT_TRUE(ReadUntil(stream, "event: reading\n", 10000, &seen)) << seen;

    kill(sim_->Pid(), SIGSTOP);
    EXPECT_TRUE(ReadUntil(stream, "event: link\ndata: {\"thermometer\":\"default\",\"device\":\"celsiva\",\"link\":{\"state\":\"silent\"",
                          20000, &seen))
        << seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0) << logger_->Log();
    EXPECT_TRUE(logger_->WaitLog("<4>łącze milczy: termometr nie przysłał odczytu od 2 s", 5000)) << logger_->Log();
    EXPECT_NE(Get(port_, "/api/v1/now").body.find("\"link\":{\"state\":\"silent\",\"since\":{\"ms\":"), std::string::npos);
    const Answer silent = Get(port_, "/metrics");
    EXPECT_NE(silent.body.find("celsiva_link_up{device=\"celsiva\"} 0\n"), std::string::npos) << silent.body;
    EXPECT_EQ(silent.body.find("celsiva_temperature_celsius{"), std::string::npos) << silent.body;
    EXPECT_NE(silent.body.find("celsiva_last_reading_timestamp_seconds{device=\"celsiva\"} "), std::string::npos);

    seen.clear();
    kill(sim_->Pid(), SIGCONT);
    EXPECT_TRUE(ReadUntil(stream, "\"link\":{\"state\":\"up\"", 20000, &seen)) << seen << logger_->Log();
    close(stream);
    EXPECT_TRUE(logger_->WaitLog("<5>łącze znów odpowiada: termometr przysłał odczyt\n", 5000)) << logger_->Log();
    EXPECT_NE(Get(port_, "/api/v1/now").body.find("\"link\":{\"state\":\"up\""), std::string::npos);
    const Answer up = Get(port_, "/metrics");
    EXPECT_NE(up.body.find("celsiva_link_up{device=\"celsiva\"} 1\n"), std::string::npos) << up.body;
    EXPECT_NE(up.body.find("celsiva_temperature_celsius{device=\"celsiva\",sensor=\"t1\"} "), std::string::npos) << up.body;
}

// Loopback needs nothing; another address needs the token (or anonymous on purpose).
TEST(HttpConfig, AddressesOutsideLoopbackNeedATokenOrConsent) {
    ScratchDir scratch;
    const std::string token = scratch.Path() + "/token";
    WriteFileText(token, "0123456789abcdef0123\n", 0600);
    WriteFileText(scratch.Path() + "/short", "abc\n", 0600);
    struct Case {
        std::string http;
        int exit;  // 0: starts
        const char* error;
    };
    int n = 0;
    for (const Case& c : std::vector<Case>{
             {"listen = 0.0.0.0:" + std::to_string(FreePort()), 2,
              ": adres spoza pętli zwrotnej wymaga token_file albo allow_anonymous = yes"},
             {"listen = nazwa.lan:8080", 2, "[http] listen: 'nazwa.lan' nie jest adresem IP (podaj adres, np. 127.0.0.1 albo 0.0.0.0)"},
             {"listen = 0.0.0.0:" + std::to_string(FreePort()) + "\ntoken_file = " + scratch.Path() + "/short", 2,
              "token musi mieć co najmniej 16 znaków"},
             {"listen = 0.0.0.0:" + std::to_string(FreePort()) + "\ntoken_file = " + scratch.Path() + "/brak", 2,
              "[http] token_file: "},
             {"listen = 127.0.0.1:" + std::to_string(FreePort()) + "\ntls_cert = /etc/x.crt", 2,
              "[http]: tls_cert i tls_key podaje się razem"},
             {"listen = 127.0.0.1:80808", 2, "listen: '80808' nie jest numerem portu (od 1 do 65535)"},
             {"listen = 0.0.0.0:" + std::to_string(FreePort()) + "\nallow_anonymous = yes", 0, ""},
             {"listen = 0.0.0.0:" + std::to_string(FreePort()) + "\ntoken_file = " + token, 0, ""},
             {"listen = [::1]:" + std::to_string(FreePort()), 0, ""},
         }) {
        // A directory of its own: a log of the case before is never read as this one's.
        const std::string dir = scratch.Path() + "/" + std::to_string(++n);
        std::filesystem::create_directory(dir);
        const std::string config = dir + "/celsiva.conf";
        WriteFileText(config, "[link]\nport = /dev/null-none\n[http]\n" + c.http + "\n", 0600);
        LoggerProcess logger(dir, {"--config", config, "--recordings", dir + "/rec"});
        if (c.exit != 0) {
            EXPECT_EQ(logger.Wait(10000), c.exit) << c.http << "\n" << logger.Log();
            EXPECT_NE(logger.Log().find(c.error), std::string::npos) << c.http << "\n" << logger.Log();
        } else {
            EXPECT_TRUE(logger.WaitLog("<6>http: podgląd pod http://", 10000)) << c.http << "\n" << logger.Log();
            EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();
        }
    }
}

TEST_F(HttpLogger, TokenThenCookie) {
    const std::string token = "0123456789abcdef0123";
    WriteFileText(scratch_.Path() + "/token", token + "\n", 0600);
    // Served on every address, asked on loopback only.
    const int port = FreePort();
    Start("[http]\nlisten = 0.0.0.0:" + std::to_string(port) + "\ntoken_file = " + scratch_.Path() + "/token\n");
    port_ = port;
    const Answer refused = Get(port_, "/api/v1/now");
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.headers.find("www-authenticate: bearer"), std::string::npos);
    EXPECT_EQ(refused.body, "Brak dostępu: podaj token (nagłówek Authorization: Bearer albo raz ?token=...).\n");
    for (const char* path : {"/", "/metrics", "/api/v1/events", "/static/uPlot.iife.min.js", "/api/v1/recordings"})
        EXPECT_EQ(Get(port_, path).status, 401) << path;
    EXPECT_EQ(Get(port_, "/api/v1/now", "-H 'Authorization: Bearer wrong-token-wrong-token'").status, 401);
    EXPECT_EQ(Get(port_, "/api/v1/now?token=0123456789abcdef012").status, 401);
    EXPECT_EQ(Get(port_, "/api/v1/now", "-H 'Cookie: celsiva_token=0123456789abcdef0124'").status, 401);
    EXPECT_EQ(Get(port_, "/api/v1/now", "-H 'Authorization: Bearer " + token + "'").status, 200);
    // A page with ?token= once: the cookie, and the address without the token.
    const Answer once = Get(port_, "/historia?token=" + token);
    EXPECT_EQ(once.status, 303);
    EXPECT_NE(once.headers.find("set-cookie: celsiva_token=" + token + "; path=/; httponly; samesite=strict"),
              std::string::npos)
        << once.headers;
    EXPECT_NE(once.headers.find("location: /historia\r"), std::string::npos) << once.headers;
    const std::string jar = scratch_.Path() + "/jar";
    Shell("curl -s -o /dev/null -c '" + jar + "' 'http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token + "'");
    EXPECT_EQ(Get(port_, "/api/v1/now", "-b '" + jar + "'").status, 200);
    EXPECT_EQ(Get(port_, "/metrics", "-b '" + jar + "'").status, 200);
}

// SIGHUP keeps the server as it started, and says so when [http] changed.
TEST_F(HttpLogger, ReloadKeepsTheServer) {
    const int port = FreePort();
    Start("[http]\nlisten = 127.0.0.1:" + std::to_string(port) + "\n");
    port_ = port;
    WriteFileText(scratch_.Path() + "/celsiva.conf", "[link]\nname = celsiva\n[alarm.t1]\nhigh = -50\n[http]\nlisten = 127.0.0.1:" +
                                                     std::to_string(FreePort()) + "\n", 0600);
    kill(logger_->Pid(), SIGHUP);
    ASSERT_TRUE(logger_->WaitLog("<5>konfiguracja wczytana ponownie", 10000)) << logger_->Log();
    EXPECT_NE(logger_->Log().find("<4>[http]: zmiany zaczną działać po ponownym uruchomieniu rejestratora\n"),
              std::string::npos)
        << logger_->Log();
    EXPECT_TRUE(WaitMoreReadings(2));
}

// HTTPS with the configured pair; the cookie is then Secure.
TEST_F(HttpLogger, TlsWithTheConfiguredPair) {
    const std::string d = scratch_.Path();
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + d + "/k.pem' -out '" + d +
                    "/c.pem' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1; echo $?"),
              "0\n");
    const std::string token = "0123456789abcdef0123";
    WriteFileText(d + "/token", token + "\n", 0600);
    const int port = FreePort();
    Start("[http]\nlisten = 0.0.0.0:" + std::to_string(port) + "\ntoken_file = " + d + "/token\ntls_cert = " + d +
          "/c.pem\ntls_key = " + d + "/k.pem\n");
    port_ = port;
    ASSERT_TRUE(logger_->WaitLog("<6>http: podgląd pod https://0.0.0.0:" + std::to_string(port) + "/\n", 5000)) << logger_->Log();
    const std::string url = "'https://127.0.0.1:" + std::to_string(port_);
    const std::string ca = " --cacert '" + d + "/c.pem' ";
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}'" + ca + url + "/api/v1/now'"), "401");
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}'" + ca + "-H 'Authorization: Bearer " + token + "' " + url +
                    "/api/v1/now'"),
              "200");
    const std::string once = Shell("curl -s -D - -o /dev/null" + ca + url + "/?token=" + token + "'");
    EXPECT_NE(once.find("Set-Cookie: celsiva_token=" + token + "; Path=/; HttpOnly; SameSite=Strict; Secure\r\n"),
              std::string::npos)
        << once;
    // Plain HTTP on the same port gets nothing.
    EXPECT_EQ(Shell("curl -s -m 5 -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(port_) + "/api/v1/now'"),
              "000");
}

// Clients that would hold the readings up: each is bounded and the recording goes on.
TEST_F(HttpLogger, StalledAndManyClientsDoNotHoldUpTheRecording) {
    Start();
    ASSERT_TRUE(WaitMoreReadings(2));
    // An event stream whose reader stops reading at once.
    const int stalled = Connect(port_);
    ASSERT_GE(stalled, 0);
    const int small = 2048;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(stalled, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Meanwhile readings are served and recorded, until the stream is more
    // events behind than the server keeps (256) and its buffers can hold.
    const std::size_t before = RecordedReadings(rec_);
    ASSERT_TRUE(WaitMoreReadings(400)) << logger_->Log();
    EXPECT_GE(RecordedReadings(rec_), before + 390);
    // The server has given it up (behind the ring, or idle): reading it now
    // gets what the buffers held, then the end.
    std::size_t got = 0;
    bool ended = WaitUntil(
        [&] {
            char buf[65536];
            pollfd p{stalled, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) return false;
            const ssize_t n = read(stalled, buf, sizeof buf);
            if (n > 0) got += static_cast<std::size_t>(n);
            return n <= 0;
        },
        120000);
    EXPECT_TRUE(ended) << got << " bytes read";
    close(stalled);

    // A request whose head does not fit the connection's memory is refused.
    const Answer huge = Get(port_, "/api/v1/now", "-H 'X-Big: " + std::string(100000, 'a') + "'");
    EXPECT_EQ(huge.status, 431) << huge.headers;

    // A thousand connections at once, none of them sending a thing.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &rl);
    std::vector<int> many;
    for (int i = 0; i < 1000; ++i) {
        const int fd = Connect(port_, false);
        if (fd >= 0) many.push_back(fd);
    }
    EXPECT_EQ(many.size(), 1000u);
    const std::size_t during = RecordedReadings(rec_);
    EXPECT_TRUE(WaitUntil([&] { return RecordedReadings(rec_) >= during + 30; }, 30000)) << logger_->Log();
    for (int fd : many) close(fd);
    // And the server answers again once they are gone.
    EXPECT_TRUE(WaitUntil([&] { return ServedReadings(port_) > 0; }, 30000));
    EXPECT_TRUE(WaitMoreReadings(3));
}

// What /api/v1/now tells of one thermometer among several.
struct ThermometerSeen {
    std::string state;
    long long readings = -1;
    long long number = -1;
};
ThermometerSeen SeenIn(const std::string& body, const std::string& name) {
    ThermometerSeen t;
    std::smatch m;
    const std::regex one("\\{\"thermometer\":\"" + name +
                         "\",\"device\":\"[^\"]*\",\"link\":\\{\"state\":\"([a-z]+)\".*?\"readings\":([0-9]+),"
                         "\"reading\":(null|\\{\"number\":([0-9]+))");
    if (!std::regex_search(body, m, one)) return t;
    t.state = m[1];
    t.readings = std::stoll(m[2]);
    if (m[4].matched) t.number = std::stoll(m[4]);
    return t;
}

long long HistoryReadings(int port, const std::string& name) {
    const Answer a = Get(port, "/api/v1/history?from=all&thermometer=" + name);
    std::smatch m;
    if (a.status != 200 || !std::regex_search(a.body, m, std::regex("^\\{\"thermometer\":\"" + name +
                                                                    "\",.*?\"readings\":([0-9]+),")))
        return -1;
    return std::stoll(m[1]);
}

// The reading numbers celsiva-logger history prints for a thermometer.
std::vector<long long> HistoryNumbers(const std::string& args) {
    const std::string out = Shell(std::string(CELSIVA_LOGGER_PATH) + " history --format json --from -1h --to now " +
                                  args + " 2>&1");
    std::vector<long long> numbers;
    const std::regex number("\"number\": ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), number); it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoll((*it)[1]));
    return numbers;
}

// Two thermometers in one logger, one server for both: /api/v1/now, the
// event stream, the alarms, /metrics, the recordings and the history each
// carry both, each with its own readings (the second counts from 5000) and
// its own link; one unplugged changes only its own state, and the other's
// readings go on.
TEST(HttpTwoThermometers, EachWithItsOwnReadingsLinkAndHistory) {
    ScratchDir scratch;
    const std::string comDir = scratch.Path() + "/com";
    std::filesystem::create_directories(comDir);
    SimProcess simA({"--com", "21"});
    SimProcess simB({"--com", "22", "--start-counter", "5000"});
    ASSERT_TRUE(simA.Ok()) << simA.Error();
    ASSERT_TRUE(simB.Ok()) << simB.Error();
    std::filesystem::create_symlink(simA.LinkPath(), comDir + "/COM21");
    std::filesystem::create_symlink(simB.LinkPath(), comDir + "/COM22");
    const int port = FreePort();
    const std::string config = scratch.Path() + "/celsiva.conf";
    WriteFileText(config, "[alarm.t1]\nhigh = -50\n", 0600);
    const std::string rec = scratch.Path() + "/rec";
    LoggerProcess logger(scratch.Path(),
                         {"--config", config, "--recordings", rec, "--port", "a=COM21", "--port", "b=COM22",
                          "--interval", "0.1", "--http=127.0.0.1:" + std::to_string(port)},
                         {"CELSIVA_COM_DIR=" + comDir});
    const auto now = [&] { return Get(port, "/api/v1/now").body; };
    ASSERT_TRUE(WaitUntil([&] { return SeenIn(now(), "a").readings >= 3 && SeenIn(now(), "b").readings >= 3; }, 30000))
        << now() << logger.Log();

    // The first thermometer's object as with one, and every one's beside it.
    const std::string both = now();
    EXPECT_EQ(both.compare(0, 20, "{\"thermometer\":\"a\",\""), 0) << both.substr(0, 100);
    EXPECT_NE(both.find(",\"thermometers\":[{\"thermometer\":\"a\",\"device\":\"a\",\"link\":{\"state\":\"up\""),
              std::string::npos) << both;
    EXPECT_NE(both.find("]},{\"thermometer\":\"b\",\"device\":\"b\",\"link\":{\"state\":\"up\""), std::string::npos)
        << both;
    EXPECT_GE(SeenIn(both, "a").number, 1);
    EXPECT_LT(SeenIn(both, "a").number, 5000);
    EXPECT_GE(SeenIn(both, "b").number, 5000);
    const std::string onlyB = Get(port, "/api/v1/now?thermometer=b").body;
    EXPECT_EQ(onlyB.compare(0, 20, "{\"thermometer\":\"b\",\""), 0) << onlyB.substr(0, 100);
    EXPECT_EQ(onlyB.find("\"thermometers\""), std::string::npos);
    for (const char* path : {"/api/v1/now?thermometer=c", "/api/v1/history?thermometer=c",
                             "/api/v1/recordings?thermometer=..", "/api/v1/history?thermometer=../a"})
        EXPECT_EQ(Get(port, path).status, 404) << path;

    // The event stream: both thermometers' readings, each naming its own.
    const int stream = Connect(port);
    ASSERT_GE(stream, 0);
    const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(stream, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string seen;
    EXPECT_TRUE(ReadUntil(stream, "event: reading\ndata: {\"thermometer\":\"a\"", 10000, &seen)) << seen;
    EXPECT_TRUE(ReadUntil(stream, "event: reading\ndata: {\"thermometer\":\"b\"", 10000, &seen)) << seen;
    EXPECT_NE(seen.find("event: now\ndata: {\"thermometer\":\"a\""), std::string::npos) << seen.substr(0, 300);

    // Each one's alarm names it.
    const std::string alarms = Get(port, "/api/v1/alarms").body;
    for (const char* name : {"a", "b"})
        EXPECT_NE(alarms.find(std::string("{\"thermometer\":\"") + name + "\",\"active\":true,\"kind\":\"high\",\"sensor\":\"t1\""),
                  std::string::npos) << alarms;

    // One unplugged: its state alone changes, the other's readings go on.
    kill(simA.Pid(), SIGUSR1);
    seen.clear();
    EXPECT_TRUE(ReadUntil(stream, "event: link\ndata: {\"thermometer\":\"a\",\"device\":\"a\",\"link\":{\"state\":\"unplugged\"",
                          20000, &seen)) << seen << logger.Log();
    const long long aStopped = SeenIn(now(), "a").readings;
    const long long bThen = SeenIn(now(), "b").readings;
    ASSERT_TRUE(WaitUntil([&] { return SeenIn(now(), "b").readings >= bThen + 5; }, 30000)) << now();
    seen.clear();
    ReadUntil(stream, "event: reading\ndata: {\"thermometer\":\"b\"", 10000, &seen);
    close(stream);
    EXPECT_EQ(seen.find("event: link"), std::string::npos) << seen;
    const std::string after = now();
    EXPECT_EQ(SeenIn(after, "a").state, "unplugged") << after;
    EXPECT_EQ(SeenIn(after, "a").readings, aStopped) << after;
    EXPECT_EQ(SeenIn(after, "b").state, "up") << after;

    // /metrics: every family once, each device's series under it.
    const Answer metrics = Get(port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    for (const char* series : {"celsiva_link_up{device=\"a\"} 0\n", "celsiva_link_up{device=\"b\"} 1\n",
                               "celsiva_temperature_celsius{device=\"b\",sensor=\"t1\"} ",
                               "celsiva_readings_total{device=\"a\"} ", "celsiva_readings_total{device=\"b\"} ",
                               "celsiva_alarm_active{device=\"a\",sensor=\"t1\",kind=\"high\"} ",
                               "celsiva_alarm_active{device=\"b\",sensor=\"t1\",kind=\"high\"} 1\n"})
        EXPECT_NE(metrics.body.find(series), std::string::npos) << series << "\n" << metrics.body;
    EXPECT_EQ(metrics.body.find("celsiva_temperature_celsius{device=\"a\""), std::string::npos) << metrics.body;
    const std::string file = scratch.Path() + "/metrics.txt";
    WriteFileText(file, metrics.body, 0600);
    EXPECT_EQ(Shell("promtool check metrics < '" + file + "' 2>&1; echo rc=$?"), "rc=0\n");

    // The history of each is its own, beside its recordings.
    EXPECT_TRUE(std::filesystem::exists(rec + "/a/history.sqlite"));
    EXPECT_TRUE(std::filesystem::exists(rec + "/b/history.sqlite"));
    EXPECT_TRUE(WaitUntil([&] { return HistoryReadings(port, "a") == aStopped; }, 20000))
        << Get(port, "/api/v1/history?from=all&thermometer=a").body.substr(0, 300) << "\n" << aStopped;
    EXPECT_TRUE(WaitUntil([&] { return HistoryReadings(port, "b") >= bThen + 5; }, 20000));

    // Each one's recordings, downloadable as they are.
    const std::string listed = Get(port, "/api/v1/recordings").body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed, m, std::regex("\\{\"thermometer\":\"a\",\"name\":\"(celsiva-[^\"]+)\"")))
        << listed;
    const std::string nameA = m[1];
    EXPECT_NE(listed.find("\"file\":\"/api/v1/recordings/" + nameA + "?thermometer=a\",\"csv\":\"/api/v1/recordings/" +
                          nameA + "?thermometer=a&format=csv\""),
              std::string::npos) << listed;
    EXPECT_NE(listed.find("{\"thermometer\":\"b\",\"name\":\"celsiva-"), std::string::npos) << listed;
    const Answer fileA = Get(port, "/api/v1/recordings/" + nameA + "?thermometer=a");
    EXPECT_EQ(fileA.status, 200);
    EXPECT_EQ(fileA.body, ReadFileText(rec + "/a/" + nameA));
    EXPECT_NE(Get(port, "/api/v1/recordings?thermometer=b").body.find("{\"thermometer\":\"b\""), std::string::npos);
    EXPECT_EQ(Get(port, "/api/v1/recordings?thermometer=b").body.find("{\"thermometer\":\"a\""), std::string::npos);

    EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();
    // celsiva-logger history --thermometer reads that thermometer's store.
    const std::string where = "--config '" + config + "' --recordings '" + rec + "'";
    const std::vector<long long> a = HistoryNumbers(where + " --thermometer a");
    const std::vector<long long> b = HistoryNumbers(where + " --thermometer b");
    EXPECT_EQ(static_cast<long long>(a.size()), aStopped);
    EXPECT_GE(static_cast<long long>(b.size()), bThen + 5);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](long long n) { return n < 5000; }));
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](long long n) { return n >= 5000; }));
}


// The web server's and the MQTT client's libraries (each with its TLS stack)
// are loaded only when the configuration uses them.
bool Maps(pid_t pid, const std::string& library) {
    return ReadFileText("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
}

TEST(LoggerLibraries, LoadedOnlyWhenConfigured) {
    struct Case {
        const char* name;
        bool http;
        bool mqtt;
    };
    const Case cases[] = {{"neither", false, false}, {"web view", true, false}, {"MQTT", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        SimProcess sim({"--com", "2"});
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        const std::string config = scratch.Path() + "/celsiva.conf";
        // No broker listens on the port: the client is made and keeps trying.
        WriteFileText(config, c.mqtt ? "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(FreePort()) + "\n" : "",
                      0600);
        std::vector<std::string> args = {"--config", config, "--recordings", scratch.Path() + "/rec", "--port", "COM2",
                                         "--interval", "0.1"};
        const int port = FreePort();
        if (c.http) args.push_back("--http=127.0.0.1:" + std::to_string(port));
        LoggerProcess logger(scratch.Path(), args, {"CELSIVA_COM_DIR=" + sim.Dir()});
        ASSERT_TRUE(logger.WaitLog("<5>nagrywanie do pliku ", 15000)) << logger.Log();
        if (c.http) {
            EXPECT_EQ(Get(port, "/api/v1/now").status, 200);
        }
        if (c.mqtt) {
            EXPECT_TRUE(WaitUntil([&] { return Maps(logger.Pid(), "libmosquitto"); }, 15000)) << logger.Log();
        } else {
            EXPECT_FALSE(Maps(logger.Pid(), "libmosquitto"));
        }
        EXPECT_EQ(Maps(logger.Pid(), "libmicrohttpd"), c.http);
        EXPECT_EQ(Maps(logger.Pid(), "libgnutls"), c.http);
        EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();
    }
}

}  // namespace
