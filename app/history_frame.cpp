/*
 * Shows stored temperature readings over a chosen time range in a window of its own, and exports
 * that range as a picture or CSV. Presets, typed dates, dragging and the wheel change view_ and
 * ask for a repaint; the paint fetches data through Query, which keeps its last result until the
 * width or view changes. Setting queriedWidth_ to 0 is how other code forces a fresh query. A
 * timer reloads the store and, while follow_ is set, moves the view along with the clock.
 * g_historyFrame holds the open window, so asking again raises it instead of making a second.
 */
#include "app/history_frame.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/cursor.h>
#include <wx/utils.h>
#include <wx/dcbuffer.h>
#include <wx/dcgraph.h>
#include <wx/dcmemory.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/grid.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "app/message_boxes.h"
#include "app/shared_state.h"
#include "app/window_feeds.h"
#include "chart/wykresy.h"
#include "data/csv_export.h"
#include "outputs/history_catchup.h"

namespace {

wxString U(const std::string& s) { return wxString::FromUTF8(s); }

// Null while no window is open. The constructor sets it; the close handler and the destructor
// clear it.
HistoryFrame* g_historyFrame = nullptr;

// Both the timer's period and the tolerance for saying that a view ends now: between two ticks the
// end of a following view lags by up to this much.
constexpr int kLiveEveryMs = 3000;
// Margins around the plot: value labels go on the left, the range text on top, time labels below.
// A panel 1100 pixels wide leaves 1100 - 70 - 16 = 1014 for the curves. The mouse handlers
// subtract the same margins, so pointer and drawing agree.
constexpr int kLeft = 70, kRight = 16, kTop = 28, kBottom = 34;
constexpr double kTickSpacingPx = 90;

const char kNoHistory[] =
    "Nie ma jeszcze historii.\n"
    "Zapełnia się sama: każdy odczyt nagrany przez okno lub przez celsiva-logger trafia\n"
    "z czasem odbioru do bazy history.sqlite obok nagrań, a nagrania zrobione wcześniej\n"
    "są do niej dopisywane przy starcie programu.";
const char kNoReadings[] = "Brak odczytów w tym zakresie.";

// Gives six significant digits. With semicolons as the field separator a point turns into a comma,
// so 21.1875 becomes "21,1875".
std::string NumberText(double v, bool semicolon) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    std::string s = buf;
    if (semicolon)
        for (char& c : s)
            if (c == '.') c = ',';
    return s;
}

// A file written in pieces (a year of readings is gigabytes of text): the
// first error is kept.
class CsvFile {
public:
    // A failed open leaves f_ null and the reason in error_; Put then writes nothing and Finish
    // reports it, so callers need no check of their own here. Binary mode keeps the "\r\n" line
    // ends as written.
    explicit CsvFile(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
        if (f_ == nullptr) error_ = std::strerror(errno);
    }
    // Closes the file when the caller returns before Finish, as SaveCsv does when reading the rows
    // fails.
    ~CsvFile() {
        if (f_ != nullptr) std::fclose(f_);
    }
    // Empties text even after an error, so the caller's buffer stays small while the remaining
    // rows go by unwritten.
    void Put(std::string& text) {
        if (f_ != nullptr && error_.empty() && std::fwrite(text.data(), 1, text.size(), f_) != text.size())
            error_ = std::strerror(errno);
        text.clear();
    }
    bool Finish(std::string* error) {
        if (f_ != nullptr) {
            // Closing flushes the last buffered bytes, so a full disk may show up only here. f_
            // becomes null afterwards to keep the destructor from closing it twice.
            if (std::fclose(f_) != 0 && error_.empty()) error_ = std::strerror(errno);
            f_ = nullptr;
        }
        *error = error_;
        return error_.empty();
    }

private:
    std::FILE* f_;
    std::string error_;
};

}  // namespace

