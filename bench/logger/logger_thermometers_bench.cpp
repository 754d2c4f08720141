// Several thermometers at the line rate: this build's one logger process for
// them all beside the baseline's one process per thermometer (the old shape,
// CELSIVA_BASELINE_LOGGER: its celsiva-logger; skipped without it), in one run.
// Counters: cpu_pct (all threads of every process, of one core), cpu_pct_each
// (per thermometer), rss_mb (all processes' VmRSS together), readings_per_s.
// CELSIVA_BENCH_SECONDS sets the interval (20 s by default).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {
// The program LoggerProcess starts: this build's, or the baseline's.
std::string g_loggerPath = CELSIVA_THIS_LOGGER_PATH;
// Returns whatever g_loggerPath holds at the time of the call, so BM_Thermometers can change the
// program from one run to the next.
std::string BenchLoggerPath() { return g_loggerPath; }
}  // namespace
// The define has to stand above the support headers: a use of the macro after this point becomes a
// call made at run time instead of a fixed path.
#define CELSIVA_LOGGER_PATH BenchLoggerPath()

#include "support/clock.h"
#include "support/logger_process.h"
#include "support/sim_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

// Unset, non-numeric, zero and negative values all give 20; atoi drops a fraction, so "2.9" means
// 2 seconds.
int Seconds() {
    const char* s = std::getenv("CELSIVA_BENCH_SECONDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 20;
}

// The monotonic clock does not jump when the system time is set; only the difference of two calls
// means anything.
double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}


// The kernel gives the figure in kB, so a line with 20480 comes back as 20. A result of -1 means
// that the status file could not be read or had no VmRSS line.
double RssMb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

// range(0): thermometers; range(1): 0 this build (one process), 1 the baseline (one process each).
void BM_Thermometers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool baseline = state.range(1) == 1;
    const char* base = std::getenv("CELSIVA_BASELINE_LOGGER");
    if (baseline && (base == nullptr || *base == '\0')) {
        state.SkipWithError("CELSIVA_BASELINE_LOGGER not set");
        return;
    }
    // Has to be set before any LoggerProcess is made below. For the baseline, base is known to be
    // non-null here because of the check above.
    g_loggerPath = baseline ? base : CELSIVA_THIS_LOGGER_PATH;
    for (auto _ : state) {
        // Declared before the simulators and loggers, so it is destroyed after them, on the early
        // returns too: the directory outlives the processes that use it.
        const ScratchDir scratch;
        const std::string dir = scratch.Path();
        const std::string comDir = dir + "/com";
        std::filesystem::create_directories(comDir);
        std::vector<std::unique_ptr<SimProcess>> sims;
        for (int i = 0; i < count; ++i) {
            sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--com", std::to_string(21 + i), "--line-rate"}));
            if (!sims.back()->Ok()) {
                state.SkipWithError(sims.back()->Error().c_str());
                return;
            }
            // Gathers the simulators' links in one directory, because each logger gets a single
            // CELSIVA_COM_DIR. Eight thermometers become COM21 to COM28.
            std::filesystem::create_symlink(sims.back()->LinkPath(), comDir + "/COM" + std::to_string(21 + i));
        }
        std::vector<std::unique_ptr<LoggerProcess>> loggers;
        const std::vector<std::string> env = {"CELSIVA_COM_DIR=" + comDir};
        if (baseline) {
            for (int i = 0; i < count; ++i) {
                // A directory for each process keeps the configurations and recordings of the
                // baseline loggers apart.
                const std::string own = dir + "/l" + std::to_string(i);
                std::filesystem::create_directories(own);
                WriteFileText(own + "/celsiva.conf", "", 0600);
                loggers.push_back(std::make_unique<LoggerProcess>(
                    own, std::vector<std::string>{"--port", "COM" + std::to_string(21 + i), "--interval", "0", "--config",
                                                  own + "/celsiva.conf", "--recordings", own + "/recordings"},
                    env, "/dev/null", false));  // the baseline has no --log-priorities
            }
        } else {
            WriteFileText(dir + "/celsiva.conf", "", 0600);
            std::vector<std::string> args = {"--interval", "0", "--config", dir + "/celsiva.conf", "--recordings",
                                             dir + "/recordings"};
            // One thermometer is passed as plain "--port COM21"; two are passed with names,
            // "--port t0=COM21 --port t1=COM22".
            for (int i = 0; i < count; ++i)
                args.insert(args.end(), {"--port", (count > 1 ? "t" + std::to_string(i) + "=" : std::string()) + "COM" +
                                                       std::to_string(21 + i)});
            loggers.push_back(std::make_unique<LoggerProcess>(dir, args, env, "/dev/null"));
        }
        for (auto& l : loggers)
            if (!WaitUntil([&] { return l->Log().find("łącze nawiązane") != std::string::npos; }, 10000)) {
                state.SkipWithError(("no link: " + l->Log()).c_str());
                return;
            }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the links settle
        // Replies sent during start-up are counted here and subtracted at the end, so the rate
        // covers the measured interval only.
        std::size_t sent0 = 0;
        for (auto& s : sims) sent0 += s->SentReplies().size();
        double cpu0 = 0;
        for (auto& l : loggers) cpu0 += ProcessCpuSeconds(l->Pid());
        const double wall0 = WallSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(Seconds()));
        // Starting from minus the first total leaves just the CPU time of the interval. With two
        // loggers at 0.25 and 0.75 s before, 1.25 and 2.75 s after, cpu is 3 s; over 20 s that is
        // 15 % together and 7.5 % each.
        double cpu = -cpu0, rss = 0;
        for (auto& l : loggers) {
            cpu += ProcessCpuSeconds(l->Pid());
            rss += RssMb(l->Pid());
        }
        // The rates divide by the measured time, since a sleep can last longer than asked.
        const double wall = WallSeconds() - wall0;
        std::size_t sent = 0;
        for (auto& s : sims) sent += s->SentReplies().size();
        // Stopped only after the CPU and memory figures are taken, as /proc has them only while
        // the process exists.
        for (auto& l : loggers) l->Terminate(5000);
        // The benchmark is registered with UseManualTime, so the time it reports is this value,
        // without set-up and settling.
        state.SetIterationTime(wall);
        state.counters["cpu_pct"] = 100.0 * cpu / wall;
        state.counters["cpu_pct_each"] = 100.0 * cpu / wall / count;
        state.counters["rss_mb"] = rss;
        state.counters["readings_per_s"] = static_cast<double>(sent - sent0) / wall;
    }
}

// Side by side: this build, then the baseline, for 1, 2 and 8 thermometers.
BENCHMARK(BM_Thermometers)
    ->ArgNames({"thermometers", "baseline"})
    ->Args({1, 0})->Args({1, 1})->Args({2, 0})->Args({2, 1})->Args({8, 0})->Args({8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
