// Formatting a reading for each output, and the MQTT output's sustained rate
// to a local broker with QoS 1 (every message acknowledged), with the
// process CPU it costs.
#include <benchmark/benchmark.h>
#include <time.h>

#include "outputs/output_line_protocol.h"
#include "outputs/output_mqtt.h"
#include "outputs/output_prometheus.h"
#include "support/servers.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "support/clock.h"

using namespace outputs_test;

namespace {

constexpr std::int64_t kBaseNs = 1797409815000000000;

void BM_FormatMqttState(benchmark::State& state) {
    const Reading r = MakeReading(17, kBaseNs);
    std::string out;
    for (auto _ : state) {
        out.clear();
        AppendMqttState(out, r, false);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatMqttState);

void BM_FormatLineProtocol(benchmark::State& state) {
    const Reading r = MakeReading(17, kBaseNs);
    std::string out;
    for (auto _ : state) {
        out.clear();
        AppendLineProtocol(out, r, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatLineProtocol);

void BM_FormatPrometheus(benchmark::State& state) {
    PrometheusState st;
    st.last = MakeReading(17, kBaseNs).temperatures;
    st.lastReceivedNs = kBaseNs;
    st.readings = 17;
    st.linkUp = true;
    for (auto _ : state) benchmark::DoNotOptimize(FormatPrometheus(st, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
}
BENCHMARK(BM_FormatPrometheus);

// The whole Prometheus output per reading: format and replace the file.
void BM_PrometheusFileReplace(benchmark::State& state) {
    ScratchDir dir;
    PrometheusState st;
    st.last = MakeReading(17, kBaseNs).temperatures;
    const std::string text = FormatPrometheus(st, "lab1");
    std::string reason;
    for (auto _ : state) benchmark::DoNotOptimize(ReplaceFile(dir / "celsiva.prom", text, reason));
}
BENCHMARK(BM_PrometheusFileReplace)->Unit(benchmark::kMicrosecond);

// Readings handed in as fast as the caller can, every one acknowledged by the
// broker: messages per second sustained, and the caller's time per call.
void BM_MqttSustainedQos1(benchmark::State& state) {
    Broker broker;
    const int count = static_cast<int>(state.range(0));
    std::vector<Reading> readings;
    for (int n = 0; n < count; ++n) readings.push_back(MakeReading(n, kBaseNs + n));
    double rate = 0, cpu = 0, callNs = 0;
    for (auto _ : state) {
        MqttSettings s;
        s.host = "127.0.0.1";
        s.port = broker.Port();
        s.device = "bench";
        s.maxQueuedReadings = static_cast<std::size_t>(count);
        MqttOutput out(s);
        if (!WaitUntil([&] { return out.Stats().connected; }, 10000)) state.SkipWithError("no broker");
        const double cpu0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID) / 1e3;
        const auto t0 = std::chrono::steady_clock::now();
        for (const Reading& r : readings) out.OnReading(r);
        const auto t1 = std::chrono::steady_clock::now();
        if (!out.WaitAcknowledged(120000)) state.SkipWithError("not all acknowledged");
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        rate = count / secs;
        cpu = (CpuMs(CLOCK_PROCESS_CPUTIME_ID) / 1e3 - cpu0) / secs * 100.0;
        callNs = std::chrono::duration<double, std::nano>(t1 - t0).count() / count;
        out.Close(2000);
    }
    state.counters["msgs_per_s"] = rate;
    state.counters["process_cpu_pct"] = cpu;  // test process (the broker is another one)
    state.counters["OnReading_ns"] = callNs;
}
BENCHMARK(BM_MqttSustainedQos1)->Arg(50000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
