/*
 * Passes a toolkit string's wide characters to the wchar_t overload of the rule.
 */
#include <wx/string.h>

#include "core/sensor_value.h"

bool SensorValue(const wxString& cell, int sensor, double* value) {
    const std::wstring& w = cell.ToStdWstring();
    return SensorValue(w.data(), w.size(), sensor, value);
}
