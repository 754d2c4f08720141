#include "outputs/output_mqtt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <utility>
#include <vector>

#include "outputs/reading_text.h"
#include "outputs/recording_outbox.h"

MqttTopics MakeMqttTopics(const MqttSettings& settings) {
    MqttTopics t;
    const std::string base = "celsiva/" + settings.device;
    t.state = base + "/state";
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
    const Temperatures t = ReadingTemperatures(reading);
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

std::string MqttAlarmTopic(const MqttTopics& topics, int sensor) {
    return topics.alarm + (sensor == 0 ? std::string("/link") : "/t" + std::to_string(sensor));
}

std::string MqttAlarmPayload(const AlarmEvent& event) {
    std::string out = event.active ? "{\"active\":true" : "{\"active\":false";
    out.append(",\"kind\":\"").append(AlarmKindName(event.kind)).append("\",\"value\":");
    if (event.value == event.value) AppendNumber(out, event.value);
    else out.append("null");
    out.append(",\"limit\":");
    AppendNumber(out, event.limit);
    out.append(",\"time\":\"").append(IsoTime(event.timeNs)).append("\"}");
    return out;
}

std::string MqttDiscoveryTopic(const MqttTopics& topics, int sensor) {
    return topics.discoveryPrefix + "/sensor/" + topics.device + "/t" + std::to_string(sensor) + "/config";
}

std::string MqttDiscoveryPayload(const MqttTopics& topics, int sensor) {
    const std::string k = std::to_string(sensor);
    const std::string id = "celsiva_" + topics.device;
    std::string out = "{\"name\":";
    // The results table's own column name.
    AppendJsonString(out, "czujnik" + k);
    out.append(",\"unique_id\":");
    AppendJsonString(out, id + "_t" + k);
    out.append(",\"object_id\":");
    AppendJsonString(out, id + "_t" + k);
    out.append(",\"state_topic\":");
    AppendJsonString(out, topics.state);
    out.append(",\"value_template\":\"{{ value_json.t" + k + " }}\"");
    out.append(",\"device_class\":\"temperature\",\"unit_of_measurement\":\"\xC2\xB0"
               "C\",\"state_class\":\"measurement\"");
    // Available while the logger is connected and the thermometer's link is up.
    out.append(",\"availability_mode\":\"all\",\"availability\":[{\"topic\":");
    AppendJsonString(out, topics.availability);
    out.append("},{\"topic\":");
    AppendJsonString(out, topics.link);
    out.append(",\"payload_available\":\"up\",\"payload_not_available\":\"down\"}]");
    out.append(",\"device\":{\"identifiers\":[");
    AppendJsonString(out, id);
    out.append("],\"name\":");
    AppendJsonString(out, "Celsiva " + topics.device);
    out.append("}}");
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
    int mid = 0;
    bool sent = false;   // handed to the current connection, not yet acknowledged
    bool acked = false;
};

constexpr int kConnackTimeoutMs = 10000;
// How long the replay waits for readings the recording has placed but not yet written.
constexpr std::int64_t kReplayWaitMs = 10000;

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
    RecordPosition firstRecorded;  // of the readings handed in
    bool replaying = false;        // the thread reads the backlog from the recordings
    std::uint64_t spills = 0;      // readings memory gave up while replaying
    std::size_t threadQueued = 0;  // readings the thread holds, not yet acknowledged
    bool linkUp = false;
    bool linkDirty = true;
    // The alarm topics, [0] the link's, [k] sensor k's: what each retains,
    // which kinds run (bit per AlarmKind) and how each running one started.
    static constexpr int kAlarmTopics = kSensorCount + 1;
    std::string alarmPayload[kAlarmTopics];
    unsigned alarmRunning[kAlarmTopics] = {};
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
    void Wake() const {
        const std::uint64_t one = 1;
        if (write(wakeFd, &one, sizeof one) < 0) {
        }
    }
    void Log(const std::string& line) const {
        if (settings.log) settings.log("celsiva: mqtt: " + line);
    }
    bool AllAcknowledged() const { return incoming.empty() && threadQueued == 0 && !replaying && !gap; }
};

