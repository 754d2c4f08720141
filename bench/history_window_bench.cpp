// One drawing of the history window without the toolkit's strokes: the
// store's query at 1000 px and the layout (buckets to pixels, the value axis,
// the calendar ticks), for 30 days and for a whole year at one reading a
// second, and one wheel notch of zoom; side by side with the same drawing
// from SQLite GROUP BY over the raw rows (no tiers). The data is the
// synthetic year of synthetic_year.h, which bench/history_bench.cpp shares.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chart/history_axis.h"
#include "core/history_store.h"
#include "outputs/history_catchup.h"
#include "synthetic_year.h"

namespace {

constexpr std::int64_t kDayMs = 86400000;
constexpr int kWidth = 1000, kHeight = 500;

// The baseline's buckets: one GROUP BY over the raw rows of the range.
HistoryResult GroupBy(sqlite3* db, std::int64_t from, std::int64_t to, int width) {
    std::string sql = "SELECT (time_ms - ?1) / ?3 AS b, count(*)";
    for (int k = 1; k <= 8; ++k) {
        const std::string t = "t" + std::to_string(k);
        sql += ", min(" + t + "), max(" + t + "), avg(" + t + "), count(" + t + ")";
    }
    sql += " FROM reading WHERE time_ms >= ?1 AND time_ms < ?2 GROUP BY b ORDER BY b";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    const std::int64_t bucket = (to - from + width - 1) / width;
    sqlite3_bind_int64(st, 1, from);
    sqlite3_bind_int64(st, 2, to);
    sqlite3_bind_int64(st, 3, bucket);
    HistoryResult r;
    r.ok = true;
    r.bucketMs = bucket;
    r.series.resize(8);
    for (int k = 0; k < 8; ++k) r.series[static_cast<std::size_t>(k)].sensor = k + 1;
    std::int64_t lastB[8] = {-2, -2, -2, -2, -2, -2, -2, -2};
    while (sqlite3_step(st) == SQLITE_ROW) {
        const std::int64_t b = sqlite3_column_int64(st, 0);
        for (int k = 0; k < 8; ++k) {
            const int c = 2 + 4 * k;
            const auto n = static_cast<std::uint32_t>(sqlite3_column_int64(st, c + 3));
            if (n == 0) continue;
            HistoryBucket hb;
            hb.startMs = from + b * bucket;
            hb.min = sqlite3_column_double(st, c);
            hb.max = sqlite3_column_double(st, c + 1);
            hb.mean = sqlite3_column_double(st, c + 2);
            hb.count = n;
            hb.gapBefore = lastB[k] != b - 1;
            lastB[k] = b;
            r.series[static_cast<std::size_t>(k)].buckets.push_back(hb);
        }
    }
    sqlite3_finalize(st);
    return r;
}

// One drawing's work: its buckets and their layout with the axis.
std::size_t Drawing(const HistoryView& v, bool tiers) {
    SyntheticYear& y = TheYear();
    HistoryResult r;
    if (tiers) {
        HistoryQuery q;
        q.thermometer = kDefaultThermometer;
        q.fromMs = v.fromMs;
        q.toMs = v.toMs;
        q.widthPx = kWidth;
        r = y.store.Query(q);
    } else {
        r = GroupBy(y.raw, v.fromMs, v.toMs, kWidth);
    }
    const HistoryLayout layout = LayoutHistory(r, v.fromMs, v.toMs, kWidth, kHeight);
    const std::vector<HistoryTick> ticks = HistoryTimeTicks(v.fromMs, v.toMs, kWidth, 90);
    std::size_t points = ticks.size();
    for (const HistoryCurve& c : layout.curves)
        for (const auto& run : c.runs) points += run.size();
    return points;
}

HistoryView Month() {
    const SyntheticYear& y = TheYear();
    const std::int64_t mid = y.first + (y.last - y.first) / 2;
    return {mid - 15 * kDayMs, mid + 15 * kDayMs};
}
HistoryView Whole() { return {TheYear().first, TheYear().last + 1}; }

void Draw(benchmark::State& state, HistoryView (*range)(), bool tiers) {
    const HistoryView v = range();
    std::size_t points = 0;
    for (auto _ : state) {
        points = Drawing(v, tiers);
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
    state.counters["days"] = static_cast<double>(v.toMs - v.fromMs) / kDayMs;
}

// A wheel notch (the window's factor) around the pointer at a third of the
// width, from the 30 days: the new view's drawing.
void ZoomStep(benchmark::State& state, bool tiers) {
    const HistoryView whole = Whole();
    HistoryView v = Month();
    std::size_t points = 0;
    bool in = true;
    for (auto _ : state) {
        const std::int64_t at = HistoryXToMs(kWidth / 3.0, v.fromMs, v.toMs, kWidth);
        v = HistoryZoom(v, at, in ? 0.8 : 1.25, whole);
        in = !in;  // in and out in turn: the range stays near 30 days
        points = Drawing(v, tiers);
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}

void BM_DrawMonth_Tiers(benchmark::State& s) { Draw(s, Month, true); }
void BM_DrawMonth_GroupBy(benchmark::State& s) { Draw(s, Month, false); }
void BM_DrawYear_Tiers(benchmark::State& s) { Draw(s, Whole, true); }
void BM_DrawYear_GroupBy(benchmark::State& s) { Draw(s, Whole, false); }
void BM_ZoomStep_Tiers(benchmark::State& s) { ZoomStep(s, true); }
void BM_ZoomStep_GroupBy(benchmark::State& s) { ZoomStep(s, false); }
BENCHMARK(BM_DrawMonth_Tiers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawMonth_GroupBy)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZoomStep_Tiers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomStep_GroupBy)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DrawYear_Tiers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawYear_GroupBy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
