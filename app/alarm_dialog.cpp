/*
 * Builds a modal window for editing alarm settings and ties it to the results table, the chart and
 * a key. Settings travel from AlarmConfigPart to AlarmForm texts in the constructor, and back from
 * the controls through Form and AlarmPartFromForm when OK calls Accept. WindowFeeds supplies the
 * current settings and takes the new ones, so typed texts have no effect before Accept.
 * BindAlarmsDialog needs g_resultsTable and g_chartPanel filled in beforehand, since it skips
 * whichever is still null.
 */
#include "app/alarm_dialog.h"
#ifndef _WIN32
#include "app/history_frame.h"
#endif

#include <wx/button.h>
#include <wx/grid.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "app/message_boxes.h"
#include "app/shared_state.h"
#include "app/window_feeds.h"

namespace {

wxString U(const std::string& s) { return wxString::FromUTF8(s); }
std::string S(const wxString& s) { return std::string(s.utf8_str()); }

const char* const kColumns[] = {"dolna granica °C", "górna granica °C", "histereza °C", "brak temperatury\n(odczytów z rzędu)"};

}  // namespace

AlarmsDialog::AlarmsDialog(wxWindow* parent, const AlarmConfigPart& part)
    : wxDialog(parent, wxID_ANY, "Alarmy", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
    const AlarmForm form = AlarmFormFrom(part);
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* grid = new wxFlexGridSizer(5, wxSize(8, 4));
    grid->Add(new wxStaticText(this, wxID_ANY, U("czujnik")), 0, wxALIGN_BOTTOM);
    for (const char* column : kColumns) grid->Add(new wxStaticText(this, wxID_ANY, U(column)), 0, wxALIGN_BOTTOM);
    for (int i = 0; i < 8; ++i) {
        grid->Add(new wxStaticText(this, wxID_ANY, wxString::Format("T%d", i + 1)), 0, wxALIGN_CENTER_VERTICAL);
        // The four pointers follow the order of kLow, kHigh, kHysteresis and kMissing, because
        // Field casts an AlarmField to the column index and Form reads the same columns back.
        const std::string* texts[4] = {&form.sensors[i].low, &form.sensors[i].high, &form.sensors[i].hysteresis,
                                       &form.sensors[i].missing};
        for (int f = 0; f < 4; ++f) {
            sensorFields_[i][f] = new wxTextCtrl(this, wxID_ANY, U(*texts[f]), wxDefaultPosition, wxSize(110, -1));
            grid->Add(sensorFields_[i][f], 0, wxEXPAND);
        }
    }
    top->Add(grid, 0, wxALL, 10);
    top->Add(new wxStaticText(this, wxID_ANY,
                              U("Puste pole granicy: bez granicy. Alarm kończy się, gdy temperatura wróci\n"
                                "o histerezę za granicę. 0 odczytów lub 0 s: wyłączone.")),
             0, wxLEFT | wxRIGHT, 10);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxALL, 10);

    auto* link = new wxFlexGridSizer(2, wxSize(8, 4));
    link->AddGrowableCol(1);
    quietField_ = new wxTextCtrl(this, wxID_ANY, U(form.quietSeconds), wxDefaultPosition, wxSize(110, -1));
    commandField_ = new wxTextCtrl(this, wxID_ANY, U(form.command));
    link->Add(new wxStaticText(this, wxID_ANY, U("brak odczytów przez (s):")), 0, wxALIGN_CENTER_VERTICAL);
    link->Add(quietField_, 0);
    link->Add(new wxStaticText(this, wxID_ANY, U("polecenie przy każdym alarmie:")), 0, wxALIGN_CENTER_VERTICAL);
    link->Add(commandField_, 1, wxEXPAND);
    top->Add(link, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    top->Add(new wxStaticText(this, wxID_ANY, U("Zapis do pliku: ") + U(WindowFeeds::AlarmsFilePath())), 0,
             wxALL, 10);

    auto* buttons = new wxStdDialogButtonSizer;
    buttons->AddButton(new wxButton(this, wxID_OK, "OK"));
    buttons->AddButton(new wxButton(this, wxID_CANCEL, "Anuluj"));
    buttons->Realize();
    top->Add(buttons, 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(top);
    CentreOnParent();

    // No Skip here, so the toolkit's own OK handling does not close the dialog when Accept
    // refuses. Cancel has no handler and keeps the default behaviour.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (Accept()) EndModal(wxID_OK);
    }, wxID_OK);
}

