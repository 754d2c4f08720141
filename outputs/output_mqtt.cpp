#include "outputs/output_mqtt.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/recording.h"
#include "outputs/output_libraries.h"
#include "outputs/reading_text.h"
#include "outputs/recording_outbox.h"

MqttTopics MakeMqttTopics(const MqttSettings& settings) {
    MqttTopics t;
    const std::string base = "celsiva/" + settings.device;
    t.state = base + "/state";
    t.backlog = base + "/backlog";
    t.availability = base + "/availability";
    t.link = base + "/link";
    t.alarm = base + "/alarm";
    t.discoveryPrefix = settings.discoveryPrefix;
    t.haStatus = settings.discoveryPrefix + "/status";
    t.device = settings.device;
    return t;
}

void AppendMqttState(std::string& out, const Reading& reading, bool receivedEstimated) {
    out.append("{\"number\":");
    AppendJsonString(out, CellValue(reading, 0));
    out.append(",\"time\":");
    AppendJsonString(out, CellValue(reading, 1));
    out.append(",\"received\":\"");
    out.append(IsoTime(reading.receivedNs));
    out.push_back('"');
    if (receivedEstimated) out.append(",\"received_estimated\":true");
    const Temperatures& t = reading.temperatures;
    for (int k = 1; k <= kSensorCount; ++k) {
        out.append(",\"t");
        out.push_back(static_cast<char>('0' + k));
        out.append("\":");
        if (t.Has(k))
            AppendNumber(out, t.celsius[static_cast<std::size_t>(k - 1)]);
        else
            out.append("null");
    }
    out.push_back('}');
}

// Sensor 0 stands for the link: 0 gives ".../alarm/link" and 3 gives ".../alarm/t3".
std::string MqttAlarmTopic(const MqttTopics& topics, int sensor) {
    return topics.alarm + (sensor == 0 ? std::string("/link") : "/t" + std::to_string(sensor));
}

std::string MqttAlarmPayload(const AlarmEvent& event) {
    std::string out = event.active ? "{\"active\":true" : "{\"active\":false";
    out.append(",\"kind\":\"").append(AlarmKindName(event.kind)).append("\",\"value\":");
    // The comparison is false only for NaN, which JSON has no way to write.
    if (event.value == event.value) AppendNumber(out, event.value);
    else out.append("null");
    out.append(",\"limit\":");
    AppendNumber(out, event.limit);
    out.append(",\"time\":\"").append(IsoTime(event.timeNs)).append("\"}");
    return out;
}

MqttDiscoveryInfo MqttDiscoveryInfoFrom(const MqttSettings& settings) {
    MqttDiscoveryInfo info;
    info.expireAfterSeconds = settings.expireAfterSeconds;
    info.serialNumber = settings.serialNumber;
    info.swVersion = settings.swVersion;
    info.originName = settings.originName;
    return info;
}

std::string MqttEntityId(const char* domain, const MqttTopics& topics, const std::string& object) {
    std::string id = std::string(domain) + ".";
    const std::string raw = "celsiva_" + topics.device + "_" + object;
    for (const char c : raw) {
        const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
        // Home Assistant folds runs of '_' and takes none at the ends.
        if (keep) id.push_back(l);
        else if (id.back() != '_' && id.back() != '.') id.push_back('_');
    }
    while (id.back() == '_') id.pop_back();
    return id;
}

std::string MqttDiscoveryTopic(const MqttTopics& topics, int sensor) {
    return topics.discoveryPrefix + "/sensor/" + topics.device + "/t" + std::to_string(sensor) + "/config";
}

std::string MqttAlarmDiscoveryTopic(const MqttTopics& topics, int sensor) {
    return topics.discoveryPrefix + "/binary_sensor/" + topics.device + "/alarm_" +
           (sensor == 0 ? std::string("link") : "t" + std::to_string(sensor)) + "/config";
}

namespace {

// unique_id, object_id (Home Assistant before 2025.10) and default_entity_id
// (from 2025.10 on, the only one from 2026.4).
void AppendIds(std::string& out, const char* domain, const MqttTopics& topics, const std::string& object) {
    const std::string id = "celsiva_" + topics.device + "_" + object;
    out.append(",\"unique_id\":");
    AppendJsonString(out, id);
    out.append(",\"object_id\":");
    AppendJsonString(out, id);
    out.append(",\"default_entity_id\":");
    AppendJsonString(out, MqttEntityId(domain, topics, object));
}

void AppendDeviceAndOrigin(std::string& out, const MqttTopics& topics, const MqttDiscoveryInfo& info) {
    out.append(",\"device\":{\"identifiers\":[");
    AppendJsonString(out, "celsiva_" + topics.device);
    out.append("],\"name\":");
    AppendJsonString(out, "Celsiva " + topics.device);
    out.append(",\"manufacturer\":\"Celsiva\",\"model\":");
    // UTF-8 as it stands: AppendJsonString takes one byte for one character.
    out.append("\"8-kana\xC5\x82owy termometr PC\"");
    if (!info.swVersion.empty()) {
        out.append(",\"sw_version\":");
        AppendJsonString(out, info.swVersion);
    }
    if (!info.serialNumber.empty()) {
        out.append(",\"serial_number\":");
        AppendJsonString(out, info.serialNumber);
    }
    out.append("},\"origin\":{\"name\":");
    AppendJsonString(out, info.originName);
    if (!info.swVersion.empty()) {
        out.append(",\"sw_version\":");
        AppendJsonString(out, info.swVersion);
    }
    out.append("}");
}

}  // namespace

