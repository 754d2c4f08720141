// What the logger costs as a service runs it: celsiva-logger as a child
// process on the simulator's pseudo-terminal, recording on. Measured on that
// process from /proc/PID/stat (user + system time of all its threads) over the
// interval, and its resident memory (VmRSS, and the peak VmHWM) at the end.
//
//   line_rate        replies back to back at 19200 baud (the real line rate)
//   idle             link open, the thermometer silent
//   line_rate_outputs  line rate with --output line-protocol (to /dev/null),
//                    --prometheus-textfile and --mqtt to a local mosquitto
//   auto_1ms         a reply every millisecond, as fast as the simulator
//                    sends by itself: readings per second sustained
//
// Counters: cpu_pct (of one core), readings_per_s (replies the simulator sent
// over the interval; it waits while the pty's queue is full, so this is what
// the logger took), recorded and told (readings in the recording, and the
// logger's own count), lost (0 expected) and unread_at_stop (see Account),
// rss_mb, hwm_mb. CELSIVA_BENCH_SECONDS shortens the runs (60 s each by
// default).
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "logger_process.h"
#include "servers.h"
#include "sim_process.h"
#include "test_files.h"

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

// utime + stime of the whole process (its threads, the ended ones included), in seconds.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "VmRSS:" style line of /proc/PID/status, in MiB.
double StatusMb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
    return -1;
}

// The reading number of a reply or a recorded reading ("N:17 ..." -> 17).
long NumberOf(const std::string& text) {
    return text.compare(0, 2, "N:") == 0 ? std::strtol(text.c_str() + 2, nullptr, 10) : -1;
}

// What the logger took against what the simulator sent: lost, the replies
// from the first to the last one recorded that are not in the recording;
// unread, those sent after the last one recorded and before the port was let
// go (the last flush), still in the pty's queue when SIGTERM closed the port
// (the sender outran the logger).
struct Accounts {
    long recorded = 0;
    long lost = 0;
    long unread = 0;
};

Accounts Account(const SimProcess& sim, const std::string& recordingsDir) {
    Accounts a;
    long first = -1, last = -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(recordingsDir, ec)) {
        const std::string bytes = ReadFile(e.path().string());
        for (std::size_t at = bytes.find("N:"); at != std::string::npos; at = bytes.find(";N:", at + 1)) {
            if (at > 0) ++at;
            ++a.recorded;
            const long n = NumberOf(bytes.substr(at));
            last = std::max(last, n);
            first = first < 0 ? n : std::min(first, n);
        }
    }
    const std::vector<std::string> events = sim.Events();
    std::size_t closed = events.size();
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].compare(0, 5, "flush") == 0) closed = i;
    long expected = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].compare(0, 6, "reply ") != 0) continue;
        const long n = NumberOf(events[i].substr(6));
        if (n >= first && n <= last) ++expected;
        else if (n > last && i < closed) ++a.unread;
    }
    a.lost = expected - a.recorded;
    return a;
}

enum Mode { kLineRate, kIdle, kLineRateOutputs, kAuto1Ms };

void BM_LoggerProcess(benchmark::State& state) {
    const Mode mode = static_cast<Mode>(state.range(0));
    const int seconds = Seconds(60);
    for (auto _ : state) {
        const ScratchDir scratch;
        const std::string dir = scratch.Path();
        WriteFile(dir + "/celsiva.conf", "");
        std::vector<std::string> simArgs = {"--com", "3"};
        if (mode == kLineRate || mode == kLineRateOutputs) simArgs.push_back("--line-rate");
        if (mode == kIdle) simArgs.push_back("--silent");
        if (mode == kAuto1Ms) simArgs.insert(simArgs.end(), {"--auto-ms", "1"});
        SimProcess sim(simArgs);
        if (!sim.Ok()) {
            state.SkipWithError(sim.Error().c_str());
            return;
        }
        std::vector<std::string> args = {"--port", "COM3", "--interval", "0", "--config", dir + "/celsiva.conf",
                                         "--recordings", dir + "/recordings"};
        std::unique_ptr<outputs_test::Broker> broker;
        if (mode == kLineRateOutputs) {
            broker = std::make_unique<outputs_test::Broker>();
            args.insert(args.end(), {"--output", "line-protocol", "--prometheus-textfile", dir + "/celsiva.prom",
                                     "--mqtt", "127.0.0.1:" + std::to_string(broker->Port())});
        }
        LoggerProcess logger(dir, args, {"CELSIVA_COM_DIR=" + sim.Dir()}, "/dev/null");
        if (!logger.WaitLog("<5>link up on ", 5000)) {
            state.SkipWithError(("no link: " + logger.Log()).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the link and the outputs settle
        if (mode == kLineRateOutputs && logger.Log().find("mqtt") == std::string::npos) {
            state.SkipWithError(("no mqtt output: " + logger.Log()).c_str());
            return;
        }

        const std::size_t sent0 = sim.SentReplies().size();
        const double cpu0 = ProcessCpuSeconds(logger.Pid());
        const double wall0 = WallMs();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = ProcessCpuSeconds(logger.Pid()) - cpu0;
        const double wall = WallMs() - wall0;
        const std::size_t sent = sim.SentReplies().size() - sent0;
        const double rss = StatusMb(logger.Pid(), "VmRSS:");
        const double hwm = StatusMb(logger.Pid(), "VmHWM:");
        if (logger.Terminate(5000) != 0) state.SkipWithError(("the logger did not stop cleanly: " + logger.Log()).c_str());
        const Accounts accounts = Account(sim, dir + "/recordings");

        state.SetIterationTime(wall / 1e3);
        state.counters["cpu_pct"] = 100.0 * cpu / (wall / 1e3);
        state.counters["readings_per_s"] = static_cast<double>(sent) / (wall / 1e3);
        state.counters["recorded"] = static_cast<double>(accounts.recorded);
        state.counters["told"] = static_cast<double>(logger.ReadingsTold());
        state.counters["lost"] = static_cast<double>(accounts.lost);
        state.counters["unread_at_stop"] = static_cast<double>(accounts.unread);
        state.counters["rss_mb"] = rss;
        state.counters["hwm_mb"] = hwm;
        std::string warnings;
        std::istringstream log(logger.Log());
        for (std::string line; std::getline(log, line);)
            if (line.compare(0, 3, "<3>") == 0 || line.compare(0, 3, "<4>") == 0) warnings += line + "\n";
        if (!warnings.empty()) std::fprintf(stderr, "logger warnings:\n%s", warnings.c_str());
    }
}

BENCHMARK(BM_LoggerProcess)
    ->ArgName("mode")
    ->Arg(kLineRate)
    ->Arg(kIdle)
    ->Arg(kLineRateOutputs)
    ->Arg(kAuto1Ms)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
