// Loading, saving and clearing a full measurement series in a real window.
// Needs a display: run under xvfb-run.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
#include "data/results_grid_table.h"
#include "gui_bench_app.h"
#include "app/obsluga_uart.h"

namespace {

// Measures loading, saving and clearing a table of generated readings through the application's
// own window and globals. Setup in main writes the series to a temporary directory and opens the
// frame; the benchmarks then share that file, the results table and g_measureCount. Load cost is
// set against a bare read-and-scan of the same file, so the ratio depends less on the machine.
// Each benchmark resets or reloads the table itself, so none relies on what an earlier one left.
// Teardown removes the files.
constexpr int kReadings = 65535;
std::string g_dir;
std::string g_seriesPath;

// One line-less run of fields, ten per reading, each closed by a semicolon. Numbering starts at 0,
// so the last reading is N:65534 with Time:18:12:14.
std::string Series() {
    std::string text;
    char buf[160];
    for (int n = 0; n < kReadings; ++n) {
        std::snprintf(buf, sizeof buf, "N:%d;Time:%02d:%02d:%02d;", n, n / 3600 % 24, n / 60 % 60, n % 60);
        text += buf;
        for (int s = 1; s <= 8; ++s) {
            // Values vary by reading and sensor within 18.0 to 24.9: n = 7, s = 3 gives 18 + 10 %
            // 7 = 21 and 21 % 10 = 1, so T3=+21.1C.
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

// The floor any loader stands on: the whole file read at once, then every
// field found with memchr and its tag told apart by its first bytes.
double ReadAndFindFieldsSeconds() {
    // Keeps the fastest of five passes, which filters out passes slowed by other work; 1e9 is just
    // a start that a real pass undercuts.
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::open(g_seriesPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        std::vector<char> text(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // read may return fewer bytes than asked, so it repeats until the buffer is full; end of
        // file or an error stops it, and only the got bytes are scanned.
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        std::size_t columns[kFieldCount] = {};
        const char* p = text.data();
        const char* const end = p + got;
        while (p < end) {
            const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(end - p)));
            if (semi == nullptr) break;
            // N maps to column 0, Time to 1 by its second letter, and T1 onwards to 2 onwards: T3
            // gives 3 + 1 = 4. The next line counts an out-of-range result under 0, keeping the
            // index inside the array.
            const int column = *p == 'N' ? 0 : p[1] == 'i' ? 1 : p[1] - '0' + 1;
            ++columns[column >= 0 && column < kFieldCount ? column : 0];
            p = semi + 1;
        }
        // Without a visible use of the counts the compiler could drop the scan being timed.
        benchmark::DoNotOptimize(columns);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Takes the second field of statm, resident pages, times the page size, in decimal megabytes:
// 25000 pages of 4096 bytes give 102.4. Returns 0 if the file can't be opened or parsed.
double RssMb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_ReadAndFindFields(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(ReadAndFindFieldsSeconds());
}
// Manual time reports the best single pass; the ordinary clock would count all five.
BENCHMARK(BM_ReadAndFindFields)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadIntoTable(benchmark::State& state) {
    const double plain = ReadAndFindFieldsSeconds();
    double total = 0, fastest = 1e9, slowest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ObslugaUART().ResetResults();
        state.ResumeTiming();
        // The clock starts after the reset, so only the load enters the manual time.
        const auto start = std::chrono::steady_clock::now();
        ObslugaUART().LoadMeasurementFile(g_seriesPath);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += took;
        fastest = std::min(fastest, took);
        slowest = std::max(slowest, took);
        state.SetIterationTime(took);
    }
    // Checked once after the loop, so it judges the last load.
    if (g_measureCount != kReadings) state.SkipWithError("the series did not load completely");
    state.counters["rows"] = g_resultsTable->GetNumberRows();
    // Load time over reading the file and finding its fields in this run (target <= 5).
    state.counters["x_read_and_find"] = total / static_cast<double>(state.iterations()) / plain;
    // The spread: on a shared machine one load now and then takes far longer
    // (fresh pages are slow to come by), which the mean above includes.
    state.counters["fastest_ms"] = fastest * 1e3;
    // Like for like: the fastest load over the fastest of the baseline's runs.
    state.counters["x_fastest"] = fastest / plain;
    state.counters["slowest_ms"] = slowest * 1e3;
}
BENCHMARK(BM_LoadIntoTable)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// What a full table costs the process: resident memory before and after a load.
void BM_FullTableMemory(benchmark::State& state) {
    for (auto _ : state) {
        // Emptying the table and then trimming the heap returns freed pages to the system;
        // otherwise the load could reuse them and the growth would look too small.
        ObslugaUART().ResetResults();
        ::malloc_trim(0);
        const double before = RssMb();
        ObslugaUART().LoadMeasurementFile(g_seriesPath);
        const double after = RssMb();
        state.counters["rss_before_mb"] = before;
        state.counters["rss_growth_mb"] = after - before;
        if (ResultsGridTable* model = ResultsModel())
            state.counters["model_mb"] = static_cast<double>(model->RecordBytes() + model->TextBytes()) / 1e6;
    }
}
// The counters are the result here, and another iteration would overwrite them.
BENCHMARK(BM_FullTableMemory)->Iterations(1)->Unit(benchmark::kMillisecond);


void BM_SaveSeries(benchmark::State& state) {
    LoadSeries();
    const std::string target = g_dir + "/saved.txt";
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Building the text and writing it are timed together; the load above the loop is not.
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
        // Clearing empties the table, so each iteration needs a fresh load, kept out of the
        // timing.
        LoadSeries();
        state.ResumeTiming();
        // The hook answers the confirmation dialog with Yes; a real modal dialog would wait for a
        // user.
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
            // mkdtemp overwrites the X characters in place, so this must be a writable array. A
            // null return tells the caller that setup failed.
            char tmpl[] = "/tmp/celsiva-bench-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) return nullptr;
            g_dir = tmpl;
            g_seriesPath = g_dir + "/series.txt";
            {
                // The inner block closes the stream, flushing the whole series to disk before
                // anything loads it.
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
            // Files go first, since rmdir removes only an empty directory. If the save benchmark
            // did not run, removing saved.txt simply fails.
            std::remove((g_dir + "/saved.txt").c_str());
            std::remove(g_seriesPath.c_str());
            ::rmdir(g_dir.c_str());
        });
}
