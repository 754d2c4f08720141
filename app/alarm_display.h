// What the window shows of alarms: the cells of a sensor in alarm on red, a
// desktop notification for every start and end, and a mark in the window's
// title while any alarm runs. Nothing of it appears until an alarm starts.
#pragma once

#include <deque>
#include <memory>

#include <wx/notifmsg.h>
#include <wx/string.h>

#include "core/alarms.h"

class AlarmDisplay {
public:
    static AlarmDisplay& Get();

    // An alarm started or ended (the engine's event, on the GUI thread).
    void OnAlarm(const AlarmEvent& event);
    bool AnyActive() const;

private:
    bool SensorActive(int sensor) const { return kinds_[sensor] != 0; }
    void Notify(const AlarmEvent& event);

    unsigned kinds_[9] = {};  // per sensor (0: the link), bit per AlarmKind running
    wxString baseTitle_;
    // The last notifications shown: a start stays on the desktop until it is
    // dismissed, and the object behind it must live as long.
    std::deque<std::unique_ptr<wxNotificationMessage>> shown_;
};