HistoryFrame::HistoryFrame(wxWindow* parent, const std::string& storePath)
    : wxFrame(parent, wxID_ANY, U("Historia"), wxDefaultPosition, wxSize(1100, 640)),
      storePath_(storePath),
      store_([] {
          // Only the options are set here; Reload opens the store, once its file exists.
          HistoryStore::Options o;
          o.readOnly = true;
          o.busyTimeoutMs = 200;
          return o;
      }()) {
    // ShowHistoryWindow drops the result of new and relies on this assignment.
    g_historyFrame = this;
    wxPanel* top = new wxPanel(this);
    wxBoxSizer* rows = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* bar = new wxBoxSizer(wxHORIZONTAL);
    wxArrayString presets;
    // The order must match the values of HistoryPreset: the list's index is cast to the enum on a
    // choice, and ShowPreset casts the enum back to an index.
    for (HistoryPreset p : {HistoryPreset::kHour, HistoryPreset::kDay, HistoryPreset::kWeek, HistoryPreset::kMonth,
                            HistoryPreset::kAll})
        presets.Add(U(HistoryPresetName(p)));
    bar->Add(new wxStaticText(top, wxID_ANY, U("Zakres:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    preset_ = new wxChoice(top, wxID_ANY, wxDefaultPosition, wxDefaultSize, presets, 0, wxDefaultValidator,
                           "historyPreset");
    preset_->SetSelection(1);
    bar->Add(preset_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    bar->Add(new wxStaticText(top, wxID_ANY, U("od")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    // Without wxTE_PROCESS_ENTER the field would send no wxEVT_TEXT_ENTER, and Enter would not
    // show the typed range.
    from_ = new wxTextCtrl(top, wxID_ANY, "", wxDefaultPosition, wxSize(150, -1), wxTE_PROCESS_ENTER,
                           wxDefaultValidator, "historyFrom");
    from_->SetHint("RRRR-MM-DD GG:MM");
    bar->Add(from_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    bar->Add(new wxStaticText(top, wxID_ANY, U("do")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    to_ = new wxTextCtrl(top, wxID_ANY, "", wxDefaultPosition, wxSize(150, -1), wxTE_PROCESS_ENTER,
                         wxDefaultValidator, "historyTo");
    to_->SetHint("RRRR-MM-DD GG:MM");
    bar->Add(to_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    wxButton* show = new wxButton(top, wxID_ANY, U("Pokaż"), wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "historyShow");
    bar->Add(show, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    bar->AddStretchSpacer();
    wxButton* png = new wxButton(top, wxID_ANY, U("Zapisz PNG…"), wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, "historyPng");
    wxButton* csv = new wxButton(top, wxID_ANY, U("Zapisz CSV…"), wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, "historyCsv");
    bar->Add(png, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    bar->Add(csv, 0, wxALIGN_CENTER_VERTICAL);
    rows->Add(bar, 0, wxEXPAND | wxALL, 6);

    // The legend: each sensor's switch with a stroke in its curve's colour.
    wxBoxSizer* legend = new wxBoxSizer(wxHORIZONTAL);
    // Sensors count from 1, while colours, check boxes and mask bits count from 0.
    for (int k = 1; k <= kHistorySensors; ++k) {
        wxStaticText* stroke = new wxStaticText(top, wxID_ANY, U("━━"));
        stroke->SetForegroundColour(CurveColour(k - 1));
        wxFont bold = stroke->GetFont();
        bold.SetWeight(wxFONTWEIGHT_BOLD);
        stroke->SetFont(bold);
        legend->Add(stroke, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 3);
        wxCheckBox* box = new wxCheckBox(top, wxID_ANY, U("czujnik" + std::to_string(k)), wxDefaultPosition,
                                         wxDefaultSize, 0, wxDefaultValidator, "historySensor" + std::to_string(k));
        box->SetValue(true);
        sensorBoxes_[k - 1] = box;
        legend->Add(box, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 14);
        box->Bind(wxEVT_CHECKBOX, [this, k](wxCommandEvent& e) {
            const unsigned bit = 1u << (k - 1);
            sensors_ = e.IsChecked() ? (sensors_ | bit) : (sensors_ & ~bit);
            // Query compares only width and view, not the sensors, so a changed mask needs this
            // reset to take effect. Sensor 3, for example, switches the bit with value 4.
            queriedWidth_ = 0;
            plot_->Refresh();
        });
    }
    rows->Add(legend, 0, wxLEFT | wxRIGHT | wxBOTTOM, 6);

    plot_ = new wxPanel(top, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS, "historyPlot");
    // wxAutoBufferedPaintDC in OnPaint requires this style; it also stops the background from
    // being erased before each paint, which would flicker.
    plot_->SetBackgroundStyle(wxBG_STYLE_PAINT);
    rows->Add(plot_, 1, wxEXPAND);
    top->SetSizer(rows);

    preset_->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) { ShowPreset(static_cast<HistoryPreset>(e.GetSelection())); });
    show->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnShowFromTo(); });
    from_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnShowFromTo(); });
    to_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnShowFromTo(); });
    png->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnExportPng(); });
    csv->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnExportCsv(); });
    plot_->Bind(wxEVT_PAINT, [this](wxPaintEvent&) { OnPaint(); });
    plot_->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
        plot_->Refresh();
        e.Skip();
    });
    plot_->Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
        pointerInside_ = true;
        pointerX_ = e.GetX();
        pointerY_ = e.GetY();
        if (dragging_ && hasHistory_) {
            const int w = plot_->GetClientSize().x - kLeft - kRight;
            // Each move is computed from the view at the button press, not from the previous move,
            // so rounding does not add up. With a span of 24 h (86 400 000 ms) on a 1000-pixel
            // plot, 100 pixels to the right give a delta of -8 640 000 ms, that is 2 h 24 min
            // back.
            const std::int64_t span = dragView_.toMs - dragView_.fromMs;
            const std::int64_t delta = -static_cast<std::int64_t>(std::llround(
                static_cast<double>(e.GetX() - dragX_) * static_cast<double>(span) / std::max(w, 1)));
            const HistoryView whole = HistoryPresetView(HistoryPreset::kAll, HistoryNowMs(), firstMs_);
            view_ = HistoryPan(dragView_, delta, whole);
            // Dragging back to the newest end, within one timer period, turns following on again;
            // anywhere else turns it off.
            follow_ = view_.toMs >= whole.toMs - kLiveEveryMs;
        }
        plot_->Refresh();
    });
    plot_->Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent&) {
        pointerInside_ = false;
        plot_->Refresh();
    });
    plot_->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
        dragging_ = true;
        dragX_ = e.GetX();
        dragView_ = view_;
        // With the mouse captured, moves and the release still arrive when the pointer leaves the
        // plot during a drag.
        if (!plot_->HasCapture()) plot_->CaptureMouse();
        plot_->SetFocus();
    });
    plot_->Bind(wxEVT_LEFT_UP, [this](wxMouseEvent&) {
        // A plain click leaves the preset selected; only a drag that moved the view clears it. The
        // date fields catch up here, once, and not on each move.
        if (dragging_ && (view_.fromMs != dragView_.fromMs)) {
            preset_->SetSelection(wxNOT_FOUND);
            ShowViewInFields();
        }
        dragging_ = false;
        if (plot_->HasCapture()) plot_->ReleaseMouse();
    });
    // The capture is already gone at this point, so only the flag is cleared. wxWidgets expects a
    // window that captures the mouse to handle this event.
    plot_->Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { dragging_ = false; });
    plot_->Bind(wxEVT_LEFT_DCLICK, [this](wxMouseEvent&) { ShowPreset(HistoryPreset::kAll); });
    plot_->Bind(wxEVT_MOUSEWHEEL, [this](wxMouseEvent& e) {
        if (!hasHistory_ || e.GetWheelRotation() == 0) return;
        const int w = plot_->GetClientSize().x - kLeft - kRight;
        // The time under the pointer is handed to HistoryZoom as the point to zoom around. Over
        // the margins the position is clamped to the nearest edge of the plot, and the width is
        // kept at 1 or more for very narrow windows.
        const std::int64_t at = HistoryXToMs(std::clamp(e.GetX() - kLeft, 0, std::max(w, 1)), view_.fromMs,
                                             view_.toMs, std::max(w, 1));
        const HistoryView whole = HistoryPresetView(HistoryPreset::kAll, HistoryNowMs(), firstMs_);
        // The two factors are reciprocal, so a step in and a step out restore the span unless a
        // limit cuts it: 24 h becomes 19.2 h and then 24 h again.
        view_ = HistoryZoom(view_, at, e.GetWheelRotation() > 0 ? 0.8 : 1.25, whole);
        follow_ = view_.toMs >= whole.toMs - kLiveEveryMs;
        preset_->SetSelection(wxNOT_FOUND);
        ShowViewInFields();
        plot_->Refresh();
    });
    // Bound on the frame as a hook, so plain Escape shows the whole history even while a date
    // field has the focus.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_ESCAPE && e.GetModifiers() == 0) {
            ShowPreset(HistoryPreset::kAll);
            return;
        }
        e.Skip();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
        // The frame is destroyed later than this event, so the pointer is cleared at once;
        // otherwise a request in between would raise a window that is about to go. Skip lets the
        // default handler destroy it.
        if (g_historyFrame == this) g_historyFrame = nullptr;
        e.Skip();
    });

    timer_ = new wxTimer(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnTimer(); });
    timer_->Start(kLiveEveryMs);
    // Reload comes before ShowPreset, which reads hasHistory_ and firstMs_.
    Reload();
    ShowPreset(HistoryPreset::kDay);
}

