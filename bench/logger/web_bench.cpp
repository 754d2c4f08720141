// What the logger's web view costs and how fast it answers, side by side in
// one run: celsiva-logger as a child process on the simulator's
// pseudo-terminal at the line rate (replies back to back at 19200 baud),
// recording on, everything on 127.0.0.1.
//
//   BM_WebLoggerCpu/mode:0  the server off: the baseline
//                 mode:1  --http on, no client
//                 mode:2  --http on, 10 live pages: real clients of
//                         /api/v1/events reading every event as it comes
//     cpu_pct (process CPU, all its threads, of one core, from their
//     schedstat; cpu_ticks_pct the same from /proc/PID/stat's clock ticks, the
//     ended threads included), rss_mb and hwm_mb at the end; cpu_over_off_pct and
//     rss_over_off_mb against mode:0 of the same run; readings_per_s (replies
//     the simulator sent); events_per_page_s (readings each page was told).
//   BM_WebHistoryMonth/points:N/gzip:G  /api/v1/history for the 30 days of
//     November of the synthetic year (2.6 million readings in the store), N
//     points as the page asks at desktop (1250) or phone width (370), with
//     Accept-Encoding gzip or without, while the logger records at the line
//     rate: server_ms (request sent to its first byte back, curl's
//     starttransfer - pretransfer: the query, the JSON and the compression),
//     total_ms (to the last byte), median and worst of 20; bytes.
//   BM_WebBrowser  the same logger in Debian's chromium (web_page_bench.js):
//     live_delay_median_ms / live_delay_worst_ms, a reply on the line to the
//     frame that shows it on "/", over live_readings readings; month_drawn_*:
//     "/historia" for the month, navigation to the drawn chart, cold, of 5;
//     phone_live_bytes and phone_history_month_bytes, what a phone downloads.
//
// CELSIVA_BENCH_SECONDS shortens the CPU runs (60 s each by default).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/loopback.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/logger_process.h"
#include "support/scratch_dir.h"
#include "support/sim_process.h"

namespace {

int Seconds(int normal) {
    const char* s = std::getenv("CELSIVA_BENCH_SECONDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : normal;
}

double WallMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}


// The time on a CPU of every thread the process has now, in seconds, to the
// nanosecond (/proc/PID/task/TID/schedstat): at these loads a run of /proc's
// clock ticks (10 ms each) is too coarse. Threads that ended are not in it:
// ProcessCpuSeconds, which has them, is reported beside it.
double ThreadsCpuSeconds(pid_t pid) {
    double sum = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) sum += static_cast<double>(ns) / 1e9;
    }
    return sum;
}

// A "VmRSS:" style line of /proc/PID/status, in MiB.
double StatusMb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
    return -1;
}


std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}

// Pages that keep /api/v1/events open and read every event as it comes, as
// a browser's EventSource does; one thread polls them all.
class EventPages {
public:
    EventPages(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                continue;
            }
            const std::string req =
                "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
            if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
                close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
        tails_.resize(fds_.size());
        thread_ = std::thread([this] { Run(); });
    }
    ~EventPages() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    std::size_t Open() const { return fds_.size(); }
    long long Readings() const { return readings_; }

private:
    void Run() {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        char buf[65536];
        static const std::string kEvent = "\nevent: reading\n";
        while (!stop_) {
            if (poll(p.data(), p.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if ((p[i].revents & POLLIN) == 0) continue;
                const ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    p[i].fd = -1;  // ended: counted no further
                    continue;
                }
                std::string text = tails_[i] + std::string(buf, static_cast<std::size_t>(n));
                for (std::size_t at = text.find(kEvent); at != std::string::npos; at = text.find(kEvent, at + 1))
                    ++readings_;
                tails_[i] = text.substr(text.size() > kEvent.size() ? text.size() - kEvent.size() + 1 : 0);
            }
        }
    }

    std::vector<int> fds_;
    std::vector<std::string> tails_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> readings_{0};
};

enum Mode { kOff, kIdle, kPages };
double offCpuPct = -1, offRssMb = -1;

