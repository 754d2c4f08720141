// What the whole program costs while replies arrive back to back at 19200
// baud: the real window, its own event loop, the simulator on a pseudo-
// terminal. One run with the table page in view (its view at the end, which
// follows the newest reading), one with the table page in view but looked
// back to its first rows (no following, as a table that never scrolls), one
// with the chart page in view (all eight curves, automatic refresh on). Reports the process CPU
// (getrusage(RUSAGE_SELF): every thread) over the interval, and the replies
// sent against the rows that came of them.
// Also counts the paints of the results grid's windows and the pixels they
// were asked to repaint (each paint's update region), per second.
// Needs a display: run under xvfb-run. CELSIVA_BENCH_SECONDS shortens the runs
// (60 s each by default).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "bench_util.h"
#include "support/scratch_dir.h"
#include "support/sim_process.h"
#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "data/results_state.h"

namespace {

double ProcessCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_stime.tv_sec)) * 1e3 +
           (static_cast<double>(ru.ru_utime.tv_usec) + static_cast<double>(ru.ru_stime.tv_usec)) / 1e3;
}

enum Page { kTablePage = 0, kChartPage = 1, kTableLookingBack = 2 };

// Paints of one window and the area of their update regions, counted by a
// handler that runs before the window's own and passes the event on; the
// count outlives the run, as the handler may (the frame goes at idle time).
struct PaintCount {
    long paints = 0;
    double pixels = 0;
};

std::shared_ptr<PaintCount> WatchPaints(wxWindow* w) {
    auto count = std::make_shared<PaintCount>();
    w->Bind(wxEVT_PAINT, [count, w](wxPaintEvent& e) {
        ++count->paints;
        for (wxRegionIterator it(w->GetUpdateRegion()); it; ++it)
            count->pixels += static_cast<double>(it.GetW()) * static_cast<double>(it.GetH());
        e.Skip();
    });
    return count;
}

void BM_LineRateProcessCpu(benchmark::State& state) {
    const Page page = static_cast<Page>(state.range(0));
    const int seconds = Seconds(60);
    for (auto _ : state) {
        SimProcess sim({"--com", "1", "--line-rate"});
        if (!sim.Ok()) {
            state.SkipWithError(sim.Error().c_str());
            return;
        }
        sim.UseAsComDir();
        for (wxTimer** t : {&g_searchTimer, &g_chartTimer, &g_drainTimer}) {
            delete *t;
            *t = nullptr;
        }
        SetReadings(0);
        g_sensorMask = 0xFF;
        auto* frame = new CelsivaFrame(nullptr);
        frame->Show(true);
        frame->DoStartupWork();
        if (page == kChartPage) {
            g_pageNotebook->SetSelection(1);
            wxCommandEvent press(wxEVT_BUTTON, frame->AutoRefreshButton()->GetId());
            press.SetEventObject(frame->AutoRefreshButton());
            frame->AutoRefreshButton()->GetEventHandler()->ProcessEvent(press);
        }
        RunEventLoop(300);
        if (!SearchUntilLinked(frame)) {
            state.SkipWithError("the search found no thermometer");
            frame->Close(true);
            wxTheApp->ProcessIdle();
            return;
        }
        RunEventLoop(1000);  // the link settles
        if (page == kTableLookingBack) {
            // More rows than the view shows, then the user scrolls back to the first.
            const int shown = g_resultsTable->GetGridWindow()->GetClientSize().GetHeight() /
                              std::max(1, g_resultsTable->GetDefaultRowSize());
            for (int waited = 0; waited < 30000 && g_measureCount < 2 * shown + 10; waited += 50) RunEventLoop(50);
            g_resultsTable->Scroll(0, 0);
            RunEventLoop(1000);
        }

        const std::shared_ptr<PaintCount> watched[3] = {WatchPaints(g_resultsTable->GetGridWindow()),
                                                        WatchPaints(g_resultsTable->GetGridRowLabelWindow()),
                                                        WatchPaints(g_resultsTable->GetGridColLabelWindow())};
        const auto rowsDrawn = [] {
            ResultsGridTable* model = ResultsModel();
            return model != nullptr && model->Painter() != nullptr ? model->Painter()->RowsDrawn() : 0L;
        };
        const long drawn0 = rowsDrawn();
        const std::size_t sent0 = sim.SentReplies().size();
        const int rows0 = g_measureCount;
        const double cpu0 = ProcessCpuMs();
        const double wall0 = NowMs();
        RunEventLoop(seconds * 1000);
        const double cpu = ProcessCpuMs() - cpu0;
        const double wall = NowMs() - wall0;
        const std::size_t sent1 = sim.SentReplies().size();
        const PaintCount counted[3] = {*watched[0], *watched[1], *watched[2]};
        const long drawn = rowsDrawn() - drawn0;
        RunEventLoop(500);  // the last replies sent are drained
        const int rows = g_measureCount - rows0;
        sim.Stop();

        state.SetIterationTime(wall / 1e3);
        state.counters["process_cpu_pct"] = 100.0 * cpu / wall;
        state.counters["replies_sent"] = static_cast<double>(sent1 - sent0);
        state.counters["rows"] = static_cast<double>(rows);
        // Rows are counted half a second past the interval; replies sent then are in them.
        state.counters["lost"] = std::max(0.0, static_cast<double>(sent1 - sent0) - static_cast<double>(rows));
        // Rows of cells drawn anew (the rest of a paint comes from the kept picture).
        state.counters["rows_drawn_per_s"] = 1e3 * static_cast<double>(drawn) / wall;
        static const char* const kWindows[3] = {"cells", "row_labels", "col_labels"};
        for (int i = 0; i < 3; ++i) {
            state.counters[std::string(kWindows[i]) + "_paints_per_s"] = 1e3 * static_cast<double>(counted[i].paints) / wall;
            state.counters[std::string(kWindows[i]) + "_kpx_per_s"] = counted[i].pixels / wall;
        }
        frame->Close(true);
        wxTheApp->ProcessIdle();
    }
}
BENCHMARK(BM_LineRateProcessCpu)
    ->Arg(kTablePage)
    ->Arg(kTableLookingBack)
    ->Arg(kChartPage)
    ->ArgName("page")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // The window records what it measures: into a data home of the bench's
    // own, never the user's (where another run's directory lock would stop it).
    const ScratchDir data("celsiva-cpubench");
    if (!data.Ok()) return 1;
    setenv("XDG_DATA_HOME", data.Path().c_str(), 1);
    return RunBenchmarksInToolkit(argc, argv);
}
