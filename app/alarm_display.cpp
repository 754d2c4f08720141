/*
 * Keeps which alarm kinds run for each sensor and reflects each event in the main window's title
 * and a desktop notification. OnAlarm updates kinds_ first, then the title, then calls Notify; an
 * event with a sensor outside 0..8 is dropped before anything changes.
 */
#include "app/alarm_display.h"

#include <wx/grid.h>
#include <wx/toplevel.h>

#include "app/alarm_form.h"
#include "app/shared_state.h"

namespace {

constexpr std::size_t kNotificationsKept = 32;

wxTopLevelWindow* MainWindow() {
    return g_resultsTable != nullptr ? dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(g_resultsTable)) : nullptr;
}

}  // namespace

AlarmDisplay& AlarmDisplay::Get() {
    static AlarmDisplay display;
    return display;
}

bool AlarmDisplay::AnyActive() const {
    for (unsigned k : kinds_)
        if (k != 0) return true;
    return false;
}

void AlarmDisplay::OnAlarm(const AlarmEvent& e) {
    if (e.sensor < 0 || e.sensor > 8) return;
    const bool anyBefore = AnyActive();
    const unsigned bit = 1u << static_cast<unsigned>(e.kind);
    // One bit per kind, so ending one alarm leaves the sensor's others running: with bits 0 and 1
    // set (3), ending kind 1 leaves 1.
    kinds_[e.sensor] = e.active ? (kinds_[e.sensor] | bit) : (kinds_[e.sensor] & ~bit);

    // The cells of a sensor in alarm are marked by the row that stores the
    // reading (it carries its sensors in alarm).
    if (wxTopLevelWindow* frame = MainWindow()) {
        // The title is read only when no alarm ran before this event, so the mark does not become
        // part of baseTitle_.
        if (!anyBefore) baseTitle_ = frame->GetTitle();
        frame->SetTitle(wxString::FromUTF8(WindowTitle(std::string(baseTitle_.utf8_str()), AnyActive())));
    }
    Notify(e);
}

void AlarmDisplay::Notify(const AlarmEvent& e) {
    const AlarmNotice notice = AlarmNoticeFor(e);
    auto message = std::make_unique<wxNotificationMessage>(wxString::FromUTF8(notice.title),
                                                           wxString::FromUTF8(notice.text), MainWindow(),
                                                           e.active ? wxICON_WARNING : wxICON_INFORMATION);
    message->Show(e.active ? wxNotificationMessage::Timeout_Never : wxNotificationMessage::Timeout_Auto);
    shown_.push_back(std::move(message));
    if (shown_.size() > kNotificationsKept) shown_.pop_front();
}