std::string MqttDiscoveryPayload(const MqttTopics& topics, int sensor, const MqttDiscoveryInfo& info) {
    const std::string k = std::to_string(sensor);
    std::string out = "{\"name\":";
    // The results table's own column name.
    AppendJsonString(out, "czujnik" + k);
    AppendIds(out, "sensor", topics, "t" + k);
    out.append(",\"state_topic\":");
    AppendJsonString(out, topics.state);
    out.append(",\"value_template\":\"{{ value_json.t" + k + " }}\"");
    out.append(",\"device_class\":\"temperature\",\"unit_of_measurement\":\"\xC2\xB0"
               "C\",\"state_class\":\"measurement\"");
    if (info.expireAfterSeconds > 0) out.append(",\"expire_after\":").append(std::to_string(info.expireAfterSeconds));
    // Available while the logger is connected and the thermometer's link is
    // up: "down" and "silent" alike make it unavailable.
    out.append(",\"availability_mode\":\"all\",\"availability\":[{\"topic\":");
    AppendJsonString(out, topics.availability);
    out.append("},{\"topic\":");
    AppendJsonString(out, topics.link);
    out.append(",\"payload_available\":\"up\",\"payload_not_available\":\"down\","
               "\"value_template\":\"{{ 'up' if value == 'up' else 'down' }}\"}]");
    AppendDeviceAndOrigin(out, topics, info);
    out.append("}");
    return out;
}

std::string MqttAlarmDiscoveryPayload(const MqttTopics& topics, int sensor, const MqttDiscoveryInfo& info) {
    const std::string object = sensor == 0 ? std::string("alarm_link") : "alarm_t" + std::to_string(sensor);
    std::string out = "{\"name\":";
    AppendJsonString(out, sensor == 0 ? std::string("alarm ciszy") : "alarm czujnik" + std::to_string(sensor));
    AppendIds(out, "binary_sensor", topics, object);
    const std::string topic = MqttAlarmTopic(topics, sensor);
    out.append(",\"state_topic\":");
    AppendJsonString(out, topic);
    out.append(",\"value_template\":\"{{ 'ON' if value_json.active else 'OFF' }}\"");
    out.append(",\"json_attributes_topic\":");
    AppendJsonString(out, topic);
    out.append(",\"device_class\":\"problem\",\"availability_topic\":");
    AppendJsonString(out, topics.availability);
    AppendDeviceAndOrigin(out, topics, info);
    out.append("}");
    return out;
}

namespace {

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Message {
    std::string payload;
    RecordPosition position;
    std::int64_t cameMs = 0;  // when it was handed in (steady clock)
    bool replayed = false;    // read back from the recordings
    int mid = 0;
    bool sent = false;   // handed to the current connection, not yet acknowledged
    bool acked = false;
};

constexpr int kConnackTimeoutMs = 10000;
// The system's trusted authorities, for TLS set up without tls_ca.
constexpr char kSystemCaPath[] = "/etc/ssl/certs";
// Discovery again on Home Assistant's "online" at most this often: a burst
// of them gets one re-send once the gap has passed.
constexpr std::int64_t kDiscoveryGapMs = 5000;

}  // namespace

struct MqttOutput::Shared {
    MqttSettings settings;
    MqttTopics topics;
    int wakeFd = -1;

    mutable std::mutex mutex;
    std::condition_variable changed;  // acknowledgements, the end of the thread
    // Under mutex:
    std::deque<Message> incoming;  // from the engine, oldest first, at most maxQueuedReadings
    // Readings given up by memory but kept by the recordings: the first of
    // them, for the connection's thread to read back.
    bool gap = false;
    RecordPosition gapFrom;
    RecordPosition marker;         // as the last run left it
    // Markers other device ids left in the same recordings (the adapter came
    // back under another name before a restart): their backlog is this run's,
    // and they go once this run's own marker is written.
    std::vector<std::string> adoptedMarkers;
    RecordPosition firstRecorded;  // of the readings handed in
    bool replaying = false;        // the thread reads the backlog from the recordings
    std::uint64_t spills = 0;      // readings memory gave up while replaying
    std::size_t threadQueued = 0;  // readings the thread holds, not yet acknowledged
    const char* linkState = "down";  // "up", "down" or "silent"
    bool linkDirty = true;
    // The alarm topics, [0] the link's, [k] sensor k's: what each retains,
    // which kinds run (bit per AlarmKind) and how each running one started.
    static constexpr int kAlarmTopics = kSensorCount + 1;
    std::string alarmPayload[kAlarmTopics];
    unsigned alarmRunning[kAlarmTopics] = {};
    // Indexed by the alarm's kind, so kinds must stay below 4.
    AlarmEvent alarmStart[kAlarmTopics][4];
    bool alarmDirty[kAlarmTopics] = {};
    bool alarmsDirty = false;
    bool stop = false;
    int closeTimeoutMs = 0;
    bool finished = false;
    bool droppingSaid = false;
    MqttStats stats;

