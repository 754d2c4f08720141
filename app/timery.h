// Start and stop of the three frame-owned timers. No data of its own.
#pragma once

#include <cstdint>
#include <wx/string.h>

class wxWindow;
class wxButton;

void CreateTimers(wxWindow* owner);

// Sets the auto-refresh button's label and lays its row out again, so the
// button takes the size the new label needs ("WYŁĄCZ" is wider than "WŁĄCZ").
void SetAutoRefreshLabel(wxButton* button, const wxString& label);

class Timery {
public:
    virtual ~Timery() {}
    void StartSearchTimer(std::int32_t periodMs);
    void StopSearchTimer();
    void StopChartTimer(const wxString& label, wxButton* button);
    void StartDrainTimer(std::int32_t periodMs);
    void StopDrainTimer();
};