namespace {

// The connection's thread: everything that touches libmosquitto.
class Session {
public:
    explicit Session(std::shared_ptr<MqttOutput::Shared> shared)
        : shared_(std::move(shared)), s_(shared_->settings), topics_(shared_->topics) {
        backoffMs_ = std::max(1, s_.retryMinMs);
        window_ = std::max<std::size_t>(static_cast<std::size_t>(std::max(1, s_.maxInflight)) * 4, 256);
        if (!s_.recordingsDir.empty()) markerPath_ = s_.recordingsDir + "/mqtt-" + s_.device + ".state";
        marker_ = shared_->marker;
    }

    void Run();

private:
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
    void SendLink();
    void SendAlarms(bool all);
    void Refill();
    bool GiveUpWaiting(const RecordPosition& limit);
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
    bool discovery_ = false;
    std::int64_t connectStartMs_ = 0;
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
    RecordPosition replayedUpTo_;  // live readings before this were sent from the recordings
    std::int64_t waitingForDiskMs_ = 0;  // since when the replay waits for the recording to catch up
    std::uint64_t published_ = 0, acknowledged_ = 0, replayed_ = 0, connects_ = 0;

    std::string markerPath_;
    RecordPosition marker_;
    bool markerDirty_ = false;
    std::int64_t nextMarkerMs_ = 0;
    bool markerFailing_ = false;

    bool closing_ = false;
    std::int64_t flushUntilMs_ = 0, closeDeadlineMs_ = 0;
    bool offlineSent_ = false;
    int offlineMid_ = -1;
    bool offlineAcked_ = false;
};

void Session::Connect(std::int64_t now) {
    const std::string clientId = s_.clientId.empty() ? "celsiva-" + s_.device : s_.clientId;
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        State("nie można utworzyć klienta: " + std::string(std::strerror(errno)));
        nextAttemptMs_ = now + backoffMs_;
        return;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, OnConnect);
    mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
    mosquitto_publish_callback_set(mosq_, OnPublish);
    mosquitto_message_callback_set(mosq_, OnMessage);
    mosquitto_log_callback_set(mosq_, OnLibraryLog);
    libraryError_.clear();
    mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(std::max(1, s_.maxInflight)) + 16);
    mosquitto_will_set(mosq_, topics_.availability.c_str(), 7, "offline", 1, true);
    int rc = MOSQ_ERR_SUCCESS;
    if (!s_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, s_.username.c_str(), s_.password.empty() ? nullptr : s_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !s_.caFile.empty())
        rc = mosquitto_tls_set(mosq_, s_.caFile.c_str(), nullptr, s_.certFile.empty() ? nullptr : s_.certFile.c_str(),
                               s_.keyFile.empty() ? nullptr : s_.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        Drop(std::string("odrzucone ustawienia TLS lub logowania: ") + mosquitto_strerror(rc), now);
        return;
    }
    // Blocking only this thread: the engine's calls never wait for it.
    rc = mosquitto_connect(mosq_, s_.host.c_str(), s_.port, s_.keepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        Failed(rc, "nie można połączyć się z brokerem ", NowMs());
        return;
    }
    const int fd = mosquitto_socket(mosq_);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    connectStartMs_ = NowMs();
    lost_ = refused_ = false;
}

void Session::Failed(int rc, const char* what, std::int64_t now) {
    const std::string reason = rc == MOSQ_ERR_ERRNO      ? std::strerror(errno)
                               : rc != MOSQ_ERR_SUCCESS ? mosquitto_strerror(rc)
                                                        : "połączenie zostało zamknięte";
    // The library's detail comes with some attempts only: not a new state.
    const std::string detail = rc == MOSQ_ERR_TLS && !libraryError_.empty() ? " (" + libraryError_ + ")" : "";
    const std::string line = what + Where() + ": " + reason;
    State(line + detail + "; kolejna próba wkrótce", line);
    Drop("", now);
}

void Session::Drop(const std::string& reason, std::int64_t now) {
    if (!reason.empty()) State(reason);
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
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
        State("broker " + Where() + " odrzucił połączenie: " + mosquitto_connack_string(rc) +
              "; kolejna próba wkrótce");
        return;
    }
    ready_ = true;
    setUp_ = true;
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
            marker_ = RecordPosition{p.file, p.index + 1};
            markerDirty_ = true;
        }
        sendq_.pop_front();
        --next_;
        popped = true;
    }
    if (popped) Publish();
}