    ~Shared() {
        if (wakeFd >= 0) close(wakeFd);
    }
    // Writes add up in the eventfd's counter, so several calls before the thread looks cost it a
    // single pass.
    void Wake() const {
        const std::uint64_t one = 1;
        if (write(wakeFd, &one, sizeof one) < 0) {
        }
    }
    void Log(const std::string& line) const {
        if (settings.log) settings.log("celsiva: mqtt: " + line);
    }
    // Call with the mutex held. A gap or a running replay counts as unacknowledged, because those
    // readings are in neither queue yet.
    bool AllAcknowledged() const { return incoming.empty() && threadQueued == 0 && !replaying && !gap; }
};

namespace {

// The connection's thread: everything that touches libmosquitto.
class Session {
public:
    explicit Session(std::shared_ptr<MqttOutput::Shared> shared)
        : shared_(std::move(shared)), s_(shared_->settings), topics_(shared_->topics) {
        backoffMs_ = std::max(1, s_.retryMinMs);
        // At least 256, else four times the in-flight limit: a limit of 20 gives 80 and so 256, a
        // limit of 100 gives 400.
        window_ = std::max<std::size_t>(static_cast<std::size_t>(std::max(1, s_.maxInflight)) * 4, 256);
        // Must match the name MqttOutput's constructor loads the marker from, or a restart would
        // not find it.
        if (!s_.recordingsDir.empty()) markerPath_ = s_.recordingsDir + "/mqtt-" + s_.device + ".state";
        marker_ = shared_->marker;
    }

    void Run();

private:
    // The library calls these from inside its own functions, on this thread, so they use the
    // session without a lock. They only set flags and update the queue; destroying the client here
    // would pull it away from under the library call still running, so Run does that afterwards.
    static void OnConnect(mosquitto*, void* self, int rc) { static_cast<Session*>(self)->Connected(rc); }
    static void OnDisconnect(mosquitto*, void* self, int) { static_cast<Session*>(self)->lost_ = true; }
    static void OnPublish(mosquitto*, void* self, int mid) { static_cast<Session*>(self)->Acknowledged(mid); }
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
        static_cast<Session*>(self)->Received(m);
    }
    // The library's own words for a TLS failure ("certificate verify failed").
    static void OnLibraryLog(mosquitto*, void* self, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Session*>(self)->libraryError_ = text;
    }

    // A line when the state differs from the last one said (key: the line
    // itself, or what tells the state apart when details vary between attempts).
    void State(const std::string& line, const std::string& key = "") {
        const std::string& k = key.empty() ? line : key;
        if (k == lastState_) return;
        lastState_ = k;
        shared_->Log(line);
    }
    std::string Where() const { return s_.host + ":" + std::to_string(s_.port); }

    void Connect(std::int64_t now);
    void Drop(const std::string& reason, std::int64_t now);
    void Failed(int rc, const char* what, std::int64_t now);
    void Connected(int rc);
    void Acknowledged(int mid);
    void Received(const mosquitto_message* m);
    void SetUpSession();
    bool PublishControl(const std::string& topic, const std::string& payload, int* mid = nullptr);
    void SendDiscovery();
    std::string ClientId() const;
    void SendLink();
    void SendAlarms(bool all);
    void Refill();
    void Pump(std::int64_t now);
    void SaveMarker(std::int64_t now, bool force);
    bool Closing(std::int64_t now);
    void Publish();  // stats and queue length to the shared side

    std::shared_ptr<MqttOutput::Shared> shared_;
    const MqttSettings& s_;
    const MqttTopics& topics_;
    mosquitto* mosq_ = nullptr;
    bool ready_ = false;  // the broker accepted the session
    bool lost_ = false;
    bool refused_ = false;
    bool setUp_ = false;
    bool discovery_ = false;            // Home Assistant asked for discovery again
    std::int64_t discoverySentMs_ = 0;  // when discovery last went out
    std::int64_t connectStartMs_ = 0;
    std::int64_t sessionStartMs_ = 0;
    int shortSessions_ = 0;  // sessions in a row the broker ended soon after accepting them
    std::int64_t nextAttemptMs_ = 0;
    int backoffMs_ = 1000;
    std::string lastState_;
    std::string libraryError_;

    std::deque<Message> sendq_;  // oldest first; [0, next_) handed to the connection
    std::size_t next_ = 0;
    int inflight_ = 0;
    std::size_t window_ = 256;
    std::vector<int> controlMids_;
    std::unique_ptr<RecordingReplay> replay_;
    RecordingReplay::Mark lastMark_;  // where the last replay ended, for the next one to start from
    RecordPosition replayedUpTo_;  // live readings before this were sent from the recordings
    std::uint64_t published_ = 0, acknowledged_ = 0, replayed_ = 0, connects_ = 0, backlog_ = 0;
    const MqttDiscoveryInfo info_ = MqttDiscoveryInfoFrom(s_);

    std::string markerPath_;
    RecordPosition marker_;  // as told (PlaceInRecording gives where it is now)
    RecordPosition savedMarker_;
    bool markerDirty_ = false;
    std::int64_t nextMarkerMs_ = 0;
    bool markerFailing_ = false;