HistoryFrame::~HistoryFrame() {
    if (timer_ != nullptr) timer_->Stop();
    delete timer_;
    // The comparison matters because a newer window may have registered itself between this one's
    // closing and its deletion.
    if (g_historyFrame == this) g_historyFrame = nullptr;
}

// Runs in the constructor and on each timer tick. While the store is not open it tries again each
// time, so a window opened before the file exists fills in by itself. Once open, it refreshes the
// time of the first reading and drops the kept result, so new readings show even in a view that
// stands still.
void HistoryFrame::Reload() {
    if (!store_.IsOpen()) {
        std::error_code ec;
        if (storePath_.empty() || !std::filesystem::exists(storePath_, ec)) return;
        std::string error;
        if (!store_.Open(storePath_, &error)) return;
    }
    std::int64_t first = 0, last = 0;
    hasHistory_ = store_.Span(kDefaultThermometer, &first, &last);
    if (hasHistory_) firstMs_ = first;
    queriedWidth_ = 0;
}

void HistoryFrame::ShowPreset(HistoryPreset preset) {
    // Without history the current time stands in for the first reading, as firstMs_ has no meaning
    // then.
    view_ = HistoryPresetView(preset, HistoryNowMs(), hasHistory_ ? firstMs_ : HistoryNowMs());
    follow_ = true;
    preset_->SetSelection(static_cast<int>(preset));
    ShowViewInFields();
    queriedWidth_ = 0;
    plot_->Refresh();
}

