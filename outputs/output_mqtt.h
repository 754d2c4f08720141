// MQTT output (libmosquitto): every reading as one JSON message, QoS 1, on
// celsiva/<device>/state while it is live (the last one retained), and on
// celsiva/<device>/backlog when it is sent late (read back from the
// recordings, or held while the broker was away), with Home Assistant
// discovery and availability.
//
// Nothing is lost while the broker is away: readings wait in memory (up to
// maxQueuedReadings) and beyond that in the recordings, which are the outbox;
// an "acknowledged up to" marker beside them (mqtt-<device>.state) tells a
// restarted logger where to go on. Everything not acknowledged is sent again,
// oldest first, once the broker is back: at least once, in order.
//
// A thread of its own owns the connection: connecting, retrying with back-off
// (a broker that is down at the start, refuses the login or drops the
// connection), keep-alive and publishing. The engine's calls only queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "outputs/output.h"

struct MqttSettings {
    std::string host = "localhost";
    int port = 1883;
    std::string clientId;            // empty: "celsiva-<device>" (MqttSettingsFrom puts the host in)
    std::string device = "celsiva";  // the topic level; SanitizeDeviceId of the adapter's name, or as configured
    std::string discoveryPrefix = "homeassistant";
    // TLS when any of these is set (the system's authorities without caFile);
    // certFile and keyFile for a client certificate.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string username;
    std::string password;  // from the configuration file only; never logged
    int keepaliveSeconds = 30;
    // The recordings (the outbox beyond memory) and the marker; empty: memory only.
    std::string recordingsDir;
    std::size_t maxQueuedReadings = 10000;  // in memory, about 3 MB
    std::size_t maxQueuedRecorded = 2000;   // of those the recording holds (the rest is read back from it)
    int maxInflight = 64;                   // published, not yet acknowledged
    int retryMinMs = 1000;                  // back-off between connection attempts,
    int retryMaxMs = 60000;                 // doubled after each failure up to this
    int markerIntervalMs = 1000;            // the marker is written at most this often
    // A reading handed to the connection later than this after it came is
    // not live: it goes to the backlog topic, so that a consumer that takes
    // the state topic as "now" never records an old value as new.
    int liveWithinMs = 10000;
    // Home Assistant: a sensor whose state is this old is unavailable (0:
    // never); the adapter's serial number and the program for the device
    // block; the alarms to announce (bit 0 the quiet alarm, bit k sensor k).
    int expireAfterSeconds = 0;
    std::string serialNumber;
    std::string swVersion;
    std::string originName = "celsiva";
    unsigned alarmSensors = 0;
    // Sessions the broker ends this soon after accepting them, this many
    // times in a row, are logged once (another client with the same id).
    int takeoverWithinMs = 5000;
    int takeoverCount = 3;
    // One line per change of the connection's state, and for readings given up.
    std::function<void(const std::string&)> log;
};

struct MqttTopics {
    std::string state;         // celsiva/<device>/state: live readings, the last retained
    std::string backlog;       // celsiva/<device>/backlog: readings sent late, in order
    std::string availability;  // celsiva/<device>/availability: online / offline
    std::string link;          // celsiva/<device>/link: up / down / silent (the thermometer)
    std::string alarm;         // celsiva/<device>/alarm, then /t1 ... /t8 and /link (the quiet alarm)
    std::string haStatus;      // <prefix>/status
    std::string discoveryPrefix;
    std::string device;
};
MqttTopics MakeMqttTopics(const MqttSettings& settings);

// {"number":"17","time":"12:00:01","received":"2026-12-16T09:30:15.123+01:00",
//  "t1":20.5,...,"t8":null}; a reading read back from a recording adds
// "received_estimated":true (the recording holds no host time).
void AppendMqttState(std::string& out, const Reading& reading, bool receivedEstimated);
// What the discovery says about the device beyond its topics.
struct MqttDiscoveryInfo {
    int expireAfterSeconds = 0;  // 0: no expire_after
    std::string serialNumber;    // empty: none in the device block
    std::string swVersion;       // empty: none
    std::string originName = "celsiva";
};
MqttDiscoveryInfo MqttDiscoveryInfoFrom(const MqttSettings& settings);
// Discovery of sensor 1..8: topic <prefix>/sensor/<device>/t<k>/config and its payload.
std::string MqttDiscoveryTopic(const MqttTopics& topics, int sensor);
std::string MqttDiscoveryPayload(const MqttTopics& topics, int sensor, const MqttDiscoveryInfo& info = {});
// Discovery of an alarm as a binary sensor (device_class problem): sensor
// 1..8, or 0 for the quiet alarm; <prefix>/binary_sensor/<device>/alarm_t<k>
// (alarm_link)/config.
std::string MqttAlarmDiscoveryTopic(const MqttTopics& topics, int sensor);
std::string MqttAlarmDiscoveryPayload(const MqttTopics& topics, int sensor, const MqttDiscoveryInfo& info = {});
// Home Assistant's entity id for an object of the device: lower case, every
// character but a-z and 0-9 as '_' ("sensor", "t1" -> sensor.celsiva_<device>_t1).
std::string MqttEntityId(const char* domain, const MqttTopics& topics, const std::string& object);

// The retained alarm message of a sensor (or the link):
// {"active":true,"kind":"high","value":31.2,"limit":30,"time":"2026-12-16T09:30:15.123+01:00"},
// "value":null where the event has none.
std::string MqttAlarmTopic(const MqttTopics& topics, int sensor);
std::string MqttAlarmPayload(const AlarmEvent& event);

struct MqttStats {
    bool connected = false;
    std::uint64_t published = 0;     // reading messages handed to the broker, resends included
    std::uint64_t acknowledged = 0;  // reading messages the broker acknowledged
    std::uint64_t replayed = 0;      // readings read back from the recordings
    std::uint64_t dropped = 0;       // readings given up (no recording to fall back on)
    std::uint64_t connects = 0;      // sessions accepted by the broker
    std::uint64_t backlog = 0;       // reading messages handed to the broker on the backlog topic
    std::size_t queued = 0;          // readings waiting (memory), not yet acknowledged
    bool fromRecordings = false;     // the backlog is being read from the recordings
};

class MqttOutput : public Output {
public:
    explicit MqttOutput(MqttSettings settings);  // starts connecting at once, in the background
    ~MqttOutput() override;                      // Close(2000)
    MqttOutput(const MqttOutput&) = delete;
    MqttOutput& operator=(const MqttOutput&) = delete;

    using Output::OnReading;
    void OnReading(const Reading& reading, const RecordPosition& position) override;
    void OnLinkUp() override;
    void OnLinkDown() override;
    void OnLinkSilent() override;
    // Retained on the sensor's alarm topic: the event, or while another alarm
    // of the same sensor still runs (a missing probe under a high alarm),
    // that one's start.
    void OnAlarm(const AlarmEvent& event) override;

    // A clean exit: what is queued is sent while the broker takes it, then
    // "offline" (retained) and a disconnect, within about timeoutMs; the
    // marker is written. Unacknowledged readings stay in the recordings for
    // the next start. False when the connection's thread did not finish in
    // time (a connection attempt hanging in the system): the object must then
    // be kept alive.
    bool Close(int timeoutMs) override;

    // Until every reading handed in so far is acknowledged (tests).
    bool WaitAcknowledged(int timeoutMs);
    MqttStats Stats() const;

    // What the engine's side and the connection's thread share (opaque).
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool closed_ = false;
};
