// The history store on a synthetic year at one reading a second (31.5 M
// readings, tools/celsiva_synth_year.cpp), side by side with the baseline a
// user would reach for: SQLite GROUP BY over the raw rows, no tiers.
//   - a drawing's query: 30 days and a whole year at 1000 px, and a zoom step;
//   - a rebuild from 30 days of recordings (readings/s);
//   - the store's size against the recordings'.
// The data is made once (synthetic_year.h: $CELSIVA_HISTORY_BENCH_DIR, default
// ./history-bench-data; $CELSIVA_HISTORY_BENCH_DAYS shortens the year).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/history_store.h"
#include "outputs/history_catchup.h"
#include "outputs/recording_outbox.h"
#include "synthetic_year.h"

namespace fs = std::filesystem;

namespace {

const std::string kYearDir = SyntheticYearDir();
const std::string kMonthDir = HistoryBenchRoot() + "/month";
constexpr std::int64_t kDayMs = 86400000;

std::uint64_t DirBytes(const std::string& dir, bool recordings) {
    std::uint64_t n = 0;
    for (const std::string& f : ListRecordingFiles(dir))
        if (recordings) n += fs::file_size(dir + "/" + f);
    if (!recordings)
        for (const char* tail : {"", "-wal"}) {
            std::error_code ec;
            const auto s = fs::file_size(dir + "/" + kHistoryFileName + tail, ec);
            if (!ec) n += s;
        }
    return n;
}

// The baseline: one GROUP BY over the raw rows of the range, every sensor's
// min, max, mean and count per pixel.
std::size_t GroupBy(sqlite3* db, std::int64_t from, std::int64_t to, int width) {
    std::string sql = "SELECT (time_ms - ?1) / ?3 AS b";
    for (int k = 1; k <= 8; ++k) {
        const std::string t = "t" + std::to_string(k);
        sql += ", min(" + t + "), max(" + t + "), avg(" + t + "), count(" + t + ")";
    }
    sql += " FROM reading WHERE time_ms >= ?1 AND time_ms < ?2 GROUP BY b";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, from);
    sqlite3_bind_int64(st, 2, to);
    sqlite3_bind_int64(st, 3, (to - from + width - 1) / width);
    std::size_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_finalize(st);
    return rows;
}

std::size_t Tiers(HistoryStore& store, std::int64_t from, std::int64_t to, int width, std::int64_t* tier = nullptr) {
    HistoryQuery q;
    q.thermometer = kDefaultThermometer;
    q.fromMs = from;
    q.toMs = to;
    q.widthPx = width;
    const HistoryResult r = store.Query(q);
    if (tier != nullptr) *tier = r.tierS;
    std::size_t n = 0;
    for (const HistorySeries& s : r.series) n += s.buckets.size();
    return n;
}

// Ranges: 30 days in the middle of the year, the year, and a zoom step (the
// 30 days narrowed by a wheel notch, 20 %, around their middle).
struct Range {
    std::int64_t from, to;
};
Range Month() {
    const SyntheticYear& y = TheYear();
    const std::int64_t mid = y.first + (y.last - y.first) / 2;
    return {mid - 15 * kDayMs, mid + 15 * kDayMs};
}
Range Whole() { return {TheYear().first, TheYear().last + 1}; }
Range Zoomed() {
    const Range m = Month();
    const std::int64_t cut = (m.to - m.from) / 10;
    return {m.from + cut, m.to - cut};
}

void Query(benchmark::State& state, Range (*range)(), bool tiers) {
    SyntheticYear& y = TheYear();
    const Range r = range();
    std::size_t buckets = 0;
    std::int64_t tier = 0;
    for (auto _ : state) {
        buckets = tiers ? Tiers(y.store, r.from, r.to, 1000, &tier) : GroupBy(y.raw, r.from, r.to, 1000);
        benchmark::DoNotOptimize(buckets);
    }
    state.counters["buckets"] = static_cast<double>(buckets);
    state.counters["days"] = static_cast<double>(r.to - r.from) / kDayMs;
    if (tiers) state.counters["tier_s"] = static_cast<double>(tier);
}

void BM_Month_Tiers(benchmark::State& s) { Query(s, Month, true); }
void BM_Month_GroupBy(benchmark::State& s) { Query(s, Month, false); }
void BM_Year_Tiers(benchmark::State& s) { Query(s, Whole, true); }
void BM_Year_GroupBy(benchmark::State& s) { Query(s, Whole, false); }
void BM_ZoomStep_Tiers(benchmark::State& s) { Query(s, Zoomed, true); }
void BM_ZoomStep_GroupBy(benchmark::State& s) { Query(s, Zoomed, false); }
BENCHMARK(BM_Month_Tiers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Month_GroupBy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZoomStep_Tiers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomStep_GroupBy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Year_Tiers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Year_GroupBy)->Unit(benchmark::kMillisecond)->Iterations(1);

// 30 days of recordings (2.6 M readings) into a new store.
void BM_Rebuild30Days(benchmark::State& state) {
    SynthesizeRecordings(kMonthDir, 30, false);
    std::uint64_t readings = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const HistoryCatchUpResult r =
            RebuildHistory(kMonthDir + "/" + kHistoryFileName, kDefaultThermometer, kMonthDir, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r.ok) state.SkipWithError(r.error.c_str());
        readings += r.readingsAdded;
    }
    state.counters["readings"] = static_cast<double>(readings) / static_cast<double>(state.iterations());
    state.counters["readings_per_s"] = static_cast<double>(readings) / seconds;
}
BENCHMARK(BM_Rebuild30Days)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The store's size against the recordings' (not a timing: its counters).
void BM_IndexSize(benchmark::State& state) {
    TheYear();
    for (auto _ : state) benchmark::DoNotOptimize(kYearDir.size());
    const double rec = static_cast<double>(DirBytes(kYearDir, true));
    const double idx = static_cast<double>(DirBytes(kYearDir, false));
    state.counters["recordings_MB"] = rec / 1e6;
    state.counters["store_MB"] = idx / 1e6;
    state.counters["store_per_recordings"] = idx / rec;
}
BENCHMARK(BM_IndexSize)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