    bool closing_ = false;
    std::int64_t flushUntilMs_ = 0, closeDeadlineMs_ = 0;
    bool offlineSent_ = false;
    // The id of the closing "offline" message; its acknowledgement lets Closing finish before the
    // deadline.
    int offlineMid_ = -1;
    bool offlineAcked_ = false;
};

std::string Session::ClientId() const { return s_.clientId.empty() ? "celsiva-" + s_.device : s_.clientId; }

void Session::Connect(std::int64_t now) {
    const std::string clientId = ClientId();
    std::string cannotLoad;
    if (LoadMosquitto(&cannotLoad) == nullptr) {
        State(cannotLoad);
        nextAttemptMs_ = now + backoffMs_;
        return;
    }
    errno = 0;  // the library does not set it for every refusal
    mosq_ = Mosquitto().new_client(clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        const int err = errno;
        State(err == ENOMEM ? std::string("nie można utworzyć klienta: brak pamięci")
                            : "biblioteka MQTT odrzuca identyfikator klienta '" + clientId.substr(0, 40) +
                                  (clientId.size() > 40 ? "…" : "") + "' (" + std::to_string(clientId.size()) +
                                  " bajtów; najwyżej 65535 bajtów UTF-8)");
        nextAttemptMs_ = now + backoffMs_;
        return;
    }
    Mosquitto().int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    Mosquitto().connect_callback_set(mosq_, OnConnect);
    Mosquitto().disconnect_callback_set(mosq_, OnDisconnect);
    Mosquitto().publish_callback_set(mosq_, OnPublish);
    Mosquitto().message_callback_set(mosq_, OnMessage);
    Mosquitto().log_callback_set(mosq_, OnLibraryLog);
    libraryError_.clear();
    Mosquitto().max_inflight_messages_set(mosq_, static_cast<unsigned>(std::max(1, s_.maxInflight)) + 16);
    Mosquitto().will_set(mosq_, topics_.availability.c_str(), 7, "offline", 1, true);
    int rc = MOSQ_ERR_SUCCESS;
    if (!s_.username.empty())
        rc = Mosquitto().username_pw_set(mosq_, s_.username.c_str(), s_.password.empty() ? nullptr : s_.password.c_str());
    // Any TLS setting means TLS: a client certificate without an authority
    // is checked against the system's store, never sent over plain TCP.
    if (rc == MOSQ_ERR_SUCCESS && (!s_.caFile.empty() || !s_.certFile.empty() || !s_.keyFile.empty())) {
        // The library says only "invalid arguments" for a file it cannot
        // read (one removed since the start): the file is named instead.
        for (const std::string* file : {&s_.caFile, &s_.certFile, &s_.keyFile}) {
            if (file->empty() || access(file->c_str(), R_OK) == 0) continue;
            const int err = errno;
            Drop("nie można odczytać pliku TLS " + *file + ": " +
                     (err == ENOENT ? std::string("nie ma takiego pliku") : std::string(std::strerror(err))),
                 now);
            return;
        }
        rc = Mosquitto().tls_set(mosq_, s_.caFile.empty() ? nullptr : s_.caFile.c_str(),
                               s_.caFile.empty() ? kSystemCaPath : nullptr,
                               s_.certFile.empty() ? nullptr : s_.certFile.c_str(),
                               s_.keyFile.empty() ? nullptr : s_.keyFile.c_str(), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        Drop(std::string("odrzucone ustawienia TLS lub logowania: ") + Mosquitto().strerror(rc), now);
        return;
    }
    // Blocking only this thread: the engine's calls never wait for it.
    rc = Mosquitto().connect(mosq_, s_.host.c_str(), s_.port, s_.keepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        Failed(rc, "nie można połączyć się z brokerem ", NowMs());
        return;
    }
    const int fd = Mosquitto().socket(mosq_);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    connectStartMs_ = NowMs();
    lost_ = refused_ = false;
}

void Session::Failed(int rc, const char* what, std::int64_t now) {
    const std::string reason = rc == MOSQ_ERR_ERRNO      ? std::strerror(errno)
                               : rc != MOSQ_ERR_SUCCESS ? Mosquitto().strerror(rc)
                                                        : "połączenie zostało zamknięte";
    // The library's detail comes with some attempts only: not a new state.
    const std::string detail = rc == MOSQ_ERR_TLS && !libraryError_.empty() ? " (" + libraryError_ + ")" : "";
    const std::string line = what + Where() + ": " + reason;
    State(line + detail + "; kolejna próba wkrótce", line);
    if (ready_) {
        // A broker ends a session when another client logs in with the same
        // id; two such clients throw each other off for ever.
        shortSessions_ = now - sessionStartMs_ < s_.takeoverWithinMs ? shortSessions_ + 1 : 0;
        if (shortSessions_ == std::max(1, s_.takeoverCount))
            shared_->Log("broker " + Where() + " raz po raz zamyka sesję tuż po jej przyjęciu (" +
                         std::to_string(shortSessions_) + " razy z rzędu): zapewne inny klient łączy się " +
                         "z tym samym identyfikatorem '" + ClientId() +
                         "'; każdy termometr potrzebuje własnej nazwy ([link] name) lub client_id");
    }
    Drop("", now);
}

void Session::Drop(const std::string& reason, std::int64_t now) {
    if (!reason.empty()) State(reason);
    if (mosq_ != nullptr) Mosquitto().destroy(mosq_);
    mosq_ = nullptr;
    if (ready_) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stats.connected = false;
    }
    ready_ = false;
    setUp_ = false;
    // Whatever the broker has not acknowledged goes again, in order, on the next connection.
    for (std::size_t i = 0; i < next_; ++i) sendq_[i].sent = false;
    next_ = 0;
    inflight_ = 0;
    controlMids_.clear();
    nextAttemptMs_ = now + backoffMs_;
    backoffMs_ = std::min(std::max(backoffMs_ * 2, 1), std::max(s_.retryMaxMs, s_.retryMinMs));
}

