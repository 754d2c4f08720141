#include "app/celsiva_frame.h"

#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/msgdlg.h>

#ifndef _WIN32
#include "app/history_frame.h"
#endif
#include "app/alarm_dialog.h"
#include "app/link_front.h"
#include "app/shared_state.h"
#include "app/timery.h"
#include "app/window_feeds.h"

CelsivaFrame::CelsivaFrame(wxWindow* parent)
    : GUIFrame(parent, wxID_ANY, "Celsiva", wxDefaultPosition, wxSize(800, 620),
               wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL) {
    g_statusText = m_statusText;
    g_resultsTable = m_resultsTable;
    g_tablePage = m_tablePage;
    g_chartPanel = m_chartPanel;
    g_progressGauge = m_progressGauge;
    g_pageNotebook = m_pageNotebook;
    BindChartExploring(this);
    BindAlarmsDialog(this);
#ifndef _WIN32
    BindHistoryWindow(this);
#endif
    AttachWindowToEngine();
}

CelsivaFrame::~CelsivaFrame() {}

void CelsivaFrame::DoStartupWork() {
    if (g_searchTimer != nullptr) return;
    wxInitAllImageHandlers();
    CreateTimers(this);
    g_startupDir = wxGetCwd();
    // A configuration file with an error is not used: its alarms are off.
    // Told once the window is on screen, not only on standard error.
    const std::string problem = WindowFeeds::Get().TakeLoadProblem();
    if (!problem.empty()) {
        CallAfter([this, problem] {
            wxMessageDialog box(this, wxString::FromUTF8(problem), wxString::FromUTF8("Błąd w pliku konfiguracji"),
                                wxOK | wxICON_WARNING);
            box.ShowModal();
        });
    }
}

void CelsivaFrame::OnActivate(wxActivateEvent& event) {
    DoStartupWork();
    // The toolkit's own handling (giving the focus back to the control that
    // had it) must still run.
    event.Skip();
}
