// Cost of one chart drawing on the real results table (needs a display: run
// under xvfb-run -a). Compares 655 and 65 535 readings in the same run and
// prints the ratio and the GUI-thread share of the 5-second auto refresh.
#include <cstdio>

#include <benchmark/benchmark.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/grid.h>

#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "chart/wykresy.h"
#include "gui_bench_app.h"

namespace {

constexpr int kFullTable = 65535;

// Eight slowly drifting sensors, cells as the reply parser writes them.
void FillTable(int rows) {
    wxGrid* grid = g_resultsTable;
    grid->BeginBatch();
    if (grid->GetNumberRows() < rows) grid->AppendRows(rows - grid->GetNumberRows());
    char buf[32];
    for (int r = 0; r < rows; ++r) {
        std::snprintf(buf, sizeof buf, "N:%d", r + 1);
        grid->SetCellValue(r, 0, buf);
        std::snprintf(buf, sizeof buf, "Time:%02d:%02d:%02d", (r / 3600) % 24, (r / 60) % 60, r % 60);
        grid->SetCellValue(r, 1, buf);
        for (int s = 0; s < 8; ++s) {
            const double v = 20.0 + 3 * s + ((r * (s + 3)) % 97) / 10.0 - 4.8;
            std::snprintf(buf, sizeof buf, "T%d=%+.1fC", s + 1, v);
            grid->SetCellValue(r, 2 + s, buf);
        }
    }
    grid->EndBatch();
}

void BM_DrawChart(benchmark::State& state) {
    g_measureCount = static_cast<int>(state.range(0));
    g_readingsHeld = 0;
    g_sensorMask = 0xFF;
    wxBitmap bitmap(760, 460, -1);
    wxMemoryDC dc(bitmap);
    for (auto _ : state) Wykresy().DrawChart(dc);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DrawChart)->Arg(655)->Arg(kFullTable)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FindValueRange(benchmark::State& state) {
    for (auto _ : state) Wykresy().FindValueRange(static_cast<int>(state.range(0)), 10);
}
void BM_DrawChartNoCurves(benchmark::State& state) {
    g_measureCount = static_cast<int>(state.range(0));
    g_readingsHeld = 0;
    g_sensorMask = 0;
    wxBitmap bitmap(760, 460, -1);
    wxMemoryDC dc(bitmap);
    for (auto _ : state) Wykresy().DrawChart(dc);
}
BENCHMARK(BM_DrawChartNoCurves)->Arg(655)->Arg(kFullTable)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FindValueRange)->Arg(655)->Arg(kFullTable)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return RunGuiBenchmarks(
        argc, argv,
        [] {
            CelsivaFrame* frame = new CelsivaFrame(nullptr);
            frame->Show(true);
            FillTable(kFullTable);
            return frame;
        },
        [](MeanMs& ms) {
            const double small = ms["BM_DrawChart/655/min_time:2.000"];
            const double full = ms["BM_DrawChart/65535/min_time:2.000"];
            if (small > 0 && full > 0) {
                std::printf("\nDrawChart 760x460, 8 curves: 655 readings %.2f ms, 65535 readings %.2f ms\n", small,
                            full);
                std::printf("ratio 65535/655 = %.1f (target <= 20)\n", full / small);
                std::printf(
                    "auto refresh of a full table: GUI thread busy %.2f %% of the 5000 ms period (target < 2 %%)\n",
                    full / 5000.0 * 100.0);
            }
        });
}
