// Chart commands: painting, repaint requests, sensor tools, automatic refresh.
#include <wx/dcclient.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/timer.h>

#include "ui/file_path.h"
#include "app/alarm_dialog.h"
#ifndef _WIN32
#include "app/history_frame.h"
#endif
#include "app/celsiva_frame.h"
#include "app/message_boxes.h"
#include "app/shared_state.h"
#include "app/timery.h"
#include "chart/chart_explorer.h"
#include "chart/chart_view.h"
#include "chart/wykresy.h"
#include "data/reading_order.h"
#include "data/save_name.h"

namespace {
const char* const kAutoRefreshOff = "WŁĄCZ";  // label while automatic refresh is off
const char* const kAutoRefreshOn = "WYŁĄCZ";
}  // namespace

void RefreshChartPanel() {
    if (g_chartPanel == nullptr) return;
    // Until the paint comes, a pointer move must not put the old image back.
    Chart().explorer.fullDrawPending = true;
    g_chartPanel->Refresh(true, nullptr);
}

void CelsivaFrame::OnPageChanged(wxNotebookEvent& event) {
    // The event comes after the change: its selection is the page now shown.
    // The chart is redrawn when the chart page comes into view, not when the
    // table page does.
    if (event.GetSelection() == 1) RefreshChartPanel();
    event.Skip();
}

void CelsivaFrame::OnChartPaint(wxPaintEvent& event) {
    wxPaintDC dc(g_chartPanel);
    PaintChartPanel(dc, g_chartPanel->GetClientSize());
    event.Skip();
}

namespace {

// Paints the panel now: a new chart, or with overlayOnly just the readout
// moved over the kept image.
void RepaintChartNow(bool overlayOnly) {
    if (g_chartPanel == nullptr) return;
    Chart().explorer.overlayOnly = overlayOnly;
    g_chartPanel->Refresh(false, nullptr);
    g_chartPanel->Update();
}

void SetChartView(const ChartView& view) {
    if (view == Chart().view) return;
    Chart().view = view;
    RepaintChartNow(false);
}

void OnChartMotion(wxMouseEvent& event) {
    ChartExplorer& e = Chart().explorer;
    e.pointer = event.GetPosition();
    if (e.dragging && event.LeftIsDown()) {
        SetChartView(PanView(e.dragStartView, HeldReadings(),
                             DragReadings(e.pointer.x - e.dragStartX, e.last.xScale)));
    }
    const bool inside = OnPlotArea(e.pointer);
    if (inside || e.pointerInside) {
        e.pointerInside = inside;
        RepaintChartNow(true);
    }
    event.Skip();
}

void OnChartLeave(wxMouseEvent& event) {
    if (Chart().explorer.pointerInside) {
        Chart().explorer.pointerInside = false;
        RepaintChartNow(true);
    }
    event.Skip();
}

void OnChartWheel(wxMouseEvent& event) {
    const int delta = event.GetWheelDelta() > 0 ? event.GetWheelDelta() : 120;
    const int steps = event.GetWheelRotation() / delta;
    if (event.GetWheelAxis() == wxMOUSE_WHEEL_VERTICAL && steps != 0 && OnPlotArea(event.GetPosition())) {
        Chart().explorer.pointer = event.GetPosition();
        Chart().explorer.pointerInside = true;
        SetChartView(ZoomView(Chart().explorer.last.view, HeldReadings(), ReadingUnder(event.GetX()), steps));
    }
    event.Skip();
}

void OnChartLeftDown(wxMouseEvent& event) {
    ChartExplorer& e = Chart().explorer;
    if (OnPlotArea(event.GetPosition())) {
        e.dragging = true;
        e.dragStartX = event.GetX();
        e.dragStartView = e.last.view;
        if (!g_chartPanel->HasCapture()) g_chartPanel->CaptureMouse();
    }
    g_chartPanel->SetFocus();
    event.Skip();
}

void EndDrag() {
    Chart().explorer.dragging = false;
    if (g_chartPanel != nullptr && g_chartPanel->HasCapture()) g_chartPanel->ReleaseMouse();
}

void OnChartLeftUp(wxMouseEvent& event) {
    EndDrag();
    event.Skip();
}

void OnChartDoubleClick(wxMouseEvent& event) {
    EndDrag();
    SetChartView(WholeView(HeldReadings()));
    event.Skip();
}

void OnChartCharHook(wxKeyEvent& event) {
    // Escape on the chart page returns to the whole table; any other key,
    // or Escape elsewhere, goes on as usual.
    if (event.GetKeyCode() == WXK_ESCAPE && g_pageNotebook != nullptr && g_pageNotebook->GetSelection() == 1 &&
        !Chart().view.whole) {
        EndDrag();
        SetChartView(WholeView(HeldReadings()));
        return;
    }
    event.Skip();
}

void OnChartCaptureLost(wxMouseCaptureLostEvent&) { Chart().explorer.dragging = false; }

const int kSavePictureId = kSaveChartPictureId;

void OnChartContextMenu(wxContextMenuEvent& event) {
    wxMenu menu;
    menu.Append(kSavePictureId, wxString::FromUTF8("Zapisz wykres jako PNG…"));
    menu.Enable(kSavePictureId, Chart().explorer.last.drawn);
    menu.Append(kAlarmsDialogId, wxString::FromUTF8("Alarmy…\tCtrl+Shift+A"));
#ifndef _WIN32
    menu.Append(kHistoryWindowId, wxString::FromUTF8("Historia…\tCtrl+H"));
#endif
    g_chartPanel->PopupMenu(&menu);
    (void)event;
}

}  // namespace

