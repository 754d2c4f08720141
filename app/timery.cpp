/*
 * Creates the three timers, ties their ticks to CelsivaFrame's handlers by id, and starts or stops
 * them through the shared pointers. Until CreateTimers has run those pointers are null, and a
 * start or stop leaves the timers alone without an error.
 */
#include "app/timery.h"

#include <wx/button.h>
#include <wx/timer.h>

#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "ui/gui_frame.h"

void CreateTimers(wxWindow* owner) {
    // Called once only: a second call would overwrite the pointers while the earlier timers still
    // exist.
    g_searchTimer = new wxTimer(owner, kSearchTimerId);
    owner->Connect(kSearchTimerId, wxEVT_TIMER, wxTimerEventHandler(CelsivaFrame::OnSearchTimer));
    g_chartTimer = new wxTimer(owner, kChartTimerId);
    owner->Connect(kChartTimerId, wxEVT_TIMER, wxTimerEventHandler(CelsivaFrame::OnChartTimer));
    g_drainTimer = new wxTimer(owner, kDrainTimerId);
    owner->Connect(kDrainTimerId, wxEVT_TIMER, wxTimerEventHandler(CelsivaFrame::OnDrainTimer));
}

void SetAutoRefreshLabel(wxButton* button, const wxString& label) {
    // An unchanged label needs no new layout.
    if (button->GetLabel() == label) return;
    button->SetLabel(label);
    if (auto* frame = dynamic_cast<GUIFrame*>(wxGetTopLevelParent(button))) frame->FitChartControls();
}

// The timers exist only from the frame's first activation on; before that the
// operations have nothing to act on.

void Timery::StartSearchTimer(std::int32_t periodMs) {
    // One shot: each further tick needs another start, unlike the drain timer, which repeats until
    // stopped.
    if (g_searchTimer != nullptr) g_searchTimer->Start(periodMs, wxTIMER_ONE_SHOT);
}

void Timery::StopSearchTimer() {
    if (g_searchTimer != nullptr) g_searchTimer->Stop();
}

void Timery::StopChartTimer(const wxString& label, wxButton* button) {
    if (button != nullptr) SetAutoRefreshLabel(button, label);
    // The label above changes even when there is no timer yet to stop.
    if (g_chartTimer != nullptr) g_chartTimer->Stop();
}

void Timery::StartDrainTimer(std::int32_t periodMs) {
    if (g_drainTimer != nullptr) g_drainTimer->Start(periodMs, wxTIMER_CONTINUOUS);
}

void Timery::StopDrainTimer() {
    if (g_drainTimer != nullptr) g_drainTimer->Stop();
}