void HistoryFrame::ShowRange(const HistoryView& view) {
    view_ = view;
    // A range that ends within one timer period of the current time, or later, counts as ending
    // now and follows the clock. An empty end field gets there this way, since OnShowFromTo fills
    // in the current time.
    follow_ = view.toMs >= HistoryNowMs() - kLiveEveryMs;
    preset_->SetSelection(wxNOT_FOUND);
    ShowViewInFields();
    queriedWidth_ = 0;
    plot_->Refresh();
}

void HistoryFrame::ShowViewInFields() {
    // ChangeValue sends no text event, unlike SetValue. follow_ must be up to date before this
    // call, as it decides whether the end field stays empty.
    from_->ChangeValue(U(HistoryFieldText(view_.fromMs)));
    // A view that ends now leaves "do" empty: now, and it moves on.
    to_->ChangeValue(follow_ ? wxString() : U(HistoryFieldText(view_.toMs)));
}

void HistoryFrame::OnShowFromTo() {
    std::int64_t from = 0, to = 0;
    const std::string a = std::string(from_->GetValue().utf8_str());
    std::string b = std::string(to_->GetValue().utf8_str());
    if (!HistoryParseLocalTime(a, &from)) {
        ShowErrorBox(U("Początek zakresu nie jest datą: podaj ją jako RRRR-MM-DD albo RRRR-MM-DD GG:MM."));
        return;
    }
    // An empty field or one of spaces alone means now; anything else must parse as a date.
    if (b.find_first_not_of(' ') == std::string::npos) {
        to = HistoryNowMs();
    } else if (!HistoryParseLocalTime(b, &to)) {
        ShowErrorBox(U("Koniec zakresu nie jest datą: podaj ją jako RRRR-MM-DD albo RRRR-MM-DD GG:MM."));
        return;
    }
    // Also catches a reversed range, whose difference is negative.
    if (to - from < kHistoryMinViewMs) {
        ShowErrorBox(U("Początek zakresu musi być wcześniej niż jego koniec."));
        return;
    }
    ShowRange({from, to});
}

void HistoryFrame::OnTimer() {
    Reload();
    if (follow_) {
        // Both ends move by the same amount, so the span stays: after a 3 s tick a 24 h view
        // starts and ends 3 s later.
        const std::int64_t span = view_.toMs - view_.fromMs;
        view_.toMs = HistoryNowMs();
        view_.fromMs = view_.toMs - span;
        // The whole-history preset grows instead of sliding: its start stays at the first reading,
        // but the view covers at least an hour (3600 * 1000 ms) when the history is shorter.
        if (preset_->GetSelection() == static_cast<int>(HistoryPreset::kAll) && hasHistory_)
            view_.fromMs = std::min<std::int64_t>(firstMs_, view_.toMs - 3600 * 1000);
    }
    plot_->Refresh();
}

