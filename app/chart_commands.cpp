// Chart commands: painting, repaint requests, sensor tools, automatic refresh.
#include <wx/dcclient.h>
#include <wx/timer.h>

#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "chart/wykresy.h"

namespace {
const char* const kAutoRefreshOff = "WŁĄCZ";  // label while automatic refresh is off
const char* const kAutoRefreshOn = "WYŁĄCZ";
}  // namespace

void RefreshChartPanel() {
    if (g_chartPanel != nullptr) g_chartPanel->Refresh(true, nullptr);
}

void CelsivaFrame::OnPageChanged(wxNotebookEvent& event) {
    if (g_pageNotebook->GetSelection() == 0) RefreshChartPanel();
    event.Skip();
}

void CelsivaFrame::OnChartPaint(wxPaintEvent& event) {
    wxPaintDC dc(g_chartPanel);
    Wykresy().DrawChart(dc);
    event.Skip();
}

void CelsivaFrame::OnChartSize(wxSizeEvent& event) {
    RefreshChartPanel();
    event.Skip();
}

void CelsivaFrame::ToggleSensor(wxCommandEvent& event, int sensor) {
    if (event.GetId() != kSensor1ToolId + sensor - 1) return;
    g_sensorMask ^= (1u << (sensor - 1));
    RefreshChartPanel();
    event.Skip();
}

void CelsivaFrame::OnSensor1Tool(wxCommandEvent& event) { ToggleSensor(event, 1); }
void CelsivaFrame::OnSensor2Tool(wxCommandEvent& event) { ToggleSensor(event, 2); }
void CelsivaFrame::OnSensor3Tool(wxCommandEvent& event) { ToggleSensor(event, 3); }
void CelsivaFrame::OnSensor4Tool(wxCommandEvent& event) { ToggleSensor(event, 4); }
void CelsivaFrame::OnSensor5Tool(wxCommandEvent& event) { ToggleSensor(event, 5); }
void CelsivaFrame::OnSensor6Tool(wxCommandEvent& event) { ToggleSensor(event, 6); }
void CelsivaFrame::OnSensor7Tool(wxCommandEvent& event) { ToggleSensor(event, 7); }
void CelsivaFrame::OnSensor8Tool(wxCommandEvent& event) { ToggleSensor(event, 8); }

void CelsivaFrame::OnAutoRefreshButton(wxCommandEvent& event) {
    if (m_autoRefreshButton->GetLabel() == wxString::FromUTF8(kAutoRefreshOff)) {
        RefreshChartPanel();
        m_autoRefreshButton->SetLabel(wxString::FromUTF8(kAutoRefreshOn));
        g_chartTimer->Start(5000, wxTIMER_ONE_SHOT);
    } else {
        m_autoRefreshButton->SetLabel(wxString::FromUTF8(kAutoRefreshOff));
        g_chartTimer->Stop();
    }
    event.Skip();
}

void CelsivaFrame::OnChartTimer(wxTimerEvent& /*event*/) {
    if (m_autoRefreshButton->GetLabel() == wxString::FromUTF8(kAutoRefreshOff)) return;
    // Drawing through a wxClientDC outside a paint event does not reach the
    // screen with GTK 3 (the next frame the compositor shows is the last
    // painted one), so the same chart is drawn through an immediate paint.
    if (g_chartPanel != nullptr) {
        g_chartPanel->Refresh(false, nullptr);
        g_chartPanel->Update();
    }
    g_chartTimer->Start(5000, wxTIMER_ONE_SHOT);
}
