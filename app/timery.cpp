#include "app/timery.h"

#include <wx/button.h>
#include <wx/timer.h>

#include "app/celsiva_frame.h"
#include "app/shared_state.h"

void CreateTimers(wxWindow* owner) {
    g_searchTimer = new wxTimer(owner, kSearchTimerId);
    owner->Connect(kSearchTimerId, wxEVT_TIMER, wxTimerEventHandler(CelsivaFrame::OnSearchTimer));
    g_chartTimer = new wxTimer(owner, kChartTimerId);
    owner->Connect(kChartTimerId, wxEVT_TIMER, wxTimerEventHandler(CelsivaFrame::OnChartTimer));
    g_drainTimer = new wxTimer(owner, kDrainTimerId);
    owner->Connect(kDrainTimerId, wxEVT_TIMER, wxTimerEventHandler(CelsivaFrame::OnDrainTimer));
}

void Timery::StartSearchTimer(std::int32_t periodMs) { g_searchTimer->Start(periodMs, wxTIMER_ONE_SHOT); }

void Timery::StopSearchTimer() { g_searchTimer->Stop(); }

void Timery::StopChartTimer(const wxString& label, wxButton* button) {
    if (button != nullptr) button->SetLabel(label);
    g_chartTimer->Stop();
}

void Timery::StartDrainTimer(std::int32_t periodMs) {
    unsigned char* start = g_rxRing;
    g_ringStart = start;
    g_writePos = start;
    g_readPos = start;
    g_drainTimer->Start(periodMs, wxTIMER_CONTINUOUS);
}

void Timery::StopDrainTimer() { g_drainTimer->Stop(); }
