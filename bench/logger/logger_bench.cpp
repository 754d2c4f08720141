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
//
// With a local mosquitto and a real subscriber (QoS 1) on celsiva/+/state and /backlog:
//   BM_LoggerMqttLatency  line rate: a reply on the line (the simulator's
//                    stamp when it finished writing it) to its message at the
//                    subscriber (the subscriber's stamp), matched by the
//                    reading's number and device time: latency_median_ms,
//                    latency_p99_ms, latency_max_ms, matched (replies of the
//                    interval that arrived) and missing. The reply ends with
//                    its last "C"; the closing CR LF may leave in the
//                    simulator's next paced write, up to 10 ms later, so a
//                    message can arrive before the stamp: before_stamp counts
//                    those (latency_min_ms < 0).
//   BM_LoggerMqttFlood  the simulator sends without pause (--flood):
//                    msgs_per_s, the messages the subscriber got per second
//                    over the interval; then the device stops, and once the
//                    subscriber has caught up, recorded against
//                    at_subscriber (distinct readings) and not_at_subscriber
//                    (recorded, never arrived; 0 expected), cpu_pct of the
//                    logger over the interval.
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/logger_process.h"
#include "support/servers.h"
#include "support/sim_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/clock.h"
#include "support/wait.h"

namespace {

int Seconds(int normal) {
    const char* s = std::getenv("CELSIVA_BENCH_SECONDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : normal;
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
        const std::string bytes = ReadFileText(e.path().string());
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
        WriteFileText(dir + "/celsiva.conf", "", 0600);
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
        if (!logger.WaitLog("<5>łącze nawiązane: ", 5000)) {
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
        const double wall0 = NowMs();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = ProcessCpuSeconds(logger.Pid()) - cpu0;
        const double wall = NowMs() - wall0;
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

// The reading's number and device time, "17 12:00:01", from a recorded
// reading ("N:17;Time:12:00:01;..."), a reply as the simulator logged it
// ("N:17 Time:12:00:01 ...") or a state message ({"number":"17","time":...}).
std::string RecordedKey(const std::string& cells) {
    const std::size_t semi = cells.find(';');
    const std::size_t end = cells.find(';', semi + 1);
    if (cells.compare(0, 2, "N:") != 0 || semi == std::string::npos || end == std::string::npos ||
        cells.compare(semi + 1, 5, "Time:") != 0)
        return "";
    return cells.substr(2, semi - 2) + " " + cells.substr(semi + 6, end - semi - 6);
}

std::string ReplyKey(const std::string& reply) {
    const std::size_t sp = reply.find(' ');
    const std::size_t end = reply.find(' ', sp + 1);
    if (reply.compare(0, 2, "N:") != 0 || sp == std::string::npos || reply.compare(sp + 1, 5, "Time:") != 0)
        return "";
    return reply.substr(2, sp - 2) + " " + reply.substr(sp + 6, end - sp - 6);
}

std::string JsonText(const std::string& json, const std::string& name) {
    const std::string at = "\"" + name + "\":\"";
    const std::size_t from = json.find(at);
    if (from == std::string::npos) return "";
    const std::size_t begin = from + at.size();
    return json.substr(begin, json.find('"', begin) - begin);
}

std::string MessageKey(const std::string& json) { return JsonText(json, "number") + " " + JsonText(json, "time"); }

// Every reading in the recordings directory, as keys, in file order.
std::vector<std::string> RecordedKeys(const std::string& recordingsDir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(recordingsDir, ec))
        if (e.path().filename().string().compare(0, 8, "celsiva-") == 0) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> keys;
    for (const std::string& name : names) {
        const std::string bytes = ReadFileText(name);
        for (std::size_t at = bytes.find("N:"); at != std::string::npos; at = bytes.find(";N:", at + 1)) {
            if (at > 0) ++at;
            keys.push_back(RecordedKey(bytes.substr(at, 40)));
        }
    }
    return keys;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5)];
}

// The simulator, a local broker with a subscriber on every state and backlog topic, and
// the logger publishing to it: what both MQTT benchmarks run.
struct MqttRun {
    explicit MqttRun(const std::vector<std::string>& simArgs)
        : sim(simArgs), subscriber(broker.Port(), {"celsiva/+/state", "celsiva/+/backlog"}, "bench-sub", false) {
        WriteFileText(scratch.Path() + "/celsiva.conf", "[mqtt]\ndevice = bench\n", 0600);
        if (!sim.Ok()) {
            error = sim.Error();
            return;
        }
        logger = std::make_unique<LoggerProcess>(
            scratch.Path(),
            std::vector<std::string>{"--port", "COM3", "--interval", "0", "--config", scratch.Path() + "/celsiva.conf",
                                     "--recordings", scratch.Path() + "/recordings", "--mqtt",
                                     "127.0.0.1:" + std::to_string(broker.Port())},
            std::vector<std::string>{"CELSIVA_COM_DIR=" + sim.Dir()}, "/dev/null");
        if (!WaitUntil([&] { return subscriber.Count() > 0; }, 10000))
            error = "no message at the subscriber: " + logger->Log();
    }
    // Stops the device, waits until the subscriber has every recorded reading
    // (or nothing more came for 10 s), stops the logger.
    void Finish() {
        sim.Stop();
        std::size_t last = 0;
        double still = NowMs();
        while (NowMs() - still < 10000) {
            const std::size_t got = subscriber.Count();
            if (got >= RecordedKeys(scratch.Path() + "/recordings").size()) break;
            if (got != last) last = got, still = NowMs();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (logger->Terminate(5000) != 0) error = "the logger did not stop cleanly: " + logger->Log();
    }

    const ScratchDir scratch;
    outputs_test::Broker broker{"", "max_queued_messages 0\n"};
    SimProcess sim;
    outputs_test::Subscriber subscriber;
    std::unique_ptr<LoggerProcess> logger;
    std::string error;
};

double RealtimeS() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_LoggerMqttLatency(benchmark::State& state) {
    const int seconds = Seconds(60);
    for (auto _ : state) {
        MqttRun run({"--com", "3", "--line-rate", "--times"});
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double t0 = RealtimeS();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double t1 = RealtimeS();
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the interval's last replies arrive
        std::map<std::string, double> arrived;  // key -> first arrival, s
        for (const outputs_test::Received& m : run.subscriber.Messages())
            arrived.emplace(MessageKey(m.payload), static_cast<double>(m.atNs) / 1e9);
        std::vector<double> ms;
        long missing = 0;
        for (const std::string& line : run.sim.SentReplies()) {
            // "<seconds since the epoch> N:17 Time:12:00:01 ..."
            const std::size_t sp = line.find(' ');
            const double at = std::atof(line.substr(0, sp).c_str());
            if (at < t0 || at >= t1) continue;
            const auto it = arrived.find(ReplyKey(line.substr(sp + 1)));
            if (it == arrived.end()) ++missing;
            else ms.push_back((it->second - at) * 1e3);
        }
        run.Finish();
        state.SetIterationTime(t1 - t0);
        state.counters["latency_median_ms"] = Percentile(ms, 50);
        state.counters["latency_p99_ms"] = Percentile(ms, 99);
        state.counters["latency_max_ms"] = Percentile(ms, 100);
        state.counters["latency_min_ms"] = Percentile(ms, 0);
        state.counters["matched"] = static_cast<double>(ms.size());
        state.counters["before_stamp"] =
            static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double v) { return v < 0; }));
        state.counters["missing"] = static_cast<double>(missing);
        if (!run.error.empty()) state.SkipWithError(run.error.c_str());
    }
}
BENCHMARK(BM_LoggerMqttLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_LoggerMqttFlood(benchmark::State& state) {
    const int seconds = Seconds(30);
    for (auto _ : state) {
        MqttRun run({"--com", "3", "--flood"});
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpu0 = ProcessCpuSeconds(run.logger->Pid());
        const double t0 = RealtimeS();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double t1 = RealtimeS();
        const double cpu = ProcessCpuSeconds(run.logger->Pid()) - cpu0;
        run.Finish();
        std::set<std::string> distinct;
        long inInterval = 0;
        for (const outputs_test::Received& m : run.subscriber.Messages()) {
            distinct.insert(MessageKey(m.payload));
            const double at = static_cast<double>(m.atNs) / 1e9;
            if (at >= t0 && at < t1) ++inInterval;
        }
        const std::vector<std::string> recorded = RecordedKeys(run.scratch.Path() + "/recordings");
        long absent = 0;
        for (const std::string& k : recorded) absent += distinct.count(k) == 0 ? 1 : 0;
        state.SetIterationTime(t1 - t0);
        state.counters["msgs_per_s"] = static_cast<double>(inInterval) / (t1 - t0);
        state.counters["recorded"] = static_cast<double>(recorded.size());
        state.counters["at_subscriber"] = static_cast<double>(distinct.size());
        state.counters["not_at_subscriber"] = static_cast<double>(absent);
        state.counters["cpu_pct"] = 100.0 * cpu / (t1 - t0);
        if (!run.error.empty()) state.SkipWithError(run.error.c_str());
    }
}
BENCHMARK(BM_LoggerMqttFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
