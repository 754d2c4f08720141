// Table and file commands, and the about box.
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "app/timery.h"
#include "core/engine.h"
#include "app/obsluga_uart.h"
#include "platform/os_layer.h"

namespace {

// Returns the global itself, not a copy: the directory passed to a save or load changes when that
// routine sets g_lastUsedDir, after its last use of it.
const wxString& ChosenDirectory() { return g_lastUsedDir.empty() ? g_startupDir : g_lastUsedDir; }

// Waits for a timer that was just stopped to report so, without hanging on one that never does.
void WaitStopped(wxTimer* timer) {
    // At most 100 sleeps of 1 ms, about a tenth of a second; a timer already stopped costs none.
    for (int i = 0; i < 100 && timer->IsRunning(); ++i) SleepMs(1);
}

}  // namespace

void CelsivaFrame::OnRefreshTool(wxCommandEvent& event) {
    if (event.GetId() != kRefreshToolId) return;
    const int page = g_pageNotebook->GetSelection();
    // The selection is a page index: 0 empties the table after a question, 1 refreshes the chart,
    // and any other page does nothing.
    if (page == 0)
        ObslugaUART().ClearResults();
    else if (page == 1)
        RefreshChartPanel();
    event.Skip();
}

void CelsivaFrame::OnSaveTool(wxCommandEvent& event) {
    if (event.GetId() != kSaveToolId) return;
    ObslugaUART().SaveMeasurementFile(ChosenDirectory());
    event.Skip();
}

void CelsivaFrame::OnOpenTool(wxCommandEvent& event) {
    if (event.GetId() != kOpenToolId) return;
    if (Engine::Instance().Linked()) {
        wxMessageDialog question(nullptr,
                                 wxString::FromUTF8("Odczyt pliku spowoduje przerwanie bieżących pomiarów\n"
                                                    "i usunięcie dotychczasowych wyników. Czy kontynuować?"),
                                 "Pytanie", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
        if (question.ShowModal() == wxID_NO) {
            event.Skip();
            return;
        }
        // The timers stop before the link does. The file dialog opened below runs an event loop,
        // in which a drain tick could still add rows to the table about to be replaced.
        Timery().StopChartTimer(wxString::FromUTF8("WŁĄCZ"), m_autoRefreshButton);
        WaitStopped(g_chartTimer);
        Timery().StopDrainTimer();
        WaitStopped(g_drainTimer);
        SleepMs(100);
        Engine::Instance().Stop(400);
    }
    // A link that was up is down by now, so cancelling the file dialog keeps the readings but does
    // not resume measuring.
    ObslugaUART().OpenMeasurementFile(ChosenDirectory());
    event.Skip();
}

void CelsivaFrame::OnInfoTool(wxCommandEvent& event) {
    if (event.GetId() != kInfoToolId) return;
    // The project has no web address yet, so the line that would carry it is left out.
    const wxString text = wxString::FromUTF8(
        "Program demonstracyjny dla\n"
        "8-kanałowego termometru PC\n"
        "    Celsiva     v.1.1\n"
        "\n"
        "opracowanie: Celsiva developers");
    wxMessageDialog about(nullptr, text, "Informacja o programie", wxOK | wxICON_INFORMATION);
    about.ShowModal();
    event.Skip();
}
