// Small pieces the benchmark programs share (the clocks are the tests'
// support's): the run length and the
// toolkit's own event loop run for a while, as the program runs it.
#pragma once


#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <wx/app.h>

#include <wx/evtloop.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "support/clock.h"

// A run's length in seconds; CELSIVA_BENCH_SECONDS shortens it for a quick look.
inline int Seconds(int normal) {
    const char* s = std::getenv("CELSIVA_BENCH_SECONDS");
    return s != nullptr && std::atoi(s) > 0 ? std::min(normal, std::atoi(s)) : normal;
}

// For benchmarks that build their own windows: starts the toolkit with a
// plain wxApp, runs the benchmarks chosen on the command line and closes it.
inline int RunBenchmarksInToolkit(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    wxApp::SetInstance(new wxApp());
    int wxArgc = 1;  // the command line is the benchmark library's, not the toolkit's
    if (!wxEntryStart(wxArgc, argv)) {
        std::fprintf(stderr, "cannot start the GUI toolkit (no display? run under xvfb-run -a)\n");
        return 1;
    }
    wxTheApp->SetExitOnFrameDelete(false);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxEntryCleanup();
    return 0;
}

class LoopExit : public wxTimer {
public:
    explicit LoopExit(wxEventLoopBase* loop) : loop_(loop) {}
    void Notify() override { loop_->Exit(); }

private:
    wxEventLoopBase* loop_;
};

// Runs the toolkit's own event loop for ms milliseconds.
inline void RunEventLoop(int ms) {
    wxGUIEventLoop loop;
    LoopExit exit(&loop);
    exit.StartOnce(ms);
    loop.Run();
}

// Presses the frame's search tool and runs the event loop until the link is up
// (the probe's answer is read from the search timer's ticks), 5 s at most.
inline bool SearchUntilLinked(CelsivaFrame* frame) {
    wxCommandEvent search(wxEVT_COMMAND_TOOL_CLICKED, kSearchToolId);
    search.SetEventObject(frame->MainToolbar());
    frame->GetEventHandler()->ProcessEvent(search);
    for (int waited = 0; waited < 5000 && !g_statusText->GetValue().EndsWith("  OK"); waited += 50) RunEventLoop(50);
    return g_statusText->GetValue().EndsWith("  OK");
}