void HistoryFrame::Query(int widthPx) {
    // Pointer moves repaint the plot constantly; this keeps them from reading the store each time.
    // Callers pass a width of at least 1, so a queriedWidth_ of 0 matches none.
    if (queriedWidth_ == widthPx && queriedView_.fromMs == view_.fromMs && queriedView_.toMs == view_.toMs) return;
    queriedWidth_ = widthPx;
    queriedView_ = view_;
    // Cleared before the early return, so no old curves remain when the last sensor is switched
    // off.
    result_ = HistoryResult{};
    if (!hasHistory_ || sensors_ == 0) return;
    HistoryQuery q;
    q.thermometer = kDefaultThermometer;
    q.sensors = sensors_;
    q.fromMs = view_.fromMs;
    q.toMs = view_.toMs;
    q.widthPx = std::max(widthPx, 1);
    result_ = store_.Query(q);
}

// Draws everything for both the screen and the saved picture, in layers: grid, bands, mean lines,
// then the readout. readout is false for pictures, which must not carry the pointer's box.
void HistoryFrame::Paint(wxMemoryDC& memory, int width, int height, bool readout) {
    wxGCDC dc(memory);
    wxGraphicsContext* gc = dc.GetGraphicsContext();
    if (gc == nullptr) return;
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    wxFont font = plot_->GetFont();
    dc.SetFont(font);
    dc.SetTextForeground(wxColour(40, 40, 40));
    const int w = std::max(width - kLeft - kRight, 1);
    const int h = std::max(height - kTop - kBottom, 1);
    if (!hasHistory_) {
        const wxString text = U(kNoHistory);
        wxCoord tw = 0, th = 0;
        dc.GetMultiLineTextExtent(text, &tw, &th);
        dc.DrawText(text, (width - tw) / 2, (height - th) / 2);
        return;
    }
    Query(w);
    const HistoryLayout layout = LayoutHistory(result_, view_.fromMs, view_.toMs, w, h);
    // The range in words above the plot.
    dc.DrawText(U(HistoryRangeText(view_.fromMs, view_.toMs)), kLeft, 6);
    // Grid and axes.
    const wxColour grid(225, 225, 225), majorGrid(170, 170, 170);
    for (double v : layout.valueTicks) {
        // Pixel rows grow downwards, so the value's share of the range is taken off the height.
        // With lowC 20, highC 30 and h 400, a tick at 25 lies at 400 - 0.5 * 400 = 200, plus kTop
        // 28, on row 228.
        const int y = kTop + static_cast<int>(std::lround(h - (v - layout.lowC) / (layout.highC - layout.lowC) * h));
        dc.SetPen(wxPen(grid));
        dc.DrawLine(kLeft, y, kLeft + w, y);
        const wxString label = U(HistoryValueText(v));
        wxCoord tw = 0, th = 0;
        dc.GetTextExtent(label, &tw, &th);
        dc.DrawText(label, kLeft - 6 - tw, y - th / 2);
    }
    for (const HistoryTick& t : HistoryTimeTicks(view_.fromMs, view_.toMs, w, kTickSpacingPx)) {
        const int x = kLeft + static_cast<int>(std::lround(t.x));
        dc.SetPen(wxPen(t.major ? majorGrid : grid));
        dc.DrawLine(x, kTop, x, kTop + h + 4);
        const wxString label = U(t.label);
        wxCoord tw = 0, th = 0;
        dc.GetTextExtent(label, &tw, &th);
        wxFont f = font;
        if (t.major) f.SetWeight(wxFONTWEIGHT_BOLD);
        dc.SetFont(f);
        dc.DrawText(label, x - tw / 2, kTop + h + 6);
        dc.SetFont(font);
    }
    dc.SetPen(wxPen(wxColour(120, 120, 120)));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    // One pixel more than w and h, so that the column kLeft + w and the row kTop + h, where the
    // last ticks may fall, belong to the frame and to the clipping region below.
    dc.DrawRectangle(kLeft, kTop, w + 1, h + 1);
    dc.SetClippingRegion(kLeft, kTop, w + 1, h + 1);
    const double bucketPx = result_.bucketMs > 0 ? HistoryMsToX(view_.fromMs + result_.bucketMs, view_.fromMs,
                                                                  view_.toMs, w)
                                                 : 1;
    // Bands first, under every mean line: one shape per run, from max
    // forward and back along min (a bucket of few readings narrows to its mean).
    (void)bucketPx;
    // Shapes without antialiasing, as the chart draws them: a drawing takes
    // a third of the time (a zoom step within a frame), and a curve's
    // pixels are its min and max per column anyway.
    gc->SetAntialiasMode(wxANTIALIAS_NONE);
    for (const HistoryCurve& c : layout.curves) {
        const wxColour colour = CurveColour(c.sensor - 1);
        gc->SetPen(*wxTRANSPARENT_PEN);
        // An alpha of 70 out of 255 lets the grid and overlapping bands of other sensors show
        // through.
        gc->SetBrush(wxBrush(wxColour(colour.Red(), colour.Green(), colour.Blue(), 70)));
        for (const auto& run : c.runs) {
            bool any = false;
            for (const HistoryPoint& p : run) any = any || p.band;
            // A run of one point, or one without any band, encloses no area; its mean line or dot
            // is enough.
            if (!any || run.size() < 2) continue;
            wxGraphicsPath path = gc->CreatePath();
            for (std::size_t i = 0; i < run.size(); ++i) {
                const HistoryPoint& p = run[i];
                const double y = p.band ? p.yMax : p.yMean;
                if (i == 0)
                    path.MoveToPoint(kLeft + p.x, kTop + y);
                else
                    path.AddLineToPoint(kLeft + p.x, kTop + y);
            }
            // The index is tested before it is decremented, so the loop reaches 0 and stops
            // without the unsigned value wrapping into the body.
            for (std::size_t i = run.size(); i-- > 0;) {
                const HistoryPoint& p = run[i];
                path.AddLineToPoint(kLeft + p.x, kTop + (p.band ? p.yMin : p.yMean));
            }
            path.CloseSubpath();
            gc->FillPath(path);
        }
    }
    for (const HistoryCurve& c : layout.curves) {
        const wxColour colour = CurveColour(c.sensor - 1);
        gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(colour).Width(2)));
        gc->SetBrush(wxBrush(colour));
        for (const auto& run : c.runs) {
            // One point makes no line, so it becomes a dot 3 pixels wide, shifted by 1.5 to centre
            // it on the reading.
            if (run.size() == 1) {
                gc->DrawEllipse(kLeft + run[0].x - 1.5, kTop + run[0].yMean - 1.5, 3, 3);
                continue;
            }
            std::vector<wxPoint2DDouble> points;
            points.reserve(run.size());
            for (const HistoryPoint& p : run) points.emplace_back(kLeft + p.x, kTop + p.yMean);
            gc->StrokeLines(points.size(), points.data());
        }
    }
    // The readout box may reach into the margins, so clipping ends before it is drawn.
    dc.DestroyClippingRegion();
    if (!layout.any) {
        const wxString text = U(kNoReadings);
        wxCoord tw = 0, th = 0;
        dc.GetTextExtent(text, &tw, &th);
        dc.DrawText(text, kLeft + (w - tw) / 2, kTop + (h - th) / 2);
    }
    if (!readout || !pointerInside_ || pointerX_ < kLeft || pointerX_ > kLeft + w) return;
    // The readout: the time under the pointer and each shown sensor's bucket there.
    const std::int64_t at = HistoryXToMs(pointerX_ - kLeft, view_.fromMs, view_.toMs, w);
    dc.SetPen(wxPen(wxColour(90, 90, 90), 1, wxPENSTYLE_DOT));
    dc.DrawLine(pointerX_, kTop, pointerX_, kTop + h);
    // Each line carries the index of its curve's colour, or -1 for text without a stroke.
    std::vector<std::pair<wxString, int>> lines;
    lines.emplace_back(U(HistoryDateTimeText(at)), -1);
    for (const HistorySeries& s : result_.series) {
        const HistoryBucket* found = nullptr;
        for (const HistoryBucket& b : s.buckets)
            if (b.count > 0 && b.startMs <= at && at < b.startMs + result_.bucketMs) found = &b;
        if (found == nullptr) continue;
        std::string text = "czujnik" + std::to_string(s.sensor) + ": ";
        // Minimum and maximum are added only when the bucket holds enough readings and they
        // differ; otherwise the mean says it all.
        if (found->count >= kHistoryBandCount && found->max > found->min)
            text += "średnio " + HistoryValueText(found->mean) + " (min " + HistoryValueText(found->min) + ", max " +
                    HistoryValueText(found->max) + ")";
        else
            text += HistoryValueText(found->mean);
        lines.emplace_back(U(text), s.sensor - 1);
    }
    // Just the time was added, so no shown sensor has a reading there.
    if (lines.size() == 1) lines.emplace_back(U("brak odczytu"), -1);
    wxCoord boxW = 0, lineH = 0;
    for (const auto& l : lines) {
        wxCoord tw = 0, th = 0;
        dc.GetTextExtent(l.first, &tw, &th);
        boxW = std::max(boxW, tw);
        lineH = std::max(lineH, th);
    }
    // Text starts 12 pixels into the box, after the colour stroke, and 4 remain on the right. The
    // 8 added to the height are 4 above and 4 below.
    boxW += 16;
    const wxCoord boxH = static_cast<wxCoord>(lines.size()) * lineH + 8;
    int bx = pointerX_ + 12;
    // The box moves to the pointer's left when it would pass the right edge: at width 1100,
    // pointer 1000 and box 150, 1012 + 150 exceeds 1098, so it starts at 838.
    if (bx + boxW > width - 2) bx = pointerX_ - 12 - boxW;
    // The inner max keeps the upper bound from falling below kTop in a low window; std::clamp is
    // undefined when its bounds are reversed.
    int by = std::clamp(pointerY_ + 12, kTop, std::max(kTop, height - kBottom - boxH));
    dc.SetPen(wxPen(wxColour(120, 120, 120)));
    dc.SetBrush(wxBrush(wxColour(255, 255, 240, 235)));
    dc.DrawRectangle(bx, by, boxW, boxH);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int y = by + 4 + static_cast<int>(i) * lineH;
        if (lines[i].second >= 0) {
            dc.SetPen(wxPen(CurveColour(lines[i].second), 3));
            dc.DrawLine(bx + 4, y + lineH / 2, bx + 10, y + lineH / 2);
        }
        dc.DrawText(lines[i].first, bx + 12, y);
    }
}

