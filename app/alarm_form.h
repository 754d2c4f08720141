// The "Alarmy" dialog's logic without the dialog: the texts its fields show
// for the alarm settings, the settings its fields give (with the Polish
// messages for what cannot be taken), and the words the window uses to tell
// of an alarm. No toolkit here; the dialog and the window only call these.
#pragma once

#include <string>
#include <vector>

#include "core/alarms.h"
#include "core/config_edit.h"

// The fields' texts (UTF-8), as typed: decimals with a comma or a point.
struct AlarmFormRow {
    std::string low;         // empty: no lower limit
    std::string high;        // empty: no upper limit
    std::string hysteresis;  // empty: the default
    std::string missing;     // readings without a temperature; empty or 0: off
};

struct AlarmForm {
    AlarmFormRow sensors[8];
    std::string quietSeconds;  // empty or 0: off
    std::string command;       // empty: none
};

enum class AlarmField { kLow, kHigh, kHysteresis, kMissing, kQuietSeconds, kCommand };

struct AlarmFormError {
    int sensor;  // 1..8; 0 for the link's fields
    AlarmField field;
    std::string message;  // Polish, names the sensor and the field
};

// What the fields show for part (decimals with a comma).
AlarmForm AlarmFormFrom(const AlarmConfigPart& part);
// The settings the fields give. Every field that cannot be taken adds an
// error, in the order of the fields; part is set only when there is none.
std::vector<AlarmFormError> AlarmPartFromForm(const AlarmForm& form, AlarmConfigPart& part);

// A decimal as the window shows it: "31,2", "-18", "0,25".
std::string PolishDecimal(double value);

// A desktop notification's title and text for an alarm's start or end.
struct AlarmNotice {
    std::string title;
    std::string text;
};
AlarmNotice AlarmNoticeFor(const AlarmEvent& event);

// The window's title while an alarm runs, and without one.
std::string WindowTitle(const std::string& base, bool alarmActive);
