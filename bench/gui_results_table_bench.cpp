// What the results table's per-cell records cost while the table is filled
// and emptied: the same 65 535 readings x 10 cells written with SetCellValue
// into a grid on a plain wxGridStringTable and into one on ResultsGridTable,
// in one run (needs a display: run under xvfb-run -a).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <wx/frame.h>
#include <wx/grid.h>

#include "app/shared_state.h"
#include "data/latin1.h"
#include "data/measurement_file.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "gui_bench_app.h"
#include "app/obsluga_uart.h"

namespace {

constexpr int kRows = 65535;
constexpr int kCols = 10;

wxFrame* g_frame = nullptr;
wxGrid* g_grids[2] = {nullptr, nullptr};  // 0: plain, 1: records
std::vector<wxString> g_texts[2];         // two versions of every cell, so no write is a no-op

// Cells as the reply parser writes them; version shifts the temperatures.
void MakeTexts() {
    char buf[40];
    for (int version = 0; version < 2; ++version) {
        std::vector<wxString>& t = g_texts[version];
        t.reserve(static_cast<std::size_t>(kRows) * kCols);
        for (int r = 0; r < kRows; ++r) {
            std::snprintf(buf, sizeof buf, "N:%d", r + 1 + version);
            t.emplace_back(buf);
            std::snprintf(buf, sizeof buf, "Time:%02d:%02d:%02d", (r / 3600) % 24, (r / 60) % 60, (r + version) % 60);
            t.emplace_back(buf);
            for (int s = 0; s < 8; ++s) {
                const double v = 20.0 + 3 * s + ((r * (s + 3) + version) % 97) / 10.0 - 4.8;
                std::snprintf(buf, sizeof buf, "T%d=%+.1fC", s + 1, v);
                t.emplace_back(buf);
            }
        }
    }
}

wxGrid* MakeGrid(bool records) {
    wxGrid* g = new wxGrid(g_frame, wxID_ANY);
    if (records)
        g->SetTable(new ResultsGridTable(20, kCols), true, wxGrid::wxGridSelectCells);
    else
        g->CreateGrid(20, kCols, wxGrid::wxGridSelectCells);
    return g;
}

void Fill(wxGrid* g, const std::vector<wxString>& texts) {
    g->BeginBatch();
    if (g->GetNumberRows() < kRows) g->AppendRows(kRows - g->GetNumberRows());
    std::size_t i = 0;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) g->SetCellValue(r, c, texts[i++]);
    g->EndBatch();
}

// Every cell of a full table rewritten.
void BM_FillFullTable(benchmark::State& state) {
    wxGrid* g = g_grids[state.range(0)];
    int version = 0;
    for (auto _ : state) {
        Fill(g, g_texts[version]);
        version ^= 1;
    }
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_FillFullTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Emptying a full table as the program does (clear, drop all but 20 rows),
// then writing it again.
void BM_EmptyAndRefill(benchmark::State& state) {
    wxGrid* g = g_grids[state.range(0)];
    for (auto _ : state) {
        g->BeginBatch();
        g->ClearGrid();
        g->DeleteRows(0, g->GetNumberRows() - 20, true);
        g->EndBatch();
        Fill(g, g_texts[0]);
    }
}
BENCHMARK(BM_EmptyAndRefill)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A measurement file of a full table loaded into an emptied table, as the
// open command does.
std::string g_file;

// The program's loader needs the results model; a plain string table is
// loaded the way one would be: the file read whole, each field a cell.
void LoadIntoPlainGrid(wxGrid* g) {
    std::ifstream in(g_file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t length = MeasurementTextLength(text.data(), text.size());
    g->BeginBatch();
    const int rows = static_cast<int>(MostCompletedRows(text.data(), length)) + 1;
    if (g->GetNumberRows() < rows) g->AppendRows(rows - g->GetNumberRows());
    const int readings = ForEachMeasurementField(text.data(), length, 0, [g](const MeasurementField& f) {
        if (f.column >= 0) g->SetCellValue(f.row, f.column, Latin1ToWx(f.text.data(), f.text.size()));
    });
    g->EndBatch();
    SetReadings(readings);
}

void BM_LoadFullFile(benchmark::State& state) {
    const bool records = state.range(0) == 1;
    wxGrid* g = g_grids[state.range(0)];
    wxGrid* const saved = g_resultsTable;
    g_resultsTable = g;
    for (auto _ : state) {
        state.PauseTiming();
        g->BeginBatch();
        g->ClearGrid();
        if (g->GetNumberRows() > 20) g->DeleteRows(0, g->GetNumberRows() - 20, true);
        g->EndBatch();
        SetReadings(0);
        state.ResumeTiming();
        if (records)
            ObslugaUART().LoadMeasurementFile(wxString::FromUTF8(g_file.c_str()));
        else
            LoadIntoPlainGrid(g);
    }
    if (g_measureCount != kRows) state.SkipWithError("the file did not load");
    g_resultsTable = saved;
}
BENCHMARK(BM_LoadFullFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void WriteFile() {
    char tmpl[] = "/tmp/celsiva-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return;
    g_file = tmpl;
    std::string text;
    char buf[40];
    for (int r = 0; r < kRows; ++r) {
        std::snprintf(buf, sizeof buf, "N:%d;Time:%02d:%02d:%02d;", r + 1, (r / 3600) % 24, (r / 60) % 60, r % 60);
        text += buf;
        for (int s = 0; s < 8; ++s) {
            std::snprintf(buf, sizeof buf, "T%d=%+.1fC;", s + 1, 20.0 + 3 * s + ((r * (s + 3)) % 97) / 10.0 - 4.8);
            text += buf;
        }
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok) g_file.clear();
}

}  // namespace

int main(int argc, char** argv) {
    return RunGuiBenchmarks(
        argc, argv,
        [] {
            g_frame = new wxFrame(nullptr, wxID_ANY, "bench");
            g_grids[0] = MakeGrid(false);
            g_grids[1] = MakeGrid(true);
            MakeTexts();
            WriteFile();
            Fill(g_grids[0], g_texts[1]);
            Fill(g_grids[1], g_texts[1]);
            return g_frame;
        },
        [](MeanMs& ms) {
            const char* names[] = {"BM_FillFullTable/%d/min_time:3.000", "BM_EmptyAndRefill/%d/min_time:3.000",
                                   "BM_LoadFullFile/%d/min_time:3.000"};
            for (const char* n : names) {
                char plain[64], records[64];
                std::snprintf(plain, sizeof plain, n, 0);
                std::snprintf(records, sizeof records, n, 1);
                const double a = ms[plain], b = ms[records];
                if (a > 0 && b > 0)
                    std::printf("%s: plain %.1f ms, with records %.1f ms (x%.2f, +%.1f ms)\n", plain, a, b, b / a,
                                b - a);
            }
            std::printf(
                "record memory of a full table: %.1f MB (%zu bytes a cell)\n",
                static_cast<double>(static_cast<ResultsGridTable*>(g_grids[1]->GetTable())->RecordBytes()) / 1e6,
                sizeof(CellRecord));
            if (!g_file.empty()) std::remove(g_file.c_str());
        });
}
