// What a probe read costs the machine: ReadWithTimeout(20 bytes, 2000 ms) on
// a line that stays silent must sleep, not spin. The counter cpu_per_wall is
// the process CPU time (user + system) over the wall time of the calls; the
// target is below 0.01. For scale, BM_BusyPollReference collects the same way
// as a loop of non-blocking one-byte reads would (200 ms per call): that is
// what a spinning wait costs, close to 1.
#include <cstdio>
#include <ctime>
#include <memory>

#include <benchmark/benchmark.h>

#include "support/sim_process.h"
#include "serial/ccomm.h"
#include "support/clock.h"

namespace {

// COM1 of the started simulator opened 8N1; false, with the run marked
// skipped, when the simulator or the port is not there.
bool OpenSimulatedPort(SimProcess& sim, CComm& c, benchmark::State& state) {
    if (!sim.Ok()) {
        state.SkipWithError(("simulator: " + sim.Error()).c_str());
        return false;
    }
    sim.UseAsComDir();
    if (!c.Open(1, 19200, 8, 0, 0, 0)) {
        state.SkipWithError("cannot open the simulated port");
        return false;
    }
    return true;
}

void BM_ReadWithTimeoutSilentLine(benchmark::State& state) {
    SimProcess sim({"--silent"});
    CComm c;
    if (!OpenSimulatedPort(sim, c, state)) return;
    c.Write(">T", 2);

    unsigned char buf[100];
    double cpu = 0, wall = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const double c0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID) / 1e3;
        const double w0 = NowMs() / 1e3;
        bytes += c.ReadWithTimeout(buf, 20, 2000);
        cpu += CpuMs(CLOCK_PROCESS_CPUTIME_ID) / 1e3 - c0;
        wall += NowMs() / 1e3 - w0;
    }
    c.Close();
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
    state.counters["cpu_ms_per_call"] = cpu * 1e3 / static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadWithTimeoutSilentLine)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BusyPollReference(benchmark::State& state) {
    SimProcess sim({"--silent"});
    CComm c;
    if (!OpenSimulatedPort(sim, c, state)) return;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID) / 1e3;
        const double w0 = NowMs() / 1e3;
        std::uint32_t count = 0;
        while (NowMs() / 1e3 - w0 < 0.2) benchmark::DoNotOptimize(c.ReadByte(count));
        cpu += CpuMs(CLOCK_PROCESS_CPUTIME_ID) / 1e3 - c0;
        wall += NowMs() / 1e3 - w0;
    }
    c.Close();
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_BusyPollReference)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