wxBitmap HistoryFrame::Draw(int width, int height) {
    wxBitmap bitmap(std::max(width, 1), std::max(height, 1), 24);
    wxMemoryDC memory(bitmap);
    Paint(memory, bitmap.GetWidth(), bitmap.GetHeight(), false);
    // The bitmap must be released from the device context before it is returned and used
    // elsewhere.
    memory.SelectObject(wxNullBitmap);
    return bitmap;
}

void HistoryFrame::OnPaint() {
    wxAutoBufferedPaintDC dc(plot_);
    const wxSize size = plot_->GetClientSize();
    wxBitmap bitmap(std::max(size.x, 1), std::max(size.y, 1), 24);
    {
        wxMemoryDC memory(bitmap);
        Paint(memory, bitmap.GetWidth(), bitmap.GetHeight(), true);
    }
    dc.DrawBitmap(bitmap, 0, 0);
}

bool HistoryFrame::SavePng(const std::string& path, std::string* error) {
    const wxSize size = plot_->GetClientSize();
    // The picture has the plot's size but at least 400 by 300. A size other than the screen's
    // makes Query run for that width, and the next screen paint queries again for its own.
    const wxBitmap bitmap = Draw(std::max(size.x, 400), std::max(size.y, 300));
    if (!bitmap.ConvertToImage().SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG)) {
        *error = "nie udało się zapisać obrazu";
        return false;
    }
    return true;
}

