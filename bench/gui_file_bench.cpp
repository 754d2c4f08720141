// Loading, saving and clearing a full measurement series in a real window.
// Needs a display: run under xvfb-run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/grid.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "data/measurement_file.h"
#include "gui_bench_app.h"
#include "serial/obsluga_uart.h"

namespace {

constexpr int kReadings = 65535;
std::string g_dir;
std::string g_seriesPath;

std::string Series() {
    std::string text;
    char buf[160];
    for (int n = 0; n < kReadings; ++n) {
        std::snprintf(buf, sizeof buf, "N:%d;Time:%02d:%02d:%02d;", n, n / 3600 % 24, n / 60 % 60, n % 60);
        text += buf;
        for (int s = 1; s <= 8; ++s) {
            std::snprintf(buf, sizeof buf, "T%d=+%d.%dC;", s, 18 + (n + s) % 7, (n * s) % 10);
            text += buf;
        }
    }
    return text;
}

void LoadSeries() {
    ObslugaUART().ResetResults();
    ObslugaUART().LoadMeasurementFile(g_seriesPath);
}

// Reading the file and cutting it into fields with nothing but the standard
// library: the floor any loader stands on.
double PlainReadAndSplitSeconds() {
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        std::ifstream in(g_seriesPath, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> fields;
        std::size_t pos = 0;
        for (std::size_t semi; (semi = text.find(';', pos)) != std::string::npos; pos = semi + 1)
            fields.emplace_back(text, pos, semi - pos);
        benchmark::DoNotOptimize(fields.data());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void BM_PlainReadAndSplit(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(PlainReadAndSplitSeconds());
}
BENCHMARK(BM_PlainReadAndSplit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadIntoTable(benchmark::State& state) {
    const double plain = PlainReadAndSplitSeconds();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ObslugaUART().ResetResults();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        ObslugaUART().LoadMeasurementFile(g_seriesPath);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += took;
        state.SetIterationTime(took);
    }
    if (g_measureCount != kReadings) state.SkipWithError("the series did not load completely");
    state.counters["rows"] = g_resultsTable->GetNumberRows();
    // Load time over the plain read-and-split time of this run (target <= 10).
    state.counters["x_plain"] = total / static_cast<double>(state.iterations()) / plain;
}
BENCHMARK(BM_LoadIntoTable)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SaveSeries(benchmark::State& state) {
    LoadSeries();
    const std::string target = g_dir + "/saved.txt";
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = BuildMeasurementText(*g_resultsTable);
        std::string reason;
        if (!WriteFileReplacing(target, text, reason)) state.SkipWithError(reason.c_str());
        bytes = text.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveSeries)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ClearFullTable(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        LoadSeries();
        state.ResumeTiming();
        wxTEST_DIALOG(ObslugaUART().ClearResults(), wxExpectModal<wxMessageDialog>(wxID_YES));
    }
    state.counters["rows_left"] = g_resultsTable->GetNumberRows();
}
BENCHMARK(BM_ClearFullTable)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    return RunGuiBenchmarks(
        argc, argv,
        []() -> wxWindow* {
            char tmpl[] = "/tmp/celsiva-bench-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) return nullptr;
            g_dir = tmpl;
            g_seriesPath = g_dir + "/series.txt";
            {
                std::ofstream out(g_seriesPath, std::ios::binary);
                out << Series();
            }
            auto* frame = new CelsivaFrame(nullptr);
            frame->Show(true);
            frame->DoStartupWork();
            wxTheApp->ProcessPendingEvents();
            return frame;
        },
        [](MeanMs&) {
            std::remove((g_dir + "/saved.txt").c_str());
            std::remove(g_seriesPath.c_str());
            ::rmdir(g_dir.c_str());
        });
}