void SaveChartPicture() {
    const wxString directory = g_lastUsedDir.empty() ? g_startupDir : g_lastUsedDir;
    wxFileDialog dialog(g_chartPanel, wxString::FromUTF8("Zapis wykresu do pliku PNG"), directory, "Celsiva_wykres",
                        "PNG (*.png)|*.png", wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize,
                        "filedlg");
    if (dialog.ShowModal() != wxID_OK) return;
    g_lastUsedDir = dialog.GetDirectory();
    const wxString chosen = dialog.GetPath();
    // A picture's name ends in ".png"; a measurement or spreadsheet file's
    // name never receives one.
    const wxString path = wxString::FromUTF8(WithTypeExtension(std::string(chosen.utf8_str()), ".png", {"", ".txt", ".csv"}));
    if (!MayWriteTo(path, chosen)) return;
    std::string reason;
    if (!SaveChartPng(FilePathBytes(path), reason))
        ShowErrorBox(wxString::FromUTF8("Nie udało się zapisać pliku\n") + path + "\n" + wxString::FromUTF8(reason.c_str()));
}

void BindChartExploring(wxWindow* frame) {
    wxWindow* panel = g_chartPanel;
    panel->Bind(wxEVT_MOTION, OnChartMotion);
    panel->Bind(wxEVT_LEAVE_WINDOW, OnChartLeave);
    panel->Bind(wxEVT_MOUSEWHEEL, OnChartWheel);
    panel->Bind(wxEVT_LEFT_DOWN, OnChartLeftDown);
    panel->Bind(wxEVT_LEFT_UP, OnChartLeftUp);
    panel->Bind(wxEVT_LEFT_DCLICK, OnChartDoubleClick);
    panel->Bind(wxEVT_MOUSE_CAPTURE_LOST, OnChartCaptureLost);
    panel->Bind(wxEVT_CONTEXT_MENU, OnChartContextMenu);
    panel->Bind(wxEVT_MENU, [](wxCommandEvent&) { SaveChartPicture(); }, kSavePictureId);
    frame->Bind(wxEVT_CHAR_HOOK, OnChartCharHook);
    // The kept image and the view belong to this panel: gone with it.
    panel->Bind(wxEVT_DESTROY, [panel](wxWindowDestroyEvent& event) {
        if (event.GetWindow() == panel) {
            Chart().explorer = ChartExplorer();
            Chart().view = ChartView();
        }
        event.Skip();
    });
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
        SetAutoRefreshLabel(m_autoRefreshButton, wxString::FromUTF8(kAutoRefreshOn));
        g_chartTimer->Start(5000, wxTIMER_ONE_SHOT);
    } else {
        SetAutoRefreshLabel(m_autoRefreshButton, wxString::FromUTF8(kAutoRefreshOff));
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
        Chart().explorer.fullDrawPending = true;
        g_chartPanel->Refresh(false, nullptr);
        g_chartPanel->Update();
    }
    g_chartTimer->Start(5000, wxTIMER_ONE_SHOT);
}