// Writes either the buckets behind the drawn curves or each stored reading in the view, for the
// sensors switched on. Without history the file holds just the header line. Returns false with a
// reason in error when opening, reading or writing fails.
bool HistoryFrame::SaveCsv(const std::string& path, bool buckets, bool semicolon, std::string* error) {
    const char d = semicolon ? ';' : ',';
    wxBusyCursor busy;
    CsvFile file(path);
    std::string text;
    const auto line = [&](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) text += d;
            AppendCsvField(text, fields[i], d);
        }
        text += "\r\n";
        // Text goes to the file in portions of about 1 MiB (1 << 20 bytes), so a long range never
        // sits in memory as a whole.
        if (text.size() >= (1u << 20)) file.Put(text);
    };
    if (buckets) {
        const wxSize size = plot_->GetClientSize();
        // The same width as the plot gives the same buckets as on the screen, often straight from
        // the kept result.
        Query(std::max(size.x - kLeft - kRight, 1));
        line({"początek", "czujnik", "min", "max", "średnia", "liczba"});
        for (const HistorySeries& s : result_.series)
            for (const HistoryBucket& b : s.buckets)
                line({HistoryIsoText(b.startMs), "czujnik" + std::to_string(s.sensor), NumberText(b.min, semicolon),
                      NumberText(b.max, semicolon), NumberText(b.mean, semicolon), std::to_string(b.count)});
    } else {
        std::vector<std::string> head = {"czas", "numer"};
        for (int k = 1; k <= kHistorySensors; ++k)
            if (sensors_ & (1u << (k - 1))) head.push_back("czujnik" + std::to_string(k));
        line(head);
        if (hasHistory_) {
            std::string queryError;
            const bool ok = store_.Rows(
                kDefaultThermometer, view_.fromMs, view_.toMs,
                [&](const HistoryRow& r) {
                    // A negative number stands for none and leaves its field empty.
                    std::vector<std::string> f = {HistoryIsoText(r.utcMs), r.number >= 0 ? std::to_string(r.number) : ""};
                    for (int k = 1; k <= kHistorySensors; ++k)
                        if (sensors_ & (1u << (k - 1))) {
                            const double v = r.t[static_cast<std::size_t>(k - 1)];
                            // A missing temperature is NaN and gives an empty field, not a skipped
                            // one, so later values stay under their headings.
                            f.push_back(std::isnan(v) ? std::string() : NumberText(v, semicolon));
                        }
                    line(f);
                },
                &queryError);
            if (!ok) {
                *error = queryError;
                return false;
            }
        }
    }
    // Writes what is left below the 1 MiB mark; without it the end of the file would be lost.
    file.Put(text);
    return file.Finish(error);
}

