// The "Alarmy" dialog: limits, hysteresis and silence times for the eight
// sensors and the link. Reached from the context menus of the results table
// and the chart and by Ctrl+Shift+A; OK writes the configuration file and
// applies the settings at once. Its logic lives in app/alarm_form.h.
#pragma once

#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "app/alarm_form.h"

class AlarmsDialog : public wxDialog {
public:
    AlarmsDialog(wxWindow* parent, const AlarmConfigPart& part);

    wxTextCtrl* Field(int sensor, AlarmField field) const;  // sensor 0: the link's fields
    // OK: the fields are checked (a message box names what cannot be taken,
    // and the first such field gets the focus), written and applied. False
    // when the dialog must stay open.
    bool Accept();

private:
    AlarmForm Form() const;

    wxTextCtrl* sensorFields_[8][4] = {};
    wxTextCtrl* quietField_ = nullptr;
    wxTextCtrl* commandField_ = nullptr;
};

// Opens the dialog on the settings in use.
void ShowAlarmsDialog(wxWindow* parent);
// The item of the context menus.
constexpr int kAlarmsDialogId = 6614;
// Binds the context menus of the results table and the chart and the key.
void BindAlarmsDialog(wxWindow* frame);