void Session::Received(const mosquitto_message* m) {
    if (m->topic != nullptr && topics_.haStatus == m->topic && m->payloadlen == 6 &&
        std::memcmp(m->payload, "online", 6) == 0)
        discovery_ = true;
}

bool Session::PublishControl(const std::string& topic, const std::string& payload, int* mid) {
    int m = 0;
    const int rc = mosquitto_publish(mosq_, &m, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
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
        if (!PublishControl(MqttDiscoveryTopic(topics_, k), MqttDiscoveryPayload(topics_, k))) return;
    PublishControl(topics_.availability, "online");
}

void Session::SendLink() {
    bool up = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        up = shared_->linkUp;
        shared_->linkDirty = false;
    }
    PublishControl(topics_.link, up ? "up" : "down");
}

void Session::SendAlarms(bool all) {
    std::vector<std::pair<std::string, std::string>> send;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (int i = 0; i < MqttOutput::Shared::kAlarmTopics; ++i) {
            if ((all || shared_->alarmDirty[i]) && !shared_->alarmPayload[i].empty())
                send.emplace_back(MqttAlarmTopic(topics_, i), shared_->alarmPayload[i]);
            shared_->alarmDirty[i] = false;
        }
        shared_->alarmsDirty = false;
    }
    for (const auto& [topic, payload] : send)
        if (!PublishControl(topic, payload)) return;
}

void Session::SetUpSession() {
    mosquitto_subscribe(mosq_, nullptr, topics_.haStatus.c_str(), 1);
    SendDiscovery();
    SendLink();
    SendAlarms(true);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stats.connected = true;
    shared_->stats.connects = connects_;
}

// Whether the replay stops waiting for readings the recording was to write:
// once they are overdue by far (a recording that cannot write), the live
// readings go on, and a line says which ones are lost for the broker.
bool Session::GiveUpWaiting(const RecordPosition& limit) {
    const std::int64_t now = NowMs();
    if (waitingForDiskMs_ == 0) waitingForDiskMs_ = now;
    if (now - waitingForDiskMs_ < kReplayWaitMs) return false;
    waitingForDiskMs_ = 0;
    const RecordPosition& from = replay_->Cursor();
    shared_->Log("odczyty od " + from.file + " nr " + std::to_string(from.index) + " do " + limit.file + " nr " +
                 std::to_string(limit.index) + " nie trafiły do nagrania w ciągu " +
                 std::to_string(kReplayWaitMs / 1000) + " s; nie zostaną wysłane");
    return true;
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
                replay_->SetLiveFrom(shared_->firstRecorded.file);
            }
            std::vector<ReplayedReading> got;
            std::string error;
            const RecordingReplay::Result r = replay_->Next(window_ - sendq_.size(), limit, got, &error);
            if (!error.empty()) shared_->Log("nagrania: " + error);
            for (ReplayedReading& rr : got) {
                Message m;
                AppendMqttState(m.payload, rr.reading, true);
                m.position = std::move(rr.position);
                sendq_.push_back(std::move(m));
            }
            replayed_ += got.size();
            if (!got.empty()) waitingForDiskMs_ = 0;
            if (r.atEnd && limit.Known() && ComparePositions(replay_->Cursor(), limit) < 0 && !GiveUpWaiting(limit)) {
                // The files end before the oldest reading memory still holds:
                // the ones between were given up by memory and are still on
                // their way to the disk (the recording writes behind the
                // engine). They come on a later turn.
                break;
            }
            if (r.atEnd) {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                // Done unless memory gave up more readings in the meantime.
                if (shared_->spills == spills) {
                    replayedUpTo_ = replay_->Cursor();
                    // Past the limit only by passing over files (removed,
                    // or shorter than the places told): the live readings
                    // from the limit on were not sent.
                    if (limit.Known() && ComparePositions(replayedUpTo_, limit) > 0) replayedUpTo_ = limit;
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
            continue;
        }
        while (sendq_.size() < window_ && !shared_->incoming.empty()) {
            Message m = std::move(shared_->incoming.front());
            shared_->incoming.pop_front();
            if (m.position.Known() && replayedUpTo_.Known()) {
                if (ComparePositions(m.position, replayedUpTo_) < 0) continue;  // sent from the recordings
                replayedUpTo_ = RecordPosition{};
            }
            sendq_.push_back(std::move(m));
        }
        break;
    }
    Publish();
}