void HistoryFrame::OnExportPng() {
    // The last used directory is shared with the chart's save dialog; the start-up directory
    // serves until one is chosen.
    const wxString directory = g_lastUsedDir.empty() ? g_startupDir : g_lastUsedDir;
    wxFileDialog dialog(this, U("Zapis historii do pliku PNG"), directory, "Celsiva_historia", "PNG (*.png)|*.png",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    g_lastUsedDir = dialog.GetDirectory();
    std::string path = std::string(dialog.GetPath().utf8_str());
    if (wxFileName(dialog.GetPath()).GetExt().Lower() != "png") path += ".png";
    std::string error;
    if (!SavePng(path, &error)) ShowErrorBox(U("Nie udało się zapisać pliku\n" + path + "\n" + error));
}

void HistoryFrame::OnExportCsv() {
    const wxString directory = g_lastUsedDir.empty() ? g_startupDir : g_lastUsedDir;
    wxFileDialog dialog(this, U("Zapis historii do pliku CSV"), directory, "Celsiva_historia",
                        U("Odczyty, CSV (*.csv)|*.csv|Odczyty, CSV ze średnikami (*.csv)|*.csv|"
                          "Przedziały min/max/średnia, CSV (*.csv)|*.csv|"
                          "Przedziały min/max/średnia, CSV ze średnikami (*.csv)|*.csv"),
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    g_lastUsedDir = dialog.GetDirectory();
    std::string path = std::string(dialog.GetPath().utf8_str());
    if (wxFileName(dialog.GetPath()).GetExt().Lower() != "csv") path += ".csv";
    // The index follows the order of the four filters above: 2 and 3 select buckets, odd ones
    // semicolons, so 3 means buckets with semicolons. A negative index counts as 0.
    const int type = std::max(dialog.GetFilterIndex(), 0);
    std::string error;
    if (!SaveCsv(path, type >= 2, type % 2 == 1, &error))
        ShowErrorBox(U("Nie udało się zapisać pliku\n" + path + "\n" + error));
}

HistoryFrame* OpenHistoryFrame() { return g_historyFrame; }

void ShowHistoryWindow(wxWindow* parent) {
    if (g_historyFrame == nullptr) new HistoryFrame(parent, WindowFeeds::Get().HistoryPath());
    g_historyFrame->Show();
    g_historyFrame->Raise();
}

// g_resultsTable and g_chartPanel must be set before this call, as null ones are skipped. The
// command is bound on both because their context menus send it to the window they opened on.
void BindHistoryWindow(wxWindow* frame) {
    wxWindow* const top = frame;
    auto open = [top](wxCommandEvent&) { ShowHistoryWindow(top); };
    if (g_resultsTable != nullptr) g_resultsTable->Bind(wxEVT_MENU, open, kHistoryWindowId);
    if (g_chartPanel != nullptr) g_chartPanel->Bind(wxEVT_MENU, open, kHistoryWindowId);
    frame->Bind(wxEVT_CHAR_HOOK, [top](wxKeyEvent& event) {
        // Exactly Ctrl: with Shift or Alt held as well, the key goes on as usual.
        if (event.GetKeyCode() == 'H' && event.GetModifiers() == wxMOD_CONTROL) {
            ShowHistoryWindow(top);
            return;
        }
        event.Skip();
    });
}
