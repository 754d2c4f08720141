#include "app/celsiva_frame.h"

#include <wx/filefn.h>
#include <wx/image.h>

#ifndef _WIN32
#include "app/history_frame.h"
#endif
#include "app/alarm_dialog.h"
#include "app/link_front.h"
#include "app/shared_state.h"
#include "app/timery.h"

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
}

void CelsivaFrame::OnActivate(wxActivateEvent& event) {
    DoStartupWork();
    // The toolkit's own handling (giving the focus back to the control that
    // had it) must still run.
    event.Skip();
}
