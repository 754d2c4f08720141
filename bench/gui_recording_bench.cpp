// What the recording of readings costs:
//   RowBytesOnly        baseline: the GUI thread reads a row's ten cells as
//                       bytes (what RecordReading must do in any case);
//   RecordReading       the same plus the hand-over to the writer (lock,
//                       copy, wake): the GUI thread's whole cost per reading;
//                       max_us is the longest single call;
//   WriterPaced         readings handed over one at a time at the line rate
//                       (19 a second, 20 s; CELSIVA_BENCH_SECONDS shortens), the
//                       writer's writes and syncs included: writer CPU per
//                       reading; the GUI thread's RecordReading calls (call_*,
//                       wall time, so a busy machine's preemption shows) and
//                       the longest it waited for the queue's lock;
//   LineRateProcessCpu  the real window and link against the simulator at
//                       19200 baud, recording off (0) and on (1): process CPU
//                       in % of a core (60 s each; CELSIVA_BENCH_SECONDS shortens).
// Needs a display: run under xvfb-run -a. Recordings go to a temporary
// XDG_DATA_HOME, removed at the end.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "bench_util.h"
#include "../tests/sim_process.h"
#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "app/recording_ui.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "gui_bench_app.h"
#include "app/reading_into_table.h"
#include "serial/link.h"
#include "platform/os_layer.h"

