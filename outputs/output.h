// What every output (MQTT, InfluxDB line protocol, Prometheus textfile) takes
// from the engine: each reading, where the recording put it (RecordPosition),
// and the state of the thermometer's link. All calls come from the engine's
// thread and return at once: an output never makes its caller wait on the
// network or on a reader.
#pragma once

#include <string>

#include "core/alarms.h"
#include "core/reading.h"

class Output {
public:
    virtual ~Output() = default;
    virtual void OnReading(const Reading& reading, const RecordPosition& position) = 0;
    void OnReading(const Reading& reading) { OnReading(reading, RecordPosition{}); }
    // The thermometer's link came up (search found it, or it came back after
    // an unplug) or went down.
    virtual void OnLinkUp() = 0;
    virtual void OnLinkDown() = 0;
    // The link is open but the thermometer has sent nothing for a while
    // (requests unanswered); OnLinkUp once it answers again. Outputs without
    // a word for it take it as down.
    virtual void OnLinkSilent() { OnLinkDown(); }
    // An alarm started or ended (see core/alarms.h); most outputs ignore it.
    virtual void OnAlarm(const AlarmEvent& /*event*/) {}
    // The adapter went away (OnLinkUp when it is back); outputs without a
    // word for it take it as down.
    virtual void OnUnplugged() { OnLinkDown(); }
    // The recording goes to this file from now on; the device id the
    // outputs name the thermometer by, once the link knows it.
    virtual void OnRecordingFile(const std::string& /*path*/) {}
    virtual void OnDevice(const std::string& /*device*/) {}
    // Writes what it holds and stops, within timeoutMs (< 0: no limit);
    // true when it has stopped. Nothing reaches it afterwards.
    virtual bool Close(int /*timeoutMs*/) { return true; }
};
