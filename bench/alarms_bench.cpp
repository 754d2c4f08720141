// The alarm evaluation's cost per reading with all eight sensors watched
// (low, high, missing readings), beside the baseline of only taking the eight
// temperatures out of the reading's cells (what the engine does once for
// every reading, DecodeTemperatures), measured in the same loop so the
// figure is a ratio as well (target: at most 1 µs a reading).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/alarms.h"
#include "core/sensor_value.h"

namespace {

// Readings as the device sends them, the temperatures wandering across the
// limits now and then, with a missing field here and there.
std::vector<Reading> MakeReadings(std::size_t count) {
    std::vector<Reading> readings(count);
    for (std::size_t i = 0; i < count; ++i) {
        Reading& r = readings[i];
        r.cells[0] = "N:" + std::to_string(i);
        r.cells[1] = "Time:12:00:01";
        for (int k = 1; k <= kSensorCount; ++k) {
            const int tenths = 200 + static_cast<int>((i * 7 + static_cast<std::size_t>(k) * 13) % 120) - 60;
            char cell[32];
            std::snprintf(cell, sizeof cell, "T%d=%c%d.%dC", k, tenths < 0 ? '-' : '+', std::abs(tenths) / 10,
                          std::abs(tenths) % 10);
            r.cells[static_cast<std::size_t>(k + 1)] = (i + static_cast<std::size_t>(k)) % 97 == 0 ? "" : cell;
        }
        r.receivedNs = static_cast<std::int64_t>(i) * 1000000000;
        DecodeTemperatures(r);
    }
    return readings;
}

AlarmSettings AllEight() {
    AlarmSettings s;
    for (SensorAlarmConfig& c : s.sensors) {
        c.low = 10.0;
        c.high = 25.0;
        c.hysteresis = 0.5;
        c.missingReadings = 2;
    }
    s.quietSeconds = 60;
    return s;
}

double Extract(std::vector<Reading>& readings) {
    double sum = 0;
    for (Reading& r : readings) {
        DecodeTemperatures(r);
        for (int k = 1; k <= kSensorCount; ++k)
            if (r.temperatures.Has(k)) sum += r.temperatures.celsius[static_cast<std::size_t>(k - 1)];
    }
    return sum;
}

void BM_AlarmEvaluation(benchmark::State& state) {
    std::vector<Reading> readings = MakeReadings(1024);
    AlarmEvaluator evaluator(AllEight());
    evaluator.OnLinkUp(0);
    std::vector<AlarmEvent> events;
    events.reserve(64);
    double evalNs = 0, extractNs = 0;
    std::size_t started = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const Reading& r : readings) {
            evaluator.OnReading(r, events);
            for (const AlarmEvent& e : events) started += e.active;
            events.clear();
        }
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(Extract(readings));
        const auto t2 = Clock::now();
        evalNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        extractNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(readings.size());
    state.counters["ns_per_reading"] = evalNs / n;
    state.counters["extract_ns_per_reading"] = extractNs / n;
    state.counters["x_extract"] = evalNs / extractNs;
    state.counters["starts_per_1k"] = static_cast<double>(started) / n * 1000;
}
BENCHMARK(BM_AlarmEvaluation)->UseManualTime();

// Nothing configured: what the engine skips (a reading is not evaluated).
void BM_ExtractTemperatures(benchmark::State& state) {
    std::vector<Reading> readings = MakeReadings(1024);
    for (auto _ : state) benchmark::DoNotOptimize(Extract(readings));
    state.counters["ns_per_reading"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(readings.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExtractTemperatures);

}  // namespace

BENCHMARK_MAIN();
