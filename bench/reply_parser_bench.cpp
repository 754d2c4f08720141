// Finding and cutting one typical reply, against what the line can deliver.
#include <string>

#include <benchmark/benchmark.h>

#include "serial/reply_parser.h"

namespace {

// 19200 baud, 10 bits a character on the line.
constexpr double kLineBytesPerSecond = 1920.0;

const std::string kTypical =
    "N:12345 Time:12:00:01 T1=+20.5C T2=+20.6C T3=+20.7C T4=+20.8C T5=+20.9C T6=+21.0C T7=+21.1C T8=+21.2C\r\n";

void BM_FindReply(benchmark::State& state) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(kTypical.data());
    for (auto _ : state) {
        ReplyFields fields;
        benchmark::DoNotOptimize(FindReply(bytes, kTypical.size(), fields));
        benchmark::DoNotOptimize(fields);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kTypical.size());
    state.counters["reply_bytes"] = static_cast<double>(kTypical.size());
    // Replies per second the parser manages, over the replies per second the
    // line can carry; must stay far above 10 000.
    state.counters["x_line_rate"] = benchmark::Counter(
        static_cast<double>(kTypical.size()) / kLineBytesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FindReply);

// The worst text the drain can hand over: 1023 bytes of noise without a tag.
void BM_FindReplyNoise(benchmark::State& state) {
    std::string noise(1023, 'x');
    for (std::size_t i = 0; i < noise.size(); i += 7) noise[i] = 'T';
    const auto* bytes = reinterpret_cast<const unsigned char*>(noise.data());
    for (auto _ : state) {
        ReplyFields fields;
        benchmark::DoNotOptimize(FindReply(bytes, noise.size(), fields));
    }
    state.counters["x_line_rate"] = benchmark::Counter(static_cast<double>(noise.size()) / kLineBytesPerSecond,
                                                       benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FindReplyNoise);

}  // namespace

BENCHMARK_MAIN();