void Session::Connected(int rc) {
    if (rc != 0) {
        refused_ = true;
        State("broker " + Where() + " odrzucił połączenie: " + Mosquitto().connack_string(rc) +
              "; kolejna próba wkrótce");
        return;
    }
    ready_ = true;
    setUp_ = true;
    sessionStartMs_ = NowMs();
    backoffMs_ = std::max(1, s_.retryMinMs);
    ++connects_;
    State("połączono z brokerem " + Where());
}

void Session::Acknowledged(int mid) {
    auto c = std::find(controlMids_.begin(), controlMids_.end(), mid);
    if (c != controlMids_.end()) {
        controlMids_.erase(c);
        if (mid == offlineMid_) offlineAcked_ = true;
        return;
    }
    for (std::size_t i = 0; i < next_; ++i) {
        Message& m = sendq_[i];
        if (m.sent && !m.acked && m.mid == mid) {
            m.acked = true;
            --inflight_;
            ++acknowledged_;
            break;
        }
    }
    bool popped = false;
    while (!sendq_.empty() && sendq_.front().acked) {
        const RecordPosition& p = sendq_.front().position;
        if (p.Known()) {
            marker_ = RecordPosition{p.file, p.index + 1, p.order};
            markerDirty_ = true;
        }
        sendq_.pop_front();
        --next_;
        popped = true;
    }
    if (popped) Publish();
}

// A payload is not zero-terminated, so its length is compared before its bytes. A match only sets
// a flag, and Run sends the discovery messages again.
void Session::Received(const mosquitto_message* m) {
    if (m->topic != nullptr && topics_.haStatus == m->topic && m->payloadlen == 6 &&
        std::memcmp(m->payload, "online", 6) == 0)
        discovery_ = true;
}

bool Session::PublishControl(const std::string& topic, const std::string& payload, int* mid) {
    int m = 0;
    const int rc = Mosquitto().publish(mosq_, &m, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        lost_ = true;
        return false;
    }
    controlMids_.push_back(m);
    if (mid != nullptr) *mid = m;
    return true;
}

void Session::SendDiscovery() {
    for (int k = 1; k <= kSensorCount; ++k)
        if (!PublishControl(MqttDiscoveryTopic(topics_, k), MqttDiscoveryPayload(topics_, k, info_))) return;
    // The alarms that are configured; an empty retained config removes one
    // announced before and no longer configured.
    for (int k = 0; k <= kSensorCount; ++k) {
        const bool on = (s_.alarmSensors >> k) & 1u;
        if (!PublishControl(MqttAlarmDiscoveryTopic(topics_, k), on ? MqttAlarmDiscoveryPayload(topics_, k, info_) : ""))
            return;
    }
    PublishControl(topics_.availability, "online");
}

void Session::SendLink() {
    const char* state = "down";
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        state = shared_->linkState;
        shared_->linkDirty = false;
    }
    PublishControl(topics_.link, state);
}

// Copies the payloads under the lock and publishes after releasing it, so the engine's thread does
// not wait for the library. With all set, every topic that has had an alarm is sent again; one
// without a payload yet is left alone.
void Session::SendAlarms(bool all) {
    std::vector<std::pair<std::string, std::string>> send;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (int i = 0; i < MqttOutput::Shared::kAlarmTopics; ++i) {
            if ((all || shared_->alarmDirty[i]) && !shared_->alarmPayload[i].empty())
                send.emplace_back(MqttAlarmTopic(topics_, i), shared_->alarmPayload[i]);
            // Clearing before the send loses nothing: a failed publish ends the connection, and
            // the next session sends all of them.
            shared_->alarmDirty[i] = false;
        }
        shared_->alarmsDirty = false;
    }
    for (const auto& [topic, payload] : send)
        if (!PublishControl(topic, payload)) return;
}

void Session::SetUpSession() {
    Mosquitto().subscribe(mosq_, nullptr, topics_.haStatus.c_str(), 1);
    SendDiscovery();
    SendLink();
    SendAlarms(true);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stats.connected = true;
    shared_->stats.connects = connects_;
}