void Session::Pump(std::int64_t) {
    while (inflight_ < s_.maxInflight && next_ < sendq_.size()) {
        Message& m = sendq_[next_];
        if (!m.acked && !m.sent) {
            int mid = 0;
            const int rc = mosquitto_publish(mosq_, &mid, topics_.state.c_str(), static_cast<int>(m.payload.size()),
                                             m.payload.data(), 1, false);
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
    shared_->changed.notify_all();
}

void Session::SaveMarker(std::int64_t now, bool force) {
    if (!markerDirty_ || markerPath_.empty() || (!force && now < nextMarkerMs_)) return;
    std::string reason;
    const bool ok = SaveAckMarker(markerPath_, marker_, reason);
    if (ok == markerFailing_)
        shared_->Log(ok ? "znacznik potwierdzeń znów zapisany: " + markerPath_
                        : "nie można zapisać znacznika potwierdzeń: " + reason);
    markerFailing_ = !ok;
    markerDirty_ = !ok;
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
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);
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
        }
        if (ready_ && discovery_) {
            discovery_ = false;
            SendDiscovery();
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
        if (closing_) timeout = std::min(timeout, 20);
        pollfd fds[2] = {{shared_->wakeFd, POLLIN, 0}, {-1, 0, 0}};
        int nfds = 1;
        if (mosq_ != nullptr && mosquitto_socket(mosq_) >= 0) {
            fds[1].fd = mosquitto_socket(mosq_);
            fds[1].events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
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
            if (nfds == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) rc = mosquitto_loop_read(mosq_, 1);
            if (rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr && nfds == 2 && (fds[1].revents & POLLOUT))
                rc = mosquitto_loop_write(mosq_, 1);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
            if (refused_) {
                Drop("", now);
            } else if (rc != MOSQ_ERR_SUCCESS || lost_) {
                Failed(rc, ready_ ? "utracono połączenie z brokerem " : "nie można połączyć się z brokerem ", now);
            }
        }
    }
    SaveMarker(NowMs(), true);
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    Publish();
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stats.connected = false;
    shared_->finished = true;
    shared_->changed.notify_all();
}

std::once_flag g_libInit;

}  // namespace

MqttOutput::MqttOutput(MqttSettings settings) : shared_(std::make_shared<Shared>()) {
    std::call_once(g_libInit, [] { mosquitto_lib_init(); });
    shared_->settings = std::move(settings);
    shared_->topics = MakeMqttTopics(shared_->settings);
    shared_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    RecordPosition marker;
    if (!shared_->settings.recordingsDir.empty() &&
        LoadAckMarker(shared_->settings.recordingsDir + "/mqtt-" + shared_->settings.device + ".state", &marker)) {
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
        shared_->linkUp = true;
        shared_->linkDirty = true;
    }
    shared_->Wake();
}

void MqttOutput::OnLinkDown() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->linkUp = false;
        shared_->linkDirty = true;
    }
    shared_->Wake();
}

void MqttOutput::OnAlarm(const AlarmEvent& event) {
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
            payload = s.alarmRunning[i] != 0 ? MqttAlarmPayload(s.alarmStart[i][__builtin_ctz(s.alarmRunning[i])])
                                             : MqttAlarmPayload(event);
        }
        s.alarmPayload[i] = std::move(payload);
        s.alarmDirty[i] = true;
        s.alarmsDirty = true;
    }
    shared_->Wake();
}

bool MqttOutput::Close(int timeoutMs) {
    if (closed_) return true;
    closed_ = true;
    if (timeoutMs < 0) timeoutMs = 5000;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->closeTimeoutMs = timeoutMs;
    shared_->Wake();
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

bool MqttOutput::WaitAcknowledged(int timeoutMs) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return shared_->AllAcknowledged(); });
}

MqttStats MqttOutput::Stats() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    MqttStats st = shared_->stats;
    st.queued = shared_->incoming.size() + shared_->threadQueued;
    return st;
}