// Error sensors count from 1 and the array from 0: sensor 3 with kHysteresis gives
// sensorFields_[2][2]. With sensor 0, any field but kQuietSeconds gives the command field.
wxTextCtrl* AlarmsDialog::Field(int sensor, AlarmField field) const {
    if (sensor == 0) return field == AlarmField::kQuietSeconds ? quietField_ : commandField_;
    return sensorFields_[sensor - 1][static_cast<int>(field)];
}

AlarmForm AlarmsDialog::Form() const {
    AlarmForm form;
    for (int i = 0; i < 8; ++i) {
        std::string* texts[4] = {&form.sensors[i].low, &form.sensors[i].high, &form.sensors[i].hysteresis,
                                 &form.sensors[i].missing};
        for (int f = 0; f < 4; ++f) *texts[f] = S(sensorFields_[i][f]->GetValue());
    }
    form.quietSeconds = S(quietField_->GetValue());
    form.command = S(commandField_->GetValue());
    return form;
}

bool AlarmsDialog::Accept() {
    AlarmConfigPart part;
    const std::vector<AlarmFormError> errors = AlarmPartFromForm(Form(), part);
    if (!errors.empty()) {
        wxString text;
        for (const AlarmFormError& e : errors) text += (text.empty() ? "" : "\n") + U(e.message);
        ShowErrorBox(text);
        // Errors come in the order of the fields, so the first one is the earliest field to
        // correct; selecting its text lets typing replace it.
        wxTextCtrl* first = Field(errors[0].sensor, errors[0].field);
        first->SetFocus();
        first->SelectAll();
        return false;
    }
    std::string error;
    // part is complete here, as AlarmPartFromForm fills it only without errors. A failed save
    // keeps the dialog open with the typed texts intact.
    if (!WindowFeeds::Get().SaveAlarms(part, error)) {
        ShowErrorBox(U(error));
        return false;
    }
    return true;
}

void ShowAlarmsDialog(wxWindow* parent) {
    AlarmsDialog dialog(parent, AlarmPartOf(WindowFeeds::Get().Config()));
    dialog.ShowModal();
}

namespace {

// PopupMenu sends the chosen command to the window it opens on, so the ids must be bound on that
// window. It returns once the menu is dismissed, which is why a menu on the stack suffices.
void PopUpAlarmsMenu(wxWindow* on) {
    wxMenu menu;
    menu.Append(kAlarmsDialogId, U("Alarmy…\tCtrl+Shift+A"));
#ifndef _WIN32
    menu.Append(kHistoryWindowId, U("Historia…\tCtrl+H"));  // bound in app/history_frame.cpp
#endif
    on->PopupMenu(&menu);
}

}  // namespace

void BindAlarmsDialog(wxWindow* frame) {
    wxWindow* const top = frame;
    auto open = [top](wxCommandEvent&) { ShowAlarmsDialog(top); };
    if (g_resultsTable != nullptr) {
        wxGrid* grid = g_resultsTable;
        grid->Bind(wxEVT_GRID_CELL_RIGHT_CLICK, [grid](wxGridEvent&) { PopUpAlarmsMenu(grid); });
        grid->Bind(wxEVT_GRID_LABEL_RIGHT_CLICK, [grid](wxGridEvent&) { PopUpAlarmsMenu(grid); });
        grid->Bind(wxEVT_MENU, open, kAlarmsDialogId);
    }
    // The chart's own context menu carries the item (app/chart_commands.cpp).
    if (g_chartPanel != nullptr) g_chartPanel->Bind(wxEVT_MENU, open, kAlarmsDialogId);
    // The hook sees the key before the focused control does. Modifiers must match exactly, so
    // Ctrl+Alt+Shift+A passes on through Skip, as other keys do.
    frame->Bind(wxEVT_CHAR_HOOK, [top](wxKeyEvent& event) {
        if (event.GetKeyCode() == 'A' && event.GetModifiers() == (wxMOD_CONTROL | wxMOD_SHIFT)) {
            ShowAlarmsDialog(top);
            return;
        }
        event.Skip();
    });
}