void Session::Refill() {
    while (sendq_.size() < window_) {
        if (replay_ != nullptr) {
            RecordPosition limit;
            std::uint64_t spills = 0;
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                if (!shared_->incoming.empty()) limit = shared_->incoming.front().position;
                spills = shared_->spills;
            }
            // Where the recording really has it (readings it gave up move the later ones).
            limit = PlaceInRecording(s_.recordingsDir, limit);
            std::vector<ReplayedReading> got;
            std::string error;
            const RecordingReplay::Result r = replay_->Next(window_ - sendq_.size(), limit, got, &error);
            if (!error.empty()) shared_->Log("nagrania: " + error);
            for (ReplayedReading& rr : got) {
                Message m;
                AppendMqttState(m.payload, rr.reading, true);
                m.position = std::move(rr.position);
                m.replayed = true;
                sendq_.push_back(std::move(m));
            }
            replayed_ += got.size();
            if (r.atEnd) {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                // Done unless memory gave up more readings in the meantime.
                if (shared_->spills == spills) {
                    replayedUpTo_ = replay_->Cursor();
                    // Past the limit only by passing over files (removed,
                    // or shorter than the places told): the live readings
                    // from the limit on were not sent.
                    if (limit.Known() && ComparePositions(replayedUpTo_, limit) > 0) replayedUpTo_ = limit;
                    replay_->CursorMark(&lastMark_);
                    replay_.reset();
                    shared_->replaying = false;
                    shared_->stats.fromRecordings = false;
                    continue;
                }
            }
            if (r.readings == 0) break;
            continue;
        }
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->gap) {
            // Memory gave up readings the recordings still hold: those first.
            shared_->gap = false;
            shared_->replaying = true;
            shared_->stats.fromRecordings = true;
            replay_ = std::make_unique<RecordingReplay>(s_.recordingsDir, shared_->gapFrom);
            replay_->Hint(lastMark_);
            continue;
        }
        while (sendq_.size() < window_ && !shared_->incoming.empty()) {
            Message m = std::move(shared_->incoming.front());
            shared_->incoming.pop_front();
            if (m.position.Known() && replayedUpTo_.Known()) {
                if (ComparePositions(PlaceInRecording(s_.recordingsDir, m.position), replayedUpTo_) < 0)
                    continue;  // sent from the recordings
                replayedUpTo_ = RecordPosition{};
            }
            sendq_.push_back(std::move(m));
        }
        break;
    }
    Publish();
}

void Session::Pump(std::int64_t now) {
    while (inflight_ < s_.maxInflight && next_ < sendq_.size()) {
        Message& m = sendq_[next_];
        if (!m.acked && !m.sent) {
            int mid = 0;
            // Late readings (from the recordings, or held while the broker was
            // away) on the backlog topic; the live state retained, so that a
            // consumer that starts has the current values at once.
            const bool live = !m.replayed && now - m.cameMs <= s_.liveWithinMs;
            const std::string& topic = live ? topics_.state : topics_.backlog;
            const int rc = Mosquitto().publish(mosq_, &mid, topic.c_str(), static_cast<int>(m.payload.size()),
                                             m.payload.data(), 1, live);
            if (!live) ++backlog_;
            if (rc != MOSQ_ERR_SUCCESS) {
                lost_ = true;
                return;
            }
            m.sent = true;
            m.mid = mid;
            ++inflight_;
            ++published_;
        }
        ++next_;
    }
}

void Session::Publish() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->threadQueued = sendq_.size();
    shared_->stats.published = published_;
    shared_->stats.acknowledged = acknowledged_;
    shared_->stats.replayed = replayed_;
    shared_->stats.backlog = backlog_;
    shared_->changed.notify_all();
}

void Session::SaveMarker(std::int64_t now, bool force) {
    if (markerPath_.empty() || !marker_.Known() || (!force && now < nextMarkerMs_)) return;
    // The place in the files as they are now: readings the recording gives
    // up unwritten move it, acknowledged or not.
    const RecordPosition at = PlaceInRecording(s_.recordingsDir, marker_);
    if (!markerDirty_ && at.file == savedMarker_.file && at.index == savedMarker_.index) {
        nextMarkerMs_ = now + std::max(1, s_.markerIntervalMs);
        return;
    }
    std::string reason;
    const bool ok = SaveAckMarker(markerPath_, at, reason);
    if (ok == markerFailing_)
        shared_->Log(ok ? "znacznik potwierdzeń znów zapisany: " + markerPath_
                        : "nie można zapisać znacznika potwierdzeń: " + reason);
    markerFailing_ = !ok;
    markerDirty_ = !ok;
    if (ok) savedMarker_ = at;
    if (ok) {
        std::vector<std::string> adopted;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            adopted.swap(shared_->adoptedMarkers);
        }
        for (const std::string& path : adopted) unlink(path.c_str());
    }
    nextMarkerMs_ = now + std::max(1, s_.markerIntervalMs);
}

bool Session::Closing(std::int64_t now) {
    if (!ready_) return true;
    if (!offlineSent_) {
        bool all = false;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            all = shared_->AllAcknowledged();
        }
        if (all || now >= flushUntilMs_) {
            offlineSent_ = true;
            PublishControl(topics_.availability, "offline", &offlineMid_);
        }
        return false;
    }
    if (offlineAcked_ || now >= closeDeadlineMs_) {
        Mosquitto().disconnect(mosq_);
        Mosquitto().loop_write(mosq_, 1);
        return true;
    }
    return false;
}

