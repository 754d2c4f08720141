// Link and window commands, and the three timer handlers.
#include <cstdio>
#include <wx/timer.h>

#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "app/timery.h"
#include "app/window_feeds.h"
#include "core/engine.h"
#include "app/recording_ui.h"
#include "data/results_grid_table.h"
#include "platform/os_layer.h"

void CelsivaFrame::OnClose(wxCloseEvent& /*event*/) {
    if (g_searchTimer != nullptr && g_searchTimer->IsRunning()) Timery().StopSearchTimer();
    if (g_chartTimer != nullptr && g_chartTimer->IsRunning()) Timery().StopChartTimer(wxEmptyString, nullptr);
    if (g_drainTimer != nullptr && g_drainTimer->IsRunning()) Timery().StopDrainTimer();
    const bool released = Engine::Instance().Stop(400);
    // A broker named in the configuration hears "offline" now, not only by the Last Will.
    WindowFeeds::Get().Close(500);
    if (!released) {
        // The receive thread is stuck in a call on a wedged adapter and
        // cannot be stopped. Were the process to end the ordinary way, the
        // toolkit would free its thread bookkeeping under it, and the thread
        // would crash the exit when its call returns. The window goes now and
        // the process leaves without running exit-time destructors; the
        // kernel closes the port.
        Hide();
        FinishRecording();  // the readings received so far are on disk all the same
        std::fputs("celsiva: the serial port did not answer; closing without waiting for it\n", stderr);
        std::fflush(nullptr);
        _exit(0);
    }
    Destroy();  // never vetoed
}

void CelsivaFrame::OnSearchTool(wxCommandEvent& event) {
    if (event.GetId() != kSearchToolId) return;
    if (g_searchTimer != nullptr && g_searchTimer->IsRunning()) Timery().StopSearchTimer();
    SleepMs(200);
    Engine::Instance().StartSearch();
    event.Skip();
}

void CelsivaFrame::OnMeasureTool(wxCommandEvent& event) {
    if (event.GetId() != kMeasureToolId) return;
    Engine& engine = Engine::Instance();
    // A press during the search is kept for the link it brings.
    if (g_statusText->GetLineText(0).Contains("OK") || engine.Searching()) {
        engine.RequestMeasurement();
        event.Skip();
    }
}

void CelsivaFrame::OnSearchTimer(wxTimerEvent& /*event*/) { Engine::Instance().SearchTick(); }

void CelsivaFrame::OnDrainTimer(wxTimerEvent& /*event*/) {
    Engine::Instance().DrainTick();
    // Rows held back from the grid come once the end of the table is in view,
    // also when a scroll or a resize, not a reading, brought it there.
    if (ResultsGridTable* model = ResultsModel()) model->AnnounceIfTheyShow();
}
