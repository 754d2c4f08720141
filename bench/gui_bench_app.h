// The start-up the benchmark programs with a real window share (they need a
// display: run them under xvfb-run -a). Their main is
//
//   return RunGuiBenchmarks(argc, argv,
//       [] { ... build the window and the data; return the top-level window },
//       [](MeanMs& ms) { ... print the summary, remove temporary files });
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/window.h>

// Mean milliseconds an iteration, by the benchmark's run name
// ("BM_DrawChart/655/min_time:2.000").
using MeanMs = std::map<std::string, double>;

// The library's own display (so --benchmark_format and --benchmark_color
// still apply), keeping the mean time of every run.
class MeanTimeReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ms[r.benchmark_name()] = r.real_accumulated_time * 1000.0 / static_cast<double>(r.iterations);
        display_->ReportRuns(runs);
    }
    void Finalize() override { display_->Finalize(); }
    MeanMs ms;

private:
    benchmark::BenchmarkReporter* display_ = benchmark::CreateDefaultDisplayReporter();
};

// A failed toolkit assertion must not open a modal dialog nobody can close.
inline void PrintWxAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg) {
    std::fprintf(stderr, "wx assertion %s:%d %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
}

// Starts the toolkit with a plain wxApp (no OnInit, no main loop), lets
// prepare() build what the benchmarks work on, runs the benchmarks chosen on
// the command line, hands their mean times to finish() and closes everything.
// prepare() returns the top-level window, destroyed at the end; nullptr stops
// the program with status 1.
template <class Prepare, class Finish>
int RunGuiBenchmarks(int argc, char** argv, Prepare prepare, Finish finish) {
    wxSetAssertHandler(PrintWxAssert);
    wxApp::SetInstance(new wxApp());
    int wxArgc = 1;  // the command line is the benchmark library's, not the toolkit's
    if (!wxEntryStart(wxArgc, argv)) {
        std::fprintf(stderr, "cannot start the GUI toolkit (no display? run under xvfb-run -a)\n");
        return 1;
    }
    wxWindow* top = prepare();
    if (top == nullptr) {
        wxEntryCleanup();
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    MeanTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    finish(reporter.ms);

    top->Destroy();
    wxEntryCleanup();
    return 0;
}