void Session::Run() {
    for (;;) {
        std::int64_t now = NowMs();
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->stop && !closing_) {
                closing_ = true;
                const int t = shared_->closeTimeoutMs;
                flushUntilMs_ = now + t * 2 / 3;
                closeDeadlineMs_ = now + t;
            }
        }
        if (closing_ && (Closing(now) || now >= closeDeadlineMs_)) break;
        if (mosq_ == nullptr && !closing_ && now >= nextAttemptMs_) {
            Connect(now);
            now = NowMs();
        }
        if (mosq_ != nullptr && !ready_ && now - connectStartMs_ > kConnackTimeoutMs)
            Drop("brak odpowiedzi brokera " + Where() + "; kolejna próba wkrótce", now);
        // Taken into the window only to be sent: while the broker is away the
        // backlog stays within the engine side's bound (and the recordings).
        if (ready_) Refill();
        if (ready_ && setUp_) {
            setUp_ = false;
            discovery_ = false;
            SetUpSession();
            discoverySentMs_ = now;
        }
        if (ready_ && discovery_ && now - discoverySentMs_ >= kDiscoveryGapMs) {
            discovery_ = false;
            SendDiscovery();
            discoverySentMs_ = now;
        }
        if (ready_) {
            bool link = false, alarms = false;
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                link = shared_->linkDirty;
                alarms = shared_->alarmsDirty;
            }
            if (link) SendLink();
            if (alarms) SendAlarms(false);
            Pump(now);
        }
        if (!marker_.Known() && !markerPath_.empty()) {
            // No marker yet: the first recorded reading starts it, so that a
            // restart finds a backlog from this run's very beginning.
            std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->firstRecorded.Known()) {
                marker_ = shared_->firstRecorded;
                markerDirty_ = true;
            }
        }
        SaveMarker(now, false);

        int timeout = 1000;
        if (mosq_ == nullptr && !closing_) timeout = static_cast<int>(std::clamp<std::int64_t>(nextAttemptMs_ - now, 0, 1000));
        if (markerDirty_) timeout = static_cast<int>(std::clamp<std::int64_t>(nextMarkerMs_ - now, 0, timeout));
        if (replay_ != nullptr && sendq_.size() < window_) timeout = std::min(timeout, 100);
        if (ready_ && discovery_)
            timeout = static_cast<int>(std::clamp<std::int64_t>(discoverySentMs_ + kDiscoveryGapMs - now, 0, timeout));
        if (closing_) timeout = std::min(timeout, 20);
        pollfd fds[2] = {{shared_->wakeFd, POLLIN, 0}, {-1, 0, 0}};
        int nfds = 1;
        if (mosq_ != nullptr && Mosquitto().socket(mosq_) >= 0) {
            fds[1].fd = Mosquitto().socket(mosq_);
            fds[1].events = static_cast<short>(POLLIN | (Mosquitto().want_write(mosq_) ? POLLOUT : 0));
            nfds = 2;
        }
        if (poll(fds, static_cast<nfds_t>(nfds), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t n = 0;
            if (read(shared_->wakeFd, &n, sizeof n) < 0) {
            }
        }
        now = NowMs();
        if (mosq_ != nullptr) {
            int rc = MOSQ_ERR_SUCCESS;
            if (nfds == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) rc = Mosquitto().loop_read(mosq_, 1);
            if (rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr && nfds == 2 && (fds[1].revents & POLLOUT))
                rc = Mosquitto().loop_write(mosq_, 1);
            if (rc == MOSQ_ERR_SUCCESS) rc = Mosquitto().loop_misc(mosq_);
            if (refused_) {
                Drop("", now);
            } else if (rc != MOSQ_ERR_SUCCESS || lost_) {
                Failed(rc, ready_ ? "utracono połączenie z brokerem " : "nie można połączyć się z brokerem ", now);
            }
        }
    }
    SaveMarker(NowMs(), true);
    if (mosq_ != nullptr) Mosquitto().destroy(mosq_);
    mosq_ = nullptr;
    Publish();
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stats.connected = false;
    shared_->finished = true;
    shared_->changed.notify_all();
}


std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

MqttOutput::MqttOutput(MqttSettings settings) : shared_(std::make_shared<Shared>()) {
    shared_->settings = std::move(settings);
    shared_->topics = MakeMqttTopics(shared_->settings);
    shared_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    RecordPosition marker;
    const std::string& dir = shared_->settings.recordingsDir;
    bool found = !dir.empty() && LoadAckMarker(dir + "/mqtt-" + shared_->settings.device + ".state", &marker);
    if (!dir.empty() && !found) {
        // No marker of this id: the thermometer may have been named after a
        // port that changed (ttyUSB0 then ttyUSB1) before this restart. The
        // recordings are one thermometer's, so what another id left
        // unacknowledged is sent now, from the earliest such place.
        for (const std::string& name : ListDir(dir)) {
            if (name.size() <= 11 || name.compare(0, 5, "mqtt-") != 0 || name.compare(name.size() - 6, 6, ".state") != 0)
                continue;
            RecordPosition other;
            if (!LoadAckMarker(dir + "/" + name, &other)) continue;
            shared_->adoptedMarkers.push_back(dir + "/" + name);
            if (!found || ComparePositions(other, marker) < 0) marker = other;
            found = true;
            shared_->Log("odczyty niepotwierdzone pod poprzednią nazwą (" + name + ") zostaną wysłane jako celsiva/" +
                         shared_->settings.device);
        }
    }
    if (found) {
        // What the last run did not get acknowledged is in the recordings.
        shared_->gap = true;
        shared_->gapFrom = marker;
        shared_->marker = marker;
    }
    thread_ = std::thread([shared = shared_] {
        Session session(shared);
        session.Run();
    });
}

