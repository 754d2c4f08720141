// Cost of one chart drawing on the real results table (needs a display: run
// under xvfb-run -a). Compares 655 and 65 535 readings in the same run and
// prints the ratio and the GUI-thread share of the 5-second auto refresh.
#include <cstdio>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/grid.h>

#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "chart/chart_explorer.h"
#include "chart/chart_view.h"
#include "chart/wykresy.h"
#include "data/csv_export.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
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
    SetReadings(static_cast<int>(state.range(0)));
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
    SetReadings(static_cast<int>(state.range(0)));
    g_sensorMask = 0;
    wxBitmap bitmap(760, 460, -1);
    wxMemoryDC dc(bitmap);
    for (auto _ : state) Wykresy().DrawChart(dc);
}
BENCHMARK(BM_DrawChartNoCurves)->Arg(655)->Arg(kFullTable)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FindValueRange)->Arg(655)->Arg(kFullTable)->Unit(benchmark::kMillisecond);

// Process CPU (all threads), for the summary.
double ProcessCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
double g_cpuPerIteration[8];
struct CpuMeter {
    explicit CpuMeter(int meterSlot) : slot(meterSlot), start(ProcessCpuMs()) {}
    void Stop(benchmark::State& state) {
        g_cpuPerIteration[slot] = (ProcessCpuMs() - start) / static_cast<double>(state.iterations());
    }
    int slot;
    double start;
};

// The chart page's paint of a full table: one wheel notch in or out (a new
// drawing of the range in view), one drag step, or the readout moved over
// the kept image.
void BM_ChartPanelStep(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    SetReadings(kFullTable);
    g_sensorMask = 0xFF;
    const wxSize size(760, 460);
    wxBitmap target(size.x, size.y, -1);
    wxMemoryDC dc(target);
    Chart().view = WholeView(kFullTable);
    Chart().explorer = ChartExplorer();
    PaintChartPanel(dc, size);
    const int y = Chart().explorer.last.originY - 60;
    int i = 0;
    CpuMeter cpu(kind);
    for (auto _ : state) {
        const ChartSnapshot& s = Chart().explorer.last;
        const int x = s.originX + 40 + (i * 37) % (s.xAxisEnd - s.originX - 80);
        if (kind == 0) {  // zoom: in and out in turn around the pointer
            Chart().view = ZoomView(s.view, kFullTable, ReadingUnder(x), (i % 8) < 4 ? 1 : -1);
        } else if (kind == 1) {  // pan a zoomed range by 5 pixels
            if (s.view.whole) Chart().view = ZoomView(s.view, kFullTable, kFullTable / 2, 6);
            else Chart().view = PanView(s.view, kFullTable, DragReadings((i % 40) < 20 ? -5 : 5, s.xScale));
        } else {  // the readout follows the pointer
            Chart().explorer.pointer = wxPoint(x, y);
            Chart().explorer.pointerInside = true;
            Chart().explorer.overlayOnly = true;
        }
        PaintChartPanel(dc, size);
        ++i;
    }
    cpu.Stop(state);
    Chart().view = WholeView(kFullTable);
}
BENCHMARK(BM_ChartPanelStep)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The spreadsheet export of the full table (the text; the safe write is the
// measurement file's).
void BM_CsvExport(benchmark::State& state) {
    SetReadings(kFullTable);
    std::size_t bytes = 0;
    CpuMeter cpu(3);
    for (auto _ : state) bytes = BuildCsvText(*ResultsModel(), CsvDialect::kSemicolon).size();
    cpu.Stop(state);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CsvExport)->Unit(benchmark::kMillisecond);

void BM_DrawChartFullCpu(benchmark::State& state) {
    SetReadings(kFullTable);
    g_sensorMask = 0xFF;
    Chart().view = WholeView(kFullTable);
    wxBitmap bitmap(760, 460, -1);
    wxMemoryDC dc(bitmap);
    CpuMeter cpu(4);
    for (auto _ : state) Wykresy().DrawChart(dc);
    cpu.Stop(state);
}
BENCHMARK(BM_DrawChartFullCpu)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
            std::printf("process CPU per step at 65535 x 8, 760x460: DrawChart %.2f ms (target <= 15), zoom %.2f ms, "
                        "pan %.2f ms (target <= 16), readout %.3f ms (target <= 2); CSV export %.1f ms (target <= 300)\n",
                        g_cpuPerIteration[4], g_cpuPerIteration[0], g_cpuPerIteration[1], g_cpuPerIteration[2],
                        g_cpuPerIteration[3]);
        });
}
