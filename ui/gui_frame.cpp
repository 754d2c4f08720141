/*
 * Builds the main window, a frame with an icon toolbar, a two-page notebook (results grid and
 * chart) and a progress bar, and wires its events to virtual handlers. The constructor finds the
 * icon directory once, creates the controls from top to bottom and calls BindHandlers last, when
 * the controls it connects to exist. The destructor runs the same binding code in reverse mode.
 * After that, two layout overrides are at work: Layout refuses a client area smaller than the main
 * toolbar, and OnChartPageSize narrows a spacer so that the chart page's row of controls fits its
 * width.
 */
#include "ui/gui_frame.h"

#include "data/results_grid_table.h"

#include <algorithm>

#include <wx/filename.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>

namespace {

// The gap between the sensor tools and the auto-refresh caption.
constexpr int kControlsGap = 150;

// One main toolbar button: the command id that BindHandlers connects, the bitmap's name inside the
// icon directory, and the tooltip, which AddTool decodes from UTF-8.
struct ToolSpec {
    int id;
    const char* file;
    const char* help;  // UTF-8
};

// The order here is the order of the buttons on the toolbar. A new entry also needs its own tool()
// line in BindHandlers, or clicking it reaches no handler.
const ToolSpec kMainTools[] = {
    {kSearchToolId, "polacz.bmp", "automatyczne wyszukiwanie podłączonych termometrów"},
    {kMeasureToolId, "pomiar.bmp", "ręczne wyzwalanie pomiaru"},
    {kRefreshToolId, "odswiez.bmp", "odśwież"},
    {kSaveToolId, "zapisz.bmp", "zapis pliku pomiarów na dysk"},
    {kOpenToolId, "odtworz.bmp", "odczyt z dysku pliku pomiarów"},
    {kInfoToolId, "info.bmp", "informacje o programie"},
};

// A bitmap that is missing or unreadable must not stop the window from being
// built: the tool then shows a blank image of the usual size.
wxBitmap LoadToolBitmap(const wxString& dir, const char* file) {
    // Existence is tested first so that a missing icon goes straight to the blank image without a
    // load attempt; a file that exists but can't be decoded fails IsOk and ends there too.
    const wxString path = dir + wxFILE_SEP_PATH + file;
    if (wxFileName::FileExists(path)) {
        wxBitmap bmp(path, wxBITMAP_TYPE_ANY);
        if (bmp.IsOk()) return bmp;
    }
    wxBitmap blank(24, 24);
    return blank;
}

// The label "tool" isn't displayed, since neither toolbar has the wxTB_TEXT style; what the user
// reads is the help text, passed as the tooltip. The null bitmap leaves the disabled look to the
// toolkit.
void AddTool(wxToolBar* bar, const wxString& dir, int id, const char* file, const char* help) {
    bar->AddTool(id, "tool", LoadToolBitmap(dir, file), wxNullBitmap, wxITEM_NORMAL,
                 wxString::FromUTF8(help), wxEmptyString);
}

}  // namespace

// Tries the candidates in order and returns the first directory that exists. Its contents aren't
// checked, so an "Ikony" under the working directory wins even if it lacks some bitmaps;
// LoadToolBitmap then fills in blanks.
wxString FindIconDirectory() {
    if (wxFileName::DirExists("Ikony")) return "Ikony";
    // The executable's own name is held as the file part, so AppendDir adds to its directory and
    // GetPath later drops the name.
    wxFileName besideExe(wxStandardPaths::Get().GetExecutablePath());
    besideExe.AppendDir("Ikony");
    if (besideExe.DirExists()) return besideExe.GetPath();
    const wxString installed = wxString(CELSIVA_DATADIR) + "/Ikony";
    if (wxFileName::DirExists(installed)) return installed;
    // An installation moved to another prefix: <prefix>/bin/celsiva, <prefix>/share/celsiva/Ikony.
    wxFileName relocated(wxStandardPaths::Get().GetExecutablePath());
    // Drops the executable's directory before going down again: /opt/x/bin/celsiva becomes /opt/x,
    // then /opt/x/share/celsiva/Ikony.
    relocated.RemoveLastDir();
    relocated.AppendDir("share");
    relocated.AppendDir("celsiva");
    relocated.AppendDir("Ikony");
    if (relocated.DirExists()) return relocated.GetPath();
    // Nothing was found, yet the caller still gets a usable string: the bitmap lookups under it
    // fail and the buttons come out blank.
    return "Ikony";
}

