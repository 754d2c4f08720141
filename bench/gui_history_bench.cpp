// The history window's whole drawing with the toolkit's strokes, over the
// synthetic year's store that bench/history_window_bench.cpp (or
// bench/history_bench.cpp) makes: a view opened to its first full drawing at
// a plot 1000 px wide, for 30 days and for the year, and one wheel notch of
// zoom. Run under xvfb-run -a, with the same $CELSIVA_HISTORY_BENCH_DIR
// (default ./history-bench-data) and $CELSIVA_HISTORY_BENCH_DAYS.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <wx/bitmap.h>

#include "app/history_frame.h"
#include "gui_bench_app.h"
#include "outputs/history_catchup.h"
#include "synthetic_year.h"

namespace {

const std::string kStore = SyntheticYearDir() + "/" + kHistoryFileName;
constexpr std::int64_t kDayMs = 86400000;
// The frame's margins around the plot (app/history_frame.cpp): a plot of 1000 px.
constexpr int kWidth = 1000 + 70 + 16, kHeight = 500 + 28 + 34;

HistoryFrame* g_frame = nullptr;
HistoryView g_whole;

HistoryView Month() {
    const std::int64_t mid = g_whole.fromMs + (g_whole.toMs - g_whole.fromMs) / 2;
    return {mid - 15 * kDayMs, mid + 15 * kDayMs};
}

void Open(benchmark::State& state, HistoryView view) {
    for (auto _ : state) {
        g_frame->ShowRange(view);  // a new view: queried anew
        wxBitmap b = g_frame->Draw(kWidth, kHeight);
        benchmark::DoNotOptimize(b);
    }
}
void BM_OpenMonth(benchmark::State& state) { Open(state, Month()); }
void BM_OpenYear(benchmark::State& state) { Open(state, g_whole); }
void BM_ZoomStep(benchmark::State& state) {
    HistoryView v = Month();
    bool in = true;
    for (auto _ : state) {
        const std::int64_t at = HistoryXToMs(1000 / 3.0, v.fromMs, v.toMs, 1000);
        v = HistoryZoom(v, at, in ? 0.8 : 1.25, g_whole);
        in = !in;
        g_frame->ShowRange(v);
        wxBitmap b = g_frame->Draw(kWidth, kHeight);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_OpenMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenYear)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return RunGuiBenchmarks(
        argc, argv,
        []() -> wxWindow* {
            if (!std::filesystem::exists(kStore)) {
                std::fprintf(stderr, "no store %s: run history_window_bench first\n", kStore.c_str());
                return nullptr;
            }
            g_frame = new HistoryFrame(nullptr, kStore);
            g_frame->Show(true);
            HistoryStore::Options readOnly;
            readOnly.readOnly = true;
            HistoryStore store(readOnly);
            std::string error;
            if (!store.Open(kStore, &error) || !store.Span(kDefaultThermometer, &g_whole.fromMs, &g_whole.toMs)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return nullptr;
            }
            g_whole.toMs += 1;
            return g_frame;
        },
        [](MeanMs& ms) {
            std::printf("\nhistory window, a 1000 px plot to its first full drawing: 30 days %.1f ms (target <= 100), "
                        "a year %.1f ms (target <= 300), a zoom step %.1f ms (target <= 16)\n",
                        ms["BM_OpenMonth"], ms["BM_OpenYear"], ms["BM_ZoomStep"]);
        });
}