namespace {

constexpr int kRows = 200;
std::string g_dataHome;

// A fresh recording for one benchmark, started as a link would start it.
void FreshRecording() {
    Recording::Config config = DefaultRecordingConfig();
    config.dir = g_dataHome + "/celsiva/recordings";
    ConfigureProcessRecording(config);
    SetProcessRecordingEnabled(true);
    RecordingStartLink();
}

void BM_RowBytesOnly(benchmark::State& state) {
    ResultsGridTable* model = ResultsModel();
    std::string bytes;
    int row = 0;
    for (auto _ : state) {
        bytes.clear();
        for (int k = 0; k < model->GetNumberCols(); ++k) {
            model->AppendCellBytes(row, k, bytes);
            bytes += ';';
        }
        benchmark::DoNotOptimize(bytes.data());
        row = (row + 1) % kRows;
    }
}
BENCHMARK(BM_RowBytesOnly)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_RecordReading(benchmark::State& state) {
    FreshRecording();
    double maxUs = 0;
    int row = 0;
    for (auto _ : state) {
        const double t0 = NowMs();
        RecordReading(row);
        const double us = (NowMs() - t0) * 1e3;
        maxUs = std::max(maxUs, us);
        state.SetIterationTime(us / 1e6);
        row = (row + 1) % kRows;
    }
    ProcessRecording()->Close(-1);  // outside the manual time
    state.counters["max_us"] = maxUs;
}
// Fewer readings than the queue's bound, so none is given up.
BENCHMARK(BM_RecordReading)->Iterations(20000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WriterPaced(benchmark::State& state) {
    const int readings = Seconds(20) * 19;
    for (auto _ : state) {
        FreshRecording();
        std::vector<double> waits;
        const double process0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const double main0 = CpuMs(CLOCK_THREAD_CPUTIME_ID);
        const double wall0 = NowMs();
        for (int i = 0; i < readings; ++i) {
            const double t0 = NowMs();
            RecordReading(i % kRows);
            waits.push_back((NowMs() - t0) * 1e3);
            SleepMs(52);
        }
        ProcessRecording()->WaitWritten(5000);
        const double wall = NowMs() - wall0;
        const double writerMs = (CpuMs(CLOCK_PROCESS_CPUTIME_ID) - process0) - (CpuMs(CLOCK_THREAD_CPUTIME_ID) - main0);
        const RecordingStats stats = ProcessRecording()->Stats();
        ProcessRecording()->Close(-1);
        std::sort(waits.begin(), waits.end());
        state.SetIterationTime(wall / 1e3);
        state.counters["writer_us_per_reading"] = writerMs * 1e3 / readings;
        state.counters["writer_cpu_pct"] = 100.0 * writerMs / wall;
        state.counters["call_p50_us"] = waits[waits.size() / 2];
        state.counters["call_p99_us"] = waits[waits.size() * 99 / 100];
        state.counters["call_max_us"] = waits.back();
        state.counters["lock_wait_max_us"] = static_cast<double>(stats.longestAppendWaitNs) / 1e3;
        state.counters["syncs"] = static_cast<double>(stats.syncs);
        state.counters["written"] = static_cast<double>(stats.readingsWritten);
    }
}
BENCHMARK(BM_WriterPaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LineRateProcessCpu(benchmark::State& state) {
    const bool recording = state.range(0) != 0;
    const int seconds = Seconds(60);
    for (auto _ : state) {
        SimProcess sim({"--com", "1", "--line-rate", "--probe-reply", "TIME"});
        if (!sim.Ok()) {
            state.SkipWithError(sim.Error().c_str());
            return;
        }
        sim.UseAsComDir();
        FreshRecording();
        SetProcessRecordingEnabled(recording);
        for (wxTimer** t : {&g_searchTimer, &g_chartTimer, &g_drainTimer}) {
            delete *t;
            *t = nullptr;
        }
        wxGrid* const benchTable = g_resultsTable;
        SetReadings(0);
        auto* frame = new CelsivaFrame(nullptr);
        frame->Show(true);
        frame->DoStartupWork();
        if (!SearchUntilLinked(frame)) {
            state.SkipWithError("search failed");
            frame->Close(true);
            return;
        }
        RunEventLoop(2000);  // the link settles, the table fills its first page
        const int rows0 = g_measureCount;
        const double wall0 = NowMs();
        const double cpu0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const double writer0 = recording ? ProcessRecording()->WriterCpuMs() : -1;
        RunEventLoop(seconds * 1000);
        const double cpu = CpuMs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        const double writer1 = recording ? ProcessRecording()->WriterCpuMs() : -1;
        const double wall = NowMs() - wall0;
        const int rows = g_measureCount - rows0;
        frame->Close(true);
        wxTheApp->ProcessIdle();
        RunEventLoop(200);
        const RecordingStats stats = ProcessRecording() != nullptr ? ProcessRecording()->Stats() : RecordingStats();
        if (ProcessRecording() != nullptr) ProcessRecording()->Close(-1);
        SetProcessRecordingEnabled(true);
        g_resultsTable = benchTable;
        state.SetIterationTime(wall / 1e3);
        state.counters["process_cpu_pct"] = 100.0 * cpu / wall;
        state.counters["readings_per_s"] = rows * 1e3 / wall;
        state.counters["recorded"] = static_cast<double>(stats.readingsAppended);
        // The same writer thread from start to end (it rests only when no readings come).
        if (writer0 >= 0 && writer1 >= writer0) state.counters["writer_cpu_pct"] = 100.0 * (writer1 - writer0) / wall;
        if (recording) state.counters["lock_wait_max_us"] = static_cast<double>(stats.longestAppendWaitNs) / 1e3;
    }
}
BENCHMARK(BM_LineRateProcessCpu)->Arg(0)->Arg(1)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/celsiva-recbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_dataHome = tmpl;
    setenv("XDG_DATA_HOME", g_dataHome.c_str(), 1);
    return RunGuiBenchmarks(
        argc, argv,
        [] {
            // A table of typical readings for the per-reading runs; none of it recorded.
            auto* frame = new wxFrame(nullptr, wxID_ANY, "bench");
            auto* grid = new wxGrid(frame, wxID_ANY);
            grid->SetTable(new ResultsGridTable(20, 10), true, wxGrid::wxGridSelectCells);
            g_resultsTable = grid;
            SetReadings(0);
            SetProcessRecordingEnabled(false);
            for (int n = 1; n <= kRows; ++n) {
                const std::string reply = "N:" + std::to_string(n) +
                                          " Time:12:00:01 T1=+20.5C T2=+20.6C T3=+20.7C T4=+20.8C T5=+20.9C "
                                          "T6=+21.0C T7=+21.1C T8=+21.2C\r\n";
                ParseCollectedReplies(reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
            }
            SetProcessRecordingEnabled(true);
            return static_cast<wxWindow*>(frame);
        },
        [](MeanMs&) { wxFileName::Rmdir(g_dataHome, wxPATH_RMDIR_RECURSIVE); });
}