GUIFrame::GUIFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                   const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style, "frame") {
    SetSizeHints(wxSize(800, 620), wxDefaultSize);
    const wxString iconDir = FindIconDirectory();

    wxBoxSizer* frameSizer = new wxBoxSizer(wxVERTICAL);

    m_mainToolbar = new wxToolBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTB_HORIZONTAL,
                                  "toolbar");
    for (const ToolSpec& t : kMainTools) AddTool(m_mainToolbar, iconDir, t.id, t.file, t.help);
    // Realize has to follow the last AddTool, because it is what makes the added tools take their
    // place on the bar.
    m_mainToolbar->Realize();
    frameSizer->Add(m_mainToolbar, 0, wxEXPAND, 0);

    m_pageNotebook = new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "notebook");

    // Table page.
    m_tablePage = new wxPanel(m_pageNotebook, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL, "panel");
    m_tablePage->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INACTIVEBORDER));
    wxBoxSizer* tableSizer = new wxBoxSizer(wxVERTICAL);

    m_titleText = new wxStaticText(m_tablePage, wxID_ANY, wxString::FromUTF8("Celsiva 8-kanałowy termometr PC"),
                                   wxDefaultPosition, wxDefaultSize, 0, "staticText");
    m_titleText->Wrap(-1);
    m_titleText->SetFont(wxFont(20, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false,
                                wxEmptyString));
    tableSizer->Add(m_titleText, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    wxBoxSizer* gridSizer = new wxBoxSizer(wxVERTICAL);
    m_resultsTable = new wxGrid(m_tablePage, wxID_ANY, wxDefaultPosition, wxSize(-1, 400),
                                wxVSCROLL | wxSIMPLE_BORDER, "grid");
    // The table must be set before the sizes and labels below, which refer to its columns and
    // rows. Passing true hands the table to the grid, which deletes it.
    m_resultsTable->SetTable(new ResultsGridTable(20, 10), true, wxGrid::wxGridSelectCells);
    m_resultsTable->EnableEditing(false);
    m_resultsTable->EnableGridLines(true);
    m_resultsTable->EnableDragGridSize(false);
    m_resultsTable->SetMargins(0, 0);
    m_resultsTable->SetColSize(0, 60);
    m_resultsTable->SetColSize(1, 90);
    // Columns 2 to 8 hold sensors 1 to 7; the last sensor is in column 9. With the row labels the
    // widths come to 50 + 60 + 90 + 7 x 70 + 80 = 770, within the frame's minimum width of 800.
    for (int c = 2; c <= 8; ++c) m_resultsTable->SetColSize(c, 70);
    m_resultsTable->SetColSize(9, 80);
    m_resultsTable->EnableDragColMove(false);
    m_resultsTable->EnableDragColSize(false);
    m_resultsTable->SetColLabelSize(30);
    static const char* const kColumnLabels[10] = {"numer",    "czas",     "czujnik1", "czujnik2", "czujnik3",
                                                  "czujnik4", "czujnik5", "czujnik6", "czujnik7", "czujnik8"};
    for (int c = 0; c < 10; ++c) m_resultsTable->SetColLabelValue(c, kColumnLabels[c]);
    m_resultsTable->SetColLabelAlignment(wxALIGN_CENTRE, wxALIGN_CENTRE);
    // Twenty rows of 17 and the 30 of the column labels make 370, so all rows fit in the fixed
    // height of 400 set below.
    for (int r = 0; r < 20; ++r) m_resultsTable->SetRowSize(r, 17);
    m_resultsTable->EnableDragRowSize(false);
    m_resultsTable->SetRowLabelSize(50);
    m_resultsTable->SetRowLabelAlignment(wxALIGN_CENTRE, wxALIGN_CENTRE);
    m_resultsTable->SetDefaultCellAlignment(wxALIGN_LEFT, wxALIGN_TOP);
    m_resultsTable->SetMinSize(wxSize(-1, 400));
    m_resultsTable->SetMaxSize(wxSize(-1, 400));
    // Centring is meaningless with wxEXPAND (and the toolkit asserts on the pair).
    gridSizer->Add(m_resultsTable, 1, wxEXPAND | wxALL, 2);
    tableSizer->Add(gridSizer, 0, 0, 0);

    // This spacer, the status row and the spacer after it each have proportion 1, so they share
    // the height left under the grid and keep the status row away from both edges.
    tableSizer->Add(0, 0, 1, wxEXPAND, 0);

    wxBoxSizer* statusSizer = new wxBoxSizer(wxHORIZONTAL);
    m_statusText = new wxTextCtrl(m_tablePage, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_READONLY, wxDefaultValidator, "text");
    m_statusText->SetFont(wxFont(10, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    m_statusText->SetForegroundColour(wxColour(255, 0, 255));
    m_statusText->SetMinSize(wxSize(150, -1));
    statusSizer->Add(m_statusText, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    m_portSettingsCaption = new wxStaticText(m_tablePage, wxID_ANY,
                                             wxString::FromUTF8("19200,n,8,1 bez kontroli przepływu"),
                                             wxDefaultPosition, wxDefaultSize, 0, "staticText");
    m_portSettingsCaption->Wrap(-1);
    m_portSettingsCaption->SetFont(wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_DEFAULT,
                                          wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
    statusSizer->Add(m_portSettingsCaption, 0, wxTOP | wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
    tableSizer->Add(statusSizer, 1, wxEXPAND, 0);

    tableSizer->Add(0, 0, 1, wxEXPAND, 0);

    m_tablePage->SetSizer(tableSizer);
    m_tablePage->Layout();
    tableSizer->Fit(m_tablePage);
    m_pageNotebook->AddPage(m_tablePage, "Tryb Tekstowy", true);

    // Chart page.
    m_chartPage = new wxPanel(m_pageNotebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                              "panel");
    m_chartPage->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INACTIVEBORDER));
    wxBoxSizer* chartSizer = new wxBoxSizer(wxVERTICAL);

    m_chartPanel = new wxPanel(m_chartPage, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                               wxSUNKEN_BORDER | wxTAB_TRAVERSAL, "panel");
    m_chartPanel->SetBackgroundColour(wxColour(0, 0, 0));
    chartSizer->Add(m_chartPanel, 1, wxEXPAND | wxALL, 5);

    wxBoxSizer* controlsSizer = new wxBoxSizer(wxHORIZONTAL);
    m_sensorToolbar = new wxToolBar(m_chartPage, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTB_HORIZONTAL,
                                    "toolbar");
    // Sensor n gets id kSensor1ToolId + n - 1, so n = 8 gives 1013, which is kSensor8ToolId.
    // BindHandlers relies on these ids being consecutive.
    for (int n = 1; n <= 8; ++n) {
        if (n > 1) m_sensorToolbar->AddSeparator();
        const std::string file = "termometr_" + std::to_string(n) + ".bmp";
        const std::string help = "czujnik " + std::to_string(n);
        AddTool(m_sensorToolbar, iconDir, kSensor1ToolId + n - 1, file.c_str(), help.c_str());
    }
    m_sensorToolbar->Realize();
    controlsSizer->Add(m_sensorToolbar, 0, wxEXPAND, 0);
    // The sizer owns the returned item; the member only points to it so that OnChartPageSize can
    // change its width.
    m_controlsGap = controlsSizer->Add(kControlsGap, 0, 0, wxEXPAND, 0);
    m_controlsSizer = controlsSizer;

    wxBoxSizer* refreshSizer = new wxBoxSizer(wxHORIZONTAL);
    m_autoRefreshCaption = new wxStaticText(m_chartPage, wxID_ANY, wxString::FromUTF8("automatyczne odświeżanie"),
                                            wxDefaultPosition, wxDefaultSize, 0, "staticText");
    m_autoRefreshCaption->Wrap(-1);
    refreshSizer->Add(m_autoRefreshCaption, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    m_autoRefreshButton = new wxButton(m_chartPage, wxID_ANY, wxString::FromUTF8("WŁĄCZ"), wxDefaultPosition,
                                       wxDefaultSize, 0, wxDefaultValidator, "button");
    m_autoRefreshButton->SetFont(wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false,
                                        "Tahoma"));
    refreshSizer->Add(m_autoRefreshButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    controlsSizer->Add(refreshSizer, 0, wxBOTTOM | wxALIGN_CENTER_VERTICAL, 5);
    chartSizer->Add(controlsSizer, 0, 0, 0);

    m_chartPage->SetSizer(chartSizer);
    // Bound only now because the handler uses the gap, the row's sizer and the page, all of which
    // must be set before the first size event.
    m_chartPage->Bind(wxEVT_SIZE, &GUIFrame::OnChartPageSize, this);
    m_chartPage->Layout();
    chartSizer->Fit(m_chartPage);
    m_pageNotebook->AddPage(m_chartPage, "Tryb Graficzny", false);

    frameSizer->Add(m_pageNotebook, 1, wxEXPAND | wxALL, 0);

    m_progressGauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(-1, 10), wxGA_HORIZONTAL,
                                  wxDefaultValidator, "gauge");
    frameSizer->Add(m_progressGauge, 0, wxEXPAND | wxALL, 5);

    // From here on GetSizer is not null, so Layout starts applying its minimum size check.
    SetSizer(frameSizer);
    Layout();
    Centre(wxBOTH);

    // Done last: the controls must exist to be connected, and events raised while building, such
    // as the first page being selected, don't reach the handlers.
    BindHandlers(true);
}

// The child windows are destroyed later, by the base class, so they are still valid here.
// Unbinding first keeps events raised during their destruction from calling into an object whose
// GUIFrame part is gone.
GUIFrame::~GUIFrame() {
    m_chartPage->Unbind(wxEVT_SIZE, &GUIFrame::OnChartPageSize, this);
    BindHandlers(false);
}

// A page too narrow for the whole row (the toolkit's fonts and buttons are
// wider than the row was made for) takes what is missing from the gap, not
// from the button, which would cut its label; any other page has the full gap.
void GUIFrame::OnChartPageSize(wxSizeEvent& event) {
    // The full gap is put back before measuring, otherwise the shortfall would be counted from an
    // already narrowed gap and the gap could not grow back. If the row then needs 850 and the page
    // has 790, 60 are missing and the gap becomes 90; a shortfall over 150 leaves a gap of 0.
    m_controlsGap->AssignSpacer(kControlsGap, 0);
    const int missing = m_controlsSizer->CalcMin().x - m_chartPage->GetClientSize().x;
    if (missing > 0) m_controlsGap->AssignSpacer(std::max(0, kControlsGap - missing), 0);
    event.Skip();  // the page's own layout follows
}

void GUIFrame::FitChartControls() {
    // The button's cached best size belongs to the old label and must be dropped before the row is
    // measured. A size event is sent rather than calling Layout, so that OnChartPageSize works out
    // the gap again first.
    m_autoRefreshButton->InvalidateBestSize();
    m_chartPage->SendSizeEvent();
}

// Under an X11 window manager the toolkit shows the frame only once it knows
// the size of the decorations, and in that first showing the frame's client
// area is allocated a few pixels (2 x 1) before the real size arrives. Laying
// the sizers out into that would squeeze both toolbars below the padding of
// their theme, which GTK reports as "Negative content width" warnings. No real
// size is that small (the frame's minimum is 800 x 620), so such a layout is
// left out: the controls keep their last sizes until the real one comes.
bool GUIFrame::Layout() {
    // This test must stay ahead of the toolbar's use below: m_mainToolbar has no initial value
    // until the constructor assigns it.
    if (GetSizer() == nullptr) return wxFrame::Layout();  // still being built
    const wxSize client = GetClientSize();
    const wxSize toolbar = m_mainToolbar->GetBestSize();
    // Being short in one direction is enough to refuse, while an exact fit passes. False tells the
    // caller that nothing was laid out.
    if (client.x < toolbar.x || client.y < toolbar.y) return false;
    return wxFrame::Layout();
}

// Made and removed with the same arguments, in the same order, so the
// destructor undoes exactly what the constructor did.
void GUIFrame::BindHandlers(bool connect) {
    auto frameEvent = [&](wxEventType type, wxObjectEventFunction fn) {
        if (connect)
            Connect(wxID_ANY, wxID_ANY, type, fn);
        else
            Disconnect(wxID_ANY, wxID_ANY, type, fn);
    };
    // Tool clicks are command events, which climb from the toolbar through its parents, so
    // connecting on the frame by id serves both the main toolbar and the sensor toolbar inside the
    // notebook.
    auto tool = [&](int id, wxObjectEventFunction fn) {
        if (connect)
            Connect(id, wxID_ANY, wxEVT_COMMAND_TOOL_CLICKED, fn);
        else
            Disconnect(id, wxID_ANY, wxEVT_COMMAND_TOOL_CLICKED, fn);
    };
    // Paint and size events don't climb to the parent, so these are connected on the control
    // itself. Passing this as the sink makes the handler run on the frame; without it, the control
    // would be taken for the GUIFrame object.
    auto control = [&](wxWindow* w, wxEventType type, wxObjectEventFunction fn) {
        if (connect)
            w->Connect(wxID_ANY, wxID_ANY, type, fn, nullptr, this);
        else
            w->Disconnect(wxID_ANY, wxID_ANY, type, fn, nullptr, this);
    };

    // The handlers named below are virtual, so a connected pointer to a GUIFrame method calls the
    // derived class's override when the event comes.
    frameEvent(wxEVT_ACTIVATE, wxActivateEventHandler(GUIFrame::OnActivate));
    frameEvent(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(GUIFrame::OnClose));
    tool(kSearchToolId, wxCommandEventHandler(GUIFrame::OnSearchTool));
    tool(kMeasureToolId, wxCommandEventHandler(GUIFrame::OnMeasureTool));
    tool(kRefreshToolId, wxCommandEventHandler(GUIFrame::OnRefreshTool));
    tool(kSaveToolId, wxCommandEventHandler(GUIFrame::OnSaveTool));
    tool(kOpenToolId, wxCommandEventHandler(GUIFrame::OnOpenTool));
    tool(kInfoToolId, wxCommandEventHandler(GUIFrame::OnInfoTool));
    control(m_pageNotebook, wxEVT_COMMAND_NOTEBOOK_PAGE_CHANGED, wxNotebookEventHandler(GUIFrame::OnPageChanged));
    control(m_chartPanel, wxEVT_PAINT, wxPaintEventHandler(GUIFrame::OnChartPaint));
    control(m_chartPanel, wxEVT_SIZE, wxSizeEventHandler(GUIFrame::OnChartSize));
    // The offset is the sensor number minus one, matching the ids given out in the constructor's
    // loop.
    tool(kSensor1ToolId + 0, wxCommandEventHandler(GUIFrame::OnSensor1Tool));
    tool(kSensor1ToolId + 1, wxCommandEventHandler(GUIFrame::OnSensor2Tool));
    tool(kSensor1ToolId + 2, wxCommandEventHandler(GUIFrame::OnSensor3Tool));
    tool(kSensor1ToolId + 3, wxCommandEventHandler(GUIFrame::OnSensor4Tool));
    tool(kSensor1ToolId + 4, wxCommandEventHandler(GUIFrame::OnSensor5Tool));
    tool(kSensor1ToolId + 5, wxCommandEventHandler(GUIFrame::OnSensor6Tool));
    tool(kSensor1ToolId + 6, wxCommandEventHandler(GUIFrame::OnSensor7Tool));
    tool(kSensor1ToolId + 7, wxCommandEventHandler(GUIFrame::OnSensor8Tool));
    control(m_autoRefreshButton, wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(GUIFrame::OnAutoRefreshButton));
}