MqttOutput::~MqttOutput() {
    if (!closed_) Close(2000);
}

void MqttOutput::OnReading(const Reading& reading, const RecordPosition& position) {
    Message m;
    AppendMqttState(m.payload, reading, false);
    m.position = position;
    m.cameMs = NowMs();
    Shared& s = *shared_;
    std::string say;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stop) return;
        if (position.Known() && !s.firstRecorded.Known()) s.firstRecorded = position;
        s.incoming.push_back(std::move(m));
        // Recorded readings can be read back from the recording: fewer of
        // them are kept in memory.
        const std::size_t bound = position.Known() && !s.settings.recordingsDir.empty()
                                      ? std::min(s.settings.maxQueuedRecorded, s.settings.maxQueuedReadings)
                                      : s.settings.maxQueuedReadings;
        if (s.incoming.size() > std::max<std::size_t>(1, bound)) {
            Message& old = s.incoming.front();
            if (old.position.Known() && !s.settings.recordingsDir.empty()) {
                // Memory is full; the recording keeps it.
                if (s.replaying)
                    ++s.spills;
                else if (!s.gap) {
                    s.gap = true;
                    s.gapFrom = old.position;
                }
            } else {
                ++s.stats.dropped;
                if (!s.droppingSaid)
                    say = "broker niedostępny, czekających odczytów: " + std::to_string(s.settings.maxQueuedReadings) +
                          "; starsze, których nie ma w nagraniu, są porzucane";
                s.droppingSaid = true;
            }
            s.incoming.pop_front();
        } else if (s.incoming.size() < s.settings.maxQueuedReadings / 2) {
            s.droppingSaid = false;
        }
    }
    s.Wake();
    if (!say.empty()) s.Log(say);
}

void MqttOutput::OnLinkUp() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->linkState = "up";
        shared_->linkDirty = true;
    }
    shared_->Wake();
}

void MqttOutput::OnLinkDown() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->linkState = "down";
        shared_->linkDirty = true;
    }
    shared_->Wake();
}

void MqttOutput::OnLinkSilent() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->linkState = "silent";
        shared_->linkDirty = true;
    }
    shared_->Wake();
}

// Keeps one retained payload per topic, although several kinds of alarm can run on it at once. An
// end is published as such only when no other kind is running there; otherwise the topic goes back
// to showing the start of one that is.
void MqttOutput::OnAlarm(const AlarmEvent& event) {
    // The sensor number indexes the arrays below, with 0 for the link.
    if (event.sensor < 0 || event.sensor > kSensorCount) return;
    const int i = event.sensor;
    const int kind = static_cast<int>(event.kind);
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        Shared& s = *shared_;
        std::string payload;
        if (event.active) {
            s.alarmRunning[i] |= 1u << kind;
            s.alarmStart[i][kind] = event;
            payload = MqttAlarmPayload(event);
        } else {
            s.alarmRunning[i] &= ~(1u << kind);
            // Picks the lowest running kind: if kinds 0 and 2 run and 0 ends, the mask is 4 and
            // the index 2. The test for zero is needed because __builtin_ctz is undefined there.
            payload = s.alarmRunning[i] != 0 ? MqttAlarmPayload(s.alarmStart[i][__builtin_ctz(s.alarmRunning[i])])
                                             : MqttAlarmPayload(event);
        }
        s.alarmPayload[i] = std::move(payload);
        s.alarmDirty[i] = true;
        s.alarmsDirty = true;
    }
    shared_->Wake();
}

// Asks the thread to finish and waits for it; readings that arrive afterwards are ignored. A
// negative timeout means 5000 ms. A false result means the thread was still busy and has been
// detached; later calls do nothing and return true.
bool MqttOutput::Close(int timeoutMs) {
    if (closed_) return true;
    closed_ = true;
    if (timeoutMs < 0) timeoutMs = 5000;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->closeTimeoutMs = timeoutMs;
    shared_->Wake();
    // Half a second beyond the thread's own deadline leaves it time for the last marker save and
    // cleanup.
    const bool done = shared_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs + 500),
                                                [this] { return shared_->finished; });
    lock.unlock();
    if (done) {
        thread_.join();
    } else {
        // Stuck in a connection attempt: it owns what it uses and ends on its own.
        thread_.detach();
    }
    return done;
}

// Looks only at what is still waiting, so readings that were dropped do not keep it from returning
// true.
bool MqttOutput::WaitAcknowledged(int timeoutMs) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return shared_->AllAcknowledged(); });
}

MqttStats MqttOutput::Stats() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    MqttStats st = shared_->stats;
    // Counts what both sides hold in memory; a backlog that exists only in the recordings is not
    // included.
    st.queued = shared_->incoming.size() + shared_->threadQueued;
    return st;
}
