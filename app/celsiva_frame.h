// The main window: GUIFrame's layout with every handler overridden. The
// handlers are thin; the work lives in ObslugaUART, Timery and Wykresy.
#pragma once

#include <wx/timer.h>

#include "ui/gui_frame.h"

class CelsivaFrame : public GUIFrame {
public:
    explicit CelsivaFrame(wxWindow* parent);
    ~CelsivaFrame() override;

    // Start-up work of the first activation; runs once whichever comes first,
    // the activation or the call right after the frame is shown.
    void DoStartupWork();

    void OnSearchTimer(wxTimerEvent& event);
    void OnChartTimer(wxTimerEvent& event);
    void OnDrainTimer(wxTimerEvent& event);

    wxButton* AutoRefreshButton() const { return m_autoRefreshButton; }
    wxToolBar* MainToolbar() const { return m_mainToolbar; }
    wxToolBar* SensorToolbar() const { return m_sensorToolbar; }

protected:
    void OnActivate(wxActivateEvent& event) override;
    void OnClose(wxCloseEvent& event) override;
    void OnSearchTool(wxCommandEvent& event) override;
    void OnMeasureTool(wxCommandEvent& event) override;
    void OnRefreshTool(wxCommandEvent& event) override;
    void OnSaveTool(wxCommandEvent& event) override;
    void OnOpenTool(wxCommandEvent& event) override;
    void OnInfoTool(wxCommandEvent& event) override;
    void OnPageChanged(wxNotebookEvent& event) override;
    void OnChartPaint(wxPaintEvent& event) override;
    void OnChartSize(wxSizeEvent& event) override;
    void OnSensor1Tool(wxCommandEvent& event) override;
    void OnSensor2Tool(wxCommandEvent& event) override;
    void OnSensor3Tool(wxCommandEvent& event) override;
    void OnSensor4Tool(wxCommandEvent& event) override;
    void OnSensor5Tool(wxCommandEvent& event) override;
    void OnSensor6Tool(wxCommandEvent& event) override;
    void OnSensor7Tool(wxCommandEvent& event) override;
    void OnSensor8Tool(wxCommandEvent& event) override;
    void OnAutoRefreshButton(wxCommandEvent& event) override;

private:
    void ToggleSensor(wxCommandEvent& event, int sensor);
};

// Repaint of the whole chart panel, background erased.
void RefreshChartPanel();
// The pointer, wheel and keys that explore the chart (zoom, pan, readout,
// picture), bound on the chart panel and the frame.
void BindChartExploring(wxWindow* frame);
// The chart picture's save dialog and file (also the context menu's command).
void SaveChartPicture();
// Id of the context menu's picture command.
constexpr int kSaveChartPictureId = 6613;
