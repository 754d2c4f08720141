// Start and stop of the three frame-owned timers. No data of its own.
#pragma once

#include <cstdint>
#include <wx/string.h>

class wxWindow;
class wxButton;

void CreateTimers(wxWindow* owner);

class Timery {
public:
    virtual ~Timery() {}
    void StartSearchTimer(std::int32_t periodMs);
    void StopSearchTimer();
    void StopChartTimer(const wxString& label, wxButton* button);
    void StartDrainTimer(std::int32_t periodMs);
    void StopDrainTimer();
};
