// The window "Historia": the history store's readings over a calendar time
// axis, a window of its own beside the main one (opened from the table's and
// the chart's context menus and with Ctrl+H). It reads the store the window's
// writer fills (app/window_feeds.h) and re-reads it every few seconds, so a
// view that ends now moves with new readings.
#pragma once

#include <cstdint>
#include <string>

#include <wx/frame.h>

#include "chart/history_axis.h"
#include "core/history_store.h"

class wxBitmap;
class wxCheckBox;
class wxChoice;
class wxPanel;
class wxTextCtrl;
class wxTimer;
class wxMemoryDC;

constexpr int kHistoryWindowId = 6615;
// The window's controls, by name (tests): "historyPreset", "historyFrom",
// "historyTo", "historyShow", "historyPng", "historyCsv", "historySensor1".."8",
// "historyPlot".

class HistoryFrame : public wxFrame {
public:
    // storePath: the store's file (it may not exist yet).
    HistoryFrame(wxWindow* parent, const std::string& storePath);
    ~HistoryFrame() override;

    const HistoryView& View() const { return view_; }
    bool HasHistory() const { return hasHistory_; }
    // Shows a preset's range (as its choice does).
    void ShowPreset(HistoryPreset preset);
    void ShowRange(const HistoryView& view);
    // Re-reads the store (the live timer's work).
    void Reload();
    // The drawing of the view at a size, without the readout (PNG export).
    wxBitmap Draw(int width, int height);
    // Writes the view as PNG, or as CSV of the readings or of the buckets.
    bool SavePng(const std::string& path, std::string* error);
    bool SaveCsv(const std::string& path, bool buckets, bool semicolon, std::string* error);

private:
    void Query(int widthPx);
    void Paint(wxMemoryDC& memory, int width, int height, bool readout);
    void OnPaint();
    void OnTimer();
    void OnExportPng();
    void OnExportCsv();
    void OnShowFromTo();
    void ShowViewInFields();

    std::string storePath_;
    HistoryStore store_;
    bool hasHistory_ = false;
    std::int64_t firstMs_ = 0;
    HistoryView view_;
    bool follow_ = true;  // the view ends now and moves with it
    unsigned sensors_ = 0xFF;
    HistoryResult result_;
    int queriedWidth_ = 0;
    HistoryView queriedView_;
    wxPanel* plot_ = nullptr;
    wxChoice* preset_ = nullptr;
    wxTextCtrl* from_ = nullptr;
    wxTextCtrl* to_ = nullptr;
    wxCheckBox* sensorBoxes_[kHistorySensors] = {};
    wxTimer* timer_ = nullptr;
    bool pointerInside_ = false;
    int pointerX_ = 0, pointerY_ = 0;
    bool dragging_ = false;
    int dragX_ = 0;
    HistoryView dragView_;
};

// The open history window, or nullptr.
HistoryFrame* OpenHistoryFrame();
// Opens it (or brings it forward) for the window's store.
void ShowHistoryWindow(wxWindow* parent);
// Ctrl+H on frame and the menus' item opens it.
void BindHistoryWindow(wxWindow* frame);
