/*
 * Runs the GUI tests inside one process with an event loop that is made active but never run.
 * Events move only while a test calls PumpFor, directly or through PumpUntil, so timers and posted
 * events wait until then. SetUp and TearDown wrap each test in a new frame, with the globals reset
 * before it is built and after it is gone.
 */
#include "gui_harness.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/log.h>
#include <wx/timer.h>
#include <wx/toolbar.h>

#include "app/shared_state.h"
#include "data/reading_order.h"
#include "serial/link.h"
#include "platform/os_layer.h"

void PumpFor(int ms) {
    // The unsigned difference stays right when the tick counter wraps. The body runs at least
    // once, so PumpFor(0) still handles what is pending.
    const std::uint32_t start = TickCount();
    do {
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        while (loop->Pending()) loop->Dispatch();
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        SleepMs(1);
    } while (TickCount() - start < static_cast<std::uint32_t>(ms));
}

bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
    const std::uint32_t start = TickCount();
    while (!pred()) {
        // On timeout the predicate gets one last look, as the last pump may have fulfilled it.
        if (TickCount() - start >= static_cast<std::uint32_t>(timeoutMs)) return pred();
        PumpFor(2);
    }
    return true;
}

void ResetSharedState() {
    // Loops over the addresses of the globals, so that the null lands in them and not in a copy.
    for (wxTimer** t : {&g_searchTimer, &g_chartTimer, &g_drainTimer}) {
        if (*t != nullptr) {
            (*t)->Stop();
            delete *t;
            *t = nullptr;
        }
    }
    g_statusText = nullptr;
    g_resultsTable = nullptr;
    g_tablePage = nullptr;
    g_chartPanel = nullptr;
    g_progressGauge = nullptr;
    g_pageNotebook = nullptr;
    g_startupDir.clear();
    g_lastUsedDir.clear();
    Engine::Instance().ClearPort();
    SetReadings(0);
    g_sensorMask = 0;
}

void FrameTest::SetUp() {
    ResetSharedState();
    frame = new CelsivaFrame(nullptr);
    frame->Show(true);
    frame->DoStartupWork();
    PumpFor(50);
}

void FrameTest::TearDown() {
    // The link and its threads end before the frame they may report to, and the stopped timers
    // cannot fire during the pump below.
    WindowEngine().EndLink();
    WindowLink().WaitForThreads(3000);
    for (wxTimer* t : {g_searchTimer, g_chartTimer, g_drainTimer})
        if (t != nullptr) t->Stop();
    // Destroy() only queues a top-level window; the idle processing in PumpFor deletes it.
    frame->Destroy();
    PumpFor(20);
    ResetSharedState();
}

void FrameTest::ClickTool(int id) {
    wxCommandEvent ev(wxEVT_COMMAND_TOOL_CLICKED, id);
    ev.SetEventObject(id >= kSensor1ToolId ? frame->SensorToolbar() : frame->MainToolbar());
    frame->GetEventHandler()->ProcessEvent(ev);
}

namespace {
// A toolkit assert would open a dialog that nobody closes; make it a test failure instead.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    ADD_FAILURE() << "wx assert " << cond.utf8_str() << " in " << func.utf8_str() << " at " << file.utf8_str() << ":"
                  << line << ": " << msg.utf8_str();
}
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(FailOnAssert);
    wxLog::SetLogLevel(wxLOG_Info);  // every test frame re-registers the image handlers; not worth a line each
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "cannot start the GUI toolkit (no display?)\n");
        return 1;
    }
    // Otherwise deleting the last frame of a test would ask the application to exit.
    wxTheApp->SetExitOnFrameDelete(false);
    wxGUIEventLoop* loop = new wxGUIEventLoop();
    wxEventLoopBase::SetActive(loop);
    const int rc = RUN_ALL_TESTS();
    wxEventLoopBase::SetActive(nullptr);
    delete loop;
    wxEntryCleanup();
    return rc;
}