void BM_WebLoggerCpu(benchmark::State& state) {
    const Mode mode = static_cast<Mode>(state.range(0));
    const int seconds = Seconds(60);
    for (auto _ : state) {
        const ScratchDir scratch;
        const std::string dir = scratch.Path();
        WriteFileText(dir + "/celsiva.conf", "", 0600);
        SimProcess sim({"--com", "3", "--line-rate"});
        if (!sim.Ok()) {
            state.SkipWithError(sim.Error().c_str());
            return;
        }
        const int port = FreePort();
        std::vector<std::string> args = {"--port", "COM3", "--interval", "0", "--config", dir + "/celsiva.conf",
                                         "--recordings", dir + "/recordings"};
        if (mode != kOff) args.push_back("--http=127.0.0.1:" + std::to_string(port));
        LoggerProcess logger(dir, args, {"CELSIVA_COM_DIR=" + sim.Dir()}, "/dev/null");
        if (!logger.WaitLog("<5>łącze nawiązane: ", 5000)) {
            state.SkipWithError(("no link: " + logger.Log()).c_str());
            return;
        }
        std::unique_ptr<EventPages> pages;
        if (mode == kPages) {
            pages = std::make_unique<EventPages>(port, 10);
            if (pages->Open() != 10) {
                state.SkipWithError("the pages could not connect");
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the link, the store and the pages settle

        const std::size_t sent0 = sim.SentReplies().size();
        const long long told0 = pages ? pages->Readings() : 0;
        const double ticks0 = ProcessCpuSeconds(logger.Pid());
        const double cpu0 = ThreadsCpuSeconds(logger.Pid());
        const double wall0 = WallMs();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = ThreadsCpuSeconds(logger.Pid()) - cpu0;
        const double ticks = ProcessCpuSeconds(logger.Pid()) - ticks0;
        const double wall = WallMs() - wall0;
        const std::size_t sent = sim.SentReplies().size() - sent0;
        const long long told = pages ? pages->Readings() - told0 : 0;
        const double rss = StatusMb(logger.Pid(), "VmRSS:");
        const double hwm = StatusMb(logger.Pid(), "VmHWM:");
        pages.reset();
        if (logger.Terminate(5000) != 0) state.SkipWithError(("the logger did not stop cleanly: " + logger.Log()).c_str());

        const double cpuPct = 100.0 * cpu / (wall / 1e3);
        state.SetIterationTime(wall / 1e3);
        state.counters["cpu_pct"] = cpuPct;
        state.counters["cpu_ticks_pct"] = 100.0 * ticks / (wall / 1e3);
        state.counters["rss_mb"] = rss;
        state.counters["hwm_mb"] = hwm;
        state.counters["readings_per_s"] = static_cast<double>(sent) / (wall / 1e3);
        if (mode == kOff) {
            offCpuPct = cpuPct;
            offRssMb = rss;
        } else if (offCpuPct >= 0) {
            state.counters["cpu_over_off_pct"] = cpuPct - offCpuPct;
            state.counters["rss_over_off_mb"] = rss - offRssMb;
        }
        if (mode == kPages) state.counters["events_per_page_s"] = static_cast<double>(told) / 10.0 / (wall / 1e3);
    }
}

BENCHMARK(BM_WebLoggerCpu)
    ->ArgName("mode")
    ->Arg(kOff)
    ->Arg(kIdle)
    ->Arg(kPages)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

std::int64_t LocalMidnightMs(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

// November 2026 of the synthetic year in the recordings and the history
// store, and the logger serving it while it records the simulator at the
// line rate: made once, for the history and the browser figures.
struct MonthRun {
    MonthRun() : sim({"--com", "3", "--line-rate", "--times"}) {
        const std::string dir = scratch.Path();
        rec = dir + "/recordings";
        if (!sim.Ok()) {
            error = sim.Error();
            return;
        }
        if (std::system(("'" CELSIVA_SYNTH_YEAR_PATH "' --dir '" + rec + "' --days 31 --start 2026-11-01 >/dev/null").c_str()) != 0 ||
            std::system(("'" CELSIVA_LOGGER_PATH "' history --rebuild --recordings '" + rec + "' >/dev/null 2>&1").c_str()) != 0) {
            error = "the synthetic month could not be made";
            return;
        }
        WriteFileText(dir + "/celsiva.conf", "", 0600);
        port = FreePort();
        logger = std::make_unique<LoggerProcess>(
            dir,
            std::vector<std::string>{"--port", "COM3", "--interval", "0", "--config", dir + "/celsiva.conf",
                                     "--recordings", rec, "--http=127.0.0.1:" + std::to_string(port)},
            std::vector<std::string>{"CELSIVA_COM_DIR=" + sim.Dir()}, "/dev/null");
        if (!logger->WaitLog("<5>łącze nawiązane: ", 10000)) error = "no link: " + logger->Log();
        from = LocalMidnightMs(2026, 11, 1);
        to = LocalMidnightMs(2026, 12, 1);
    }
    ~MonthRun() {
        if (logger) logger->Terminate(5000);
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }

    const ScratchDir scratch;
    SimProcess sim;
    std::unique_ptr<LoggerProcess> logger;
    std::string rec, error;
    int port = 0;
    std::int64_t from = 0, to = 0;
};

MonthRun& Month() {
    static MonthRun run;
    return run;
}

void BM_WebHistoryMonth(benchmark::State& state) {
    const int points = static_cast<int>(state.range(0));
    const bool gzip = state.range(1) != 0;
    MonthRun& run = Month();
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    const std::string url = run.Base() + "/api/v1/history?from=" + std::to_string(run.from) +
                            "&to=" + std::to_string(run.to) + "&points=" + std::to_string(points);
    for (auto _ : state) {
        std::vector<double> server, total;
        double bytes = 0, readings = 0;
        for (int i = 0; i < 20; ++i) {
            const std::string out = Shell(std::string("curl -s -o '") + run.scratch.Path() + "/history.json' " +
                                          (gzip ? "-H 'Accept-Encoding: gzip' " : "") +
                                          "-w '%{http_code} %{time_pretransfer} %{time_starttransfer} %{time_total} "
                                          "%{size_download}' '" + url + "'");
            int code = 0;
            double pre = 0, start = 0, end = 0;
            if (std::sscanf(out.c_str(), "%d %lf %lf %lf %lf", &code, &pre, &start, &end, &bytes) != 5 || code != 200) {
                state.SkipWithError(("history: " + out).c_str());
                return;
            }
            server.push_back((start - pre) * 1e3);
            total.push_back(end * 1e3);
        }
        if (!gzip) {
            const std::string body = ReadFileText(run.scratch.Path() + "/history.json");
            const std::size_t at = body.find("\"readings\":");
            readings = at == std::string::npos ? -1 : std::atof(body.c_str() + at + 11);
            state.counters["readings"] = readings;
        }
        state.SetIterationTime(Median(total) / 1e3);
        state.counters["server_ms"] = Median(server);
        state.counters["server_worst_ms"] = *std::max_element(server.begin(), server.end());
        state.counters["total_ms"] = Median(total);
        state.counters["total_worst_ms"] = *std::max_element(total.begin(), total.end());
        state.counters["bytes"] = bytes;
    }
}

BENCHMARK(BM_WebHistoryMonth)
    ->ArgNames({"points", "gzip"})
    ->Args({1250, 0})
    ->Args({1250, 1})
    ->Args({370, 0})
    ->Args({370, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WebBrowser(benchmark::State& state) {
    MonthRun& run = Month();
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    if (access("/usr/bin/chromium", X_OK) != 0) {
        state.SkipWithError("no /usr/bin/chromium");
        return;
    }
    for (auto _ : state) {
        const double t0 = WallMs();
        const std::string out =
            Shell("NODE_PATH='" CELSIVA_NODE_MODULES "' node '" CELSIVA_WEB_PAGE_BENCH "' '" + run.Base() + "' '" +
                  run.sim.Dir() + "/sent.log' " + std::to_string(run.from) + " " + std::to_string(run.to) +
                  " '" CELSIVA_WEB_SCREENS "' 2>&1");
        state.SetIterationTime((WallMs() - t0) / 1e3);
        std::istringstream lines(out);
        int figures = 0;
        for (std::string line; std::getline(lines, line);) {
            char name[64];
            double value = 0;
            if (std::sscanf(line.c_str(), "figure %63s %lf", name, &value) == 2) {
                state.counters[name] = value;
                ++figures;
            }
        }
        if (figures < 9) state.SkipWithError(("the browser's figures: " + out).c_str());
    }
}

BENCHMARK(BM_WebBrowser)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
