// Layout base of the main window: builds every control and binds twenty
// virtual handlers whose default bodies only skip the event.
#pragma once

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/grid.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>

enum ToolId {
    kSearchToolId = 1000,
    kMeasureToolId = 1001,
    kRefreshToolId = 1002,
    kSaveToolId = 1003,
    kOpenToolId = 1004,
    kInfoToolId = 1005,
    kSensor1ToolId = 1006,  // sensor n: 1005 + n
    kSensor8ToolId = 1013,
};

class GUIFrame : public wxFrame {
public:
    GUIFrame(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
             const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(800, 620),
             long style = wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL);
    ~GUIFrame() override;

    // Lays the controls out, except into a client area too small to hold the
    // main toolbar (see the definition).
    bool Layout() override;
    // Lays the chart page's row of controls out again after the auto-refresh
    // button's label changed: the button takes the size its label needs.
    void FitChartControls();

protected:
    wxToolBar* m_mainToolbar;
    wxNotebook* m_pageNotebook;
    wxPanel* m_tablePage;
    wxStaticText* m_titleText;
    wxGrid* m_resultsTable;
    wxTextCtrl* m_statusText;
    wxStaticText* m_portSettingsCaption;
    wxPanel* m_chartPage;
    wxPanel* m_chartPanel;
    wxToolBar* m_sensorToolbar;
    wxStaticText* m_autoRefreshCaption;
    wxButton* m_autoRefreshButton;
    wxGauge* m_progressGauge;

    virtual void OnActivate(wxActivateEvent& event) { event.Skip(); }
    virtual void OnClose(wxCloseEvent& event) { event.Skip(); }
    virtual void OnSearchTool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnMeasureTool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnRefreshTool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSaveTool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnOpenTool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnInfoTool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnPageChanged(wxNotebookEvent& event) { event.Skip(); }
    virtual void OnChartPaint(wxPaintEvent& event) { event.Skip(); }
    virtual void OnChartSize(wxSizeEvent& event) { event.Skip(); }
    virtual void OnSensor1Tool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSensor2Tool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSensor3Tool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSensor4Tool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSensor5Tool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSensor6Tool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSensor7Tool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSensor8Tool(wxCommandEvent& event) { event.Skip(); }
    virtual void OnAutoRefreshButton(wxCommandEvent& event) { event.Skip(); }

private:
    void BindHandlers(bool connect);
    void OnChartPageSize(wxSizeEvent& event);

    wxSizerItem* m_controlsGap = nullptr;  // the gap before the auto-refresh caption
    wxSizer* m_controlsSizer = nullptr;
};

// Where the toolbar bitmaps are: "Ikony" under the working directory, else
// beside the executable, else the installed data directory.
wxString FindIconDirectory();
