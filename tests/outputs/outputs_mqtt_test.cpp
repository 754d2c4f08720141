// The MQTT output against a real mosquitto broker on 127.0.0.1 and real
// subscribers: messages, discovery, availability and the Last Will, broker
// outages (the recordings as the outbox), refused logins and no broker.
#include <gtest/gtest.h>
#include <poll.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <set>

#include "core/measurement_fields.h"
#include "core/recording.h"
#include "outputs/output_mqtt.h"
#include "outputs/recording_outbox.h"
#include "servers.h"

using namespace outputs_test;

namespace {

// Runs MqttOutput against a broker started for each test and checks what subscribers receive, what
// the output logs and what its statistics say. Settings builds the common configuration and ties
// it to a Log that collects the output's lines. In the outage and restart tests RecordingFeeder
// writes each reading to a recording first and returns its position, which goes to OnReading with
// the reading so the output can fetch it from disk later. ExpectAllInOrder then judges the
// received messages by the numbers NumberOf takes from them. Readings count their timestamps from
// this base.
constexpr std::int64_t kBaseNs = 1797409815000000000;

// Collects log lines under a mutex, since the output may log from another thread. Sink's callback
// holds a pointer to this object, so a Log must outlive the output using it. Count and All work on
// the copy from Lines and must not take the mutex themselves, because it is not recursive.
struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> Sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::size_t Count(const std::string& part) {
        std::size_t n = 0;
        for (const std::string& l : Lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    std::string All() {
        std::string s;
        for (const std::string& l : Lines()) s += l + "\n";
        return s;
    }
};

// The retry delays are short so that a reconnect fits into the tests' waits of a few seconds.
MqttSettings Settings(int port, Log& log) {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.device = "lab1";
    s.retryMinMs = 100;
    s.retryMaxMs = 500;
    s.markerIntervalMs = 50;
    s.log = log.Sink();
    return s;
}

// The number must open the payload. The searched text is 11 characters long, so atoi starts at the
// first digit and stops at the closing quote: {"number":"42" gives 42. Anything else gives -1,
// which ExpectAllInOrder rejects as out of order.
int NumberOf(const std::string& payload) {
    const std::size_t p = payload.find("{\"number\":\"");
    return p == 0 ? std::atoi(payload.c_str() + 11) : -1;
}

// Every reading 0..count-1 at least once, first seen in order; duplicates
// only as repeats of readings already seen.
void ExpectAllInOrder(const std::vector<Received>& messages, int count) {
    // next is the lowest number not seen yet. 0, 1, 1, 0, 2 passes for a count of 3, while 0, 2
    // fails at once because 1 was skipped.
    int next = 0;
    std::set<int> seen;
    for (const Received& m : messages) {
        const int n = NumberOf(m.payload);
        if (seen.count(n) != 0) continue;
        ASSERT_EQ(n, next) << "reading " << n << " arrived before " << next;
        seen.insert(n);
        ++next;
    }
    EXPECT_EQ(next, count);
}

// The engine's side of a recording: appends a reading and says where the
// recording puts it (written before the output hears of it).
class RecordingFeeder {
public:
    explicit RecordingFeeder(const std::string& dir, std::uint32_t perFile) {
        Recording::Config c;
        c.dir = dir;
        // A small file size makes the readings of one test spread over several files, so reading
        // back has to cross from one file to the next.
        c.readingsPerFile = perFile;
        c.batchMs = 1;
        c.syncIntervalMs = 1;
        c.log = [](const std::string&) {};
        rec_ = std::make_unique<Recording>(c);
        rec_->StartLink();
    }
    // Waits up to 5 s for the bytes to be written before giving out the position, because the
    // output may go back to the recording for them.
    RecordPosition Add(const Reading& r) {
        const std::string bytes = RecordedBytes(r);
        RecordPosition at;
        rec_->Append(bytes.data(), bytes.size(), &at);
        rec_->WaitWritten(5000);
        return at;
    }

private:
    std::unique_ptr<Recording> rec_;
};

// The reading messages, live (state) and late (backlog) together, as they came.
std::vector<Received> ReadingMessages(const Subscriber& sub, const std::string& device = "lab1") {
    std::vector<Received> out;
    for (const Received& m : sub.Messages())
        if (m.topic == "celsiva/" + device + "/state" || m.topic == "celsiva/" + device + "/backlog") out.push_back(m);
    return out;
}

const std::vector<std::string> kReadingTopics = {"celsiva/lab1/state", "celsiva/lab1/backlog"};

int OutageSeconds() {
    const char* s = std::getenv("CELSIVA_MQTT_OUTAGE_SECONDS");
    // Unset, not a number, zero or negative all give 5 seconds; a longer outage can be asked for
    // through the environment.
    return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 5;
}

}  // namespace

TEST(OutputsMqtt, ReadingsDiscoveryAndAvailability) {
    Broker broker;
    Subscriber sub(broker.Port(), {"celsiva/#", "homeassistant/#"});
    Log log;
    auto out = std::make_unique<MqttOutput>(Settings(broker.Port(), log));
    out->OnLinkUp();
    std::vector<Reading> readings;
    for (int n = 0; n < 200; ++n) {
        readings.push_back(MakeReading(n, kBaseNs + n * 50000000LL));
        out->OnReading(readings.back());
    }
    ASSERT_TRUE(out->WaitAcknowledged(20000)) << log.All();
    ASSERT_TRUE(sub.WaitCount("celsiva/lab1/state", 200, 10000));
    const std::vector<Received> states = sub.On("celsiva/lab1/state");
    ASSERT_EQ(states.size(), 200u);
    for (int n = 0; n < 200; ++n) {
        std::string want;
        AppendMqttState(want, readings[static_cast<std::size_t>(n)], false);
        EXPECT_EQ(states[static_cast<std::size_t>(n)].payload, want);
        EXPECT_FALSE(states[static_cast<std::size_t>(n)].retained);
    }
    EXPECT_NE(states[5].payload.find("\"t3\":23.5,\"t4\":null,"), std::string::npos) << states[5].payload;

    // Retained: a subscriber that comes later gets discovery, availability and the link state.
    const MqttTopics topics = MakeMqttTopics(Settings(broker.Port(), log));
    {
        Subscriber late(broker.Port(), {"celsiva/#", "homeassistant/#"});
        // Eight discovery messages, availability, the link and the last live state.
        ASSERT_TRUE(WaitUntil([&] { return late.Messages().size() >= 11; }, 5000)) << late.Messages().size();
        for (int k = 1; k <= 8; ++k) {
            const std::vector<Received> d = late.On(MqttDiscoveryTopic(topics, k));
            ASSERT_EQ(d.size(), 1u) << k;
            EXPECT_TRUE(d[0].retained);
            EXPECT_EQ(d[0].payload, MqttDiscoveryPayload(topics, k));
        }
        ASSERT_EQ(late.On("celsiva/lab1/availability").size(), 1u);
        EXPECT_EQ(late.On("celsiva/lab1/availability")[0].payload, "online");
        EXPECT_TRUE(late.On("celsiva/lab1/availability")[0].retained);
        EXPECT_EQ(late.On("celsiva/lab1/link")[0].payload, "up");
        ASSERT_EQ(late.On("celsiva/lab1/state").size(), 1u);
        EXPECT_EQ(late.On("celsiva/lab1/state")[0].payload, states.back().payload);
        EXPECT_TRUE(late.On("celsiva/lab1/state")[0].retained);
        // No alarm is configured: no binary sensor is announced.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(late.Messages().size(), 11u);
    }

    // Home Assistant restarts: discovery again (no sooner than 5 s after the last).
    const std::string first = MqttDiscoveryTopic(topics, 1);
    const std::size_t before = sub.On(first).size();
    sub.Publish("homeassistant/status", "online");
    EXPECT_TRUE(sub.WaitCount(first, before + 1, 10000));
    EXPECT_TRUE(sub.WaitCount(MqttDiscoveryTopic(topics, 8), before + 1, 10000));

    // The thermometer goes away, then the logger ends cleanly: "offline", retained.
    out->OnLinkDown();
    ASSERT_TRUE(WaitUntil([&] { return !sub.On("celsiva/lab1/link").empty() && sub.On("celsiva/lab1/link").back().payload == "down"; }, 5000));
    EXPECT_TRUE(out->Close(3000));
    out.reset();
    Subscriber after(broker.Port(), {"celsiva/lab1/availability"});
    ASSERT_TRUE(after.WaitCount("celsiva/lab1/availability", 1, 5000));
    EXPECT_EQ(after.On("celsiva/lab1/availability")[0].payload, "offline");
    EXPECT_TRUE(after.On("celsiva/lab1/availability")[0].retained);
    EXPECT_EQ(log.Count("połączono z brokerem"), 1u) << log.All();
}

// A flood of "online" on Home Assistant's status topic: discovery once after
// the burst, not once per message.
TEST(OutputsMqtt, DiscoveryAgainAtMostOnceAGap) {
    constexpr int kOnline = 1000;
    Broker broker;
    Subscriber sub(broker.Port(), {"homeassistant/#"});
    Log log;
    MqttOutput out(Settings(broker.Port(), log));
    out.OnLinkUp();
    const MqttTopics topics = MakeMqttTopics(Settings(broker.Port(), log));
    const std::string first = MqttDiscoveryTopic(topics, 1), last = MqttDiscoveryTopic(topics, 8);
    ASSERT_TRUE(sub.WaitCount(last, 1, 10000)) << log.All();

    for (int i = 0; i < kOnline; ++i) sub.Publish("homeassistant/status", "online");
    // The broker has passed the whole burst on once this subscriber has it all.
    ASSERT_TRUE(sub.WaitCount("homeassistant/status", kOnline, 30000)) << sub.On("homeassistant/status").size();
    ASSERT_TRUE(sub.WaitCount(last, 2, 15000));
    // Whatever was still pending goes out one gap after the last re-send.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    const std::vector<Received> again = sub.On(first);
    ASSERT_GE(again.size(), 2u);
    EXPECT_LE(again.size(), 3u) << "discovery sent " << again.size() - 1 << " times again for " << kOnline << " online";
    for (std::size_t i = 1; i < again.size(); ++i)
        EXPECT_GE(again[i].atNs - again[i - 1].atNs, 4000000000LL) << i;
    EXPECT_EQ(sub.On(last).size(), again.size());
}

TEST(OutputsMqtt, LastWillWhenKilled) {
    Broker broker;
    Subscriber sub(broker.Port(), {"celsiva/killed/#"});
    TempDir dir;
    // A separate process, because the output has to die without its destructor or Close running,
    // which cannot be done inside the test.
    Process driver({CELSIVA_MQTT_DRIVER, std::to_string(broker.Port()), "killed"}, dir / "driver.log");
    ASSERT_TRUE(sub.WaitCount("celsiva/killed/state", 5, 10000)) << ReadText(dir / "driver.log");
    ASSERT_EQ(sub.On("celsiva/killed/availability").back().payload, "online");
    // SIGKILL cannot be caught, so the "offline" that follows comes from the broker and not from
    // the driver.
    driver.Stop(SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return sub.On("celsiva/killed/availability").back().payload == "offline"; }, 10000));
    // The will has to be retained too, or a subscriber arriving after the death would learn
    // nothing.
    Subscriber later(broker.Port(), {"celsiva/killed/availability"});
    ASSERT_TRUE(later.WaitCount("celsiva/killed/availability", 1, 5000));
    EXPECT_EQ(later.On("celsiva/killed/availability")[0].payload, "offline");
    EXPECT_TRUE(later.On("celsiva/killed/availability")[0].retained);
}

// The broker down when the output starts and again mid-run, readings coming
// at 50 a second, memory holding only 30 of them: the rest comes back from
// the recordings. A persistent-session subscriber gets every reading, in order.
TEST(OutputsMqtt, BrokerOutagesLoseNothing) {
    Broker broker;
    auto sub = std::make_unique<Subscriber>(broker.Port(), kReadingTopics, "outage-subscriber", false);
    sub.reset();  // the session stays on the broker and collects while it is away
    broker.Stop();

    TempDir recordings;
    RecordingFeeder feeder(recordings.Path(), 100);
    Log log;
    MqttSettings s = Settings(broker.Port(), log);
    s.recordingsDir = recordings.Path();
    s.maxQueuedReadings = 30;
    MqttOutput out(s);
    out.OnLinkUp();

    std::atomic<int> fed{0};
    std::atomic<bool> feeding{true};
    std::atomic<std::int64_t> longestCallUs{0};
    std::thread engine([&] {
        for (int n = 0; feeding; ++n) {
            const Reading r = MakeReading(n, kBaseNs + n * 20000000LL);
            const RecordPosition p = feeder.Add(r);
            const auto t0 = std::chrono::steady_clock::now();
            out.OnReading(r, p);
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
            if (us > longestCallUs) longestCallUs = us;
            fed = n + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const int outage = OutageSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(outage));
    broker.Start();
    // Connected again (seen, not assumed after a while), then a moment of live readings.
    ASSERT_TRUE(WaitUntil([&] { return out.Stats().connected; }, 20000)) << log.All();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    broker.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(outage));
    broker.Start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    feeding = false;
    engine.join();
    ASSERT_TRUE(out.WaitAcknowledged(30000)) << log.All();
    const int count = fed;
    EXPECT_GT(out.Stats().replayed, 0u);

    Subscriber back(broker.Port(), kReadingTopics, "outage-subscriber", false);
    ASSERT_TRUE(WaitUntil([&] { return ReadingMessages(back).size() >= static_cast<std::size_t>(count); }, 20000))
        << ReadingMessages(back).size() << " of " << count;
    ExpectAllInOrder(ReadingMessages(back), count);
    // Read back from the recordings: the time of receipt is an estimate, and
    // says so; those come on the backlog topic, never on the live one.
    std::size_t estimated = 0;
    for (const Received& m : ReadingMessages(back)) {
        const bool isEstimated = m.payload.find("\"received_estimated\":true") != std::string::npos;
        estimated += isEstimated;
        if (isEstimated) { EXPECT_EQ(m.topic, "celsiva/lab1/backlog") << m.payload; }
    }
    EXPECT_GT(estimated, 0u);

    // One line per change of state: down at the start, up, lost, down, up.
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 5u) << log.All();
    EXPECT_NE(lines[0].find("nie można połączyć się z brokerem 127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("połączono z brokerem"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("utracono połączenie"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("nie można połączyć"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("połączono z brokerem"), std::string::npos) << lines[4];
    // The engine's thread never waited on the network (a generous bound:
    // only a call that waits for a connection comes near it).
    EXPECT_LT(longestCallUs.load(), 200000);
}

// Memory holding more readings than the connection takes at once (its
// window): after an outage the backlog comes from the recordings, then from
// memory, while memory goes on giving up its oldest as readings come.
TEST(OutputsMqtt, BacklogLargerThanTheWindowArrivesWhole) {
    Broker broker;
    { Subscriber first(broker.Port(), kReadingTopics, "window-subscriber", false); }
    broker.Stop();
    TempDir recordings;
    RecordingFeeder feeder(recordings.Path(), 65535);
    Log log;
    MqttSettings s = Settings(broker.Port(), log);
    s.recordingsDir = recordings.Path();
    s.maxQueuedRecorded = 1000;
    MqttOutput out(s);
    out.OnLinkUp();
    int n = 0;
    for (; n < 3000; ++n) {
        const Reading r = MakeReading(n, kBaseNs + n * 1000000LL);
        out.OnReading(r, feeder.Add(r));
    }
    broker.Start();
    ASSERT_TRUE(WaitUntil([&] { return out.Stats().connected; }, 10000)) << log.All();
    // Readings go on coming while the backlog goes out.
    for (; n < 4500; ++n) {
        const Reading r = MakeReading(n, kBaseNs + n * 1000000LL);
        out.OnReading(r, feeder.Add(r));
        if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(out.WaitAcknowledged(30000)) << log.All();
    Subscriber back(broker.Port(), kReadingTopics, "window-subscriber", false);
    ASSERT_TRUE(WaitUntil([&] { return ReadingMessages(back).size() >= static_cast<std::size_t>(n); }, 20000))
        << ReadingMessages(back).size() << " of " << n;
    ExpectAllInOrder(ReadingMessages(back), n);
}

// What a run could not deliver is sent by the next run, from the recordings.
TEST(OutputsMqtt, RestartSendsTheBacklogFromTheRecordings) {
    Broker broker;
    { Subscriber first(broker.Port(), kReadingTopics, "restart-subscriber", false); }
    const int port = broker.Port();
    broker.Stop();
    TempDir recordings;
    RecordingFeeder feeder(recordings.Path(), 50);
    Log log;
    MqttSettings s = Settings(port, log);
    s.recordingsDir = recordings.Path();
    s.maxQueuedReadings = 20;
    std::vector<Reading> readings;
    {
        MqttOutput out(s);
        for (int n = 0; n < 120; ++n) {
            readings.push_back(MakeReading(n, kBaseNs + n * 1000000LL));
            out.OnReading(readings.back(), feeder.Add(readings.back()));
        }
        EXPECT_TRUE(out.Close(500));
    }
    RecordPosition marker;
    ASSERT_TRUE(LoadAckMarker(recordings / "mqtt-lab1.state", &marker));
    EXPECT_EQ(marker.index, 0u);

    broker.Start();
    MqttOutput out(s);
    for (int n = 120; n < 140; ++n) {
        readings.push_back(MakeReading(n, kBaseNs + n * 1000000LL));
        out.OnReading(readings.back(), feeder.Add(readings.back()));
    }
    ASSERT_TRUE(out.WaitAcknowledged(20000)) << log.All();
    Subscriber back(port, kReadingTopics, "restart-subscriber", false);
    ASSERT_TRUE(WaitUntil([&] { return ReadingMessages(back).size() >= 140; }, 20000)) << ReadingMessages(back).size();
    const std::vector<Received> got = ReadingMessages(back);
    ExpectAllInOrder(got, 140);
    // What the first run could not send is late: on the backlog topic.
    for (std::size_t i = 0; i < 120; ++i) EXPECT_EQ(got[i].topic, "celsiva/lab1/backlog") << i;
    // The replayed ones carry the recorded cells.
    std::string want;
    AppendMqttState(want, readings[7], true);
    const std::string& m = got[7].payload;
    EXPECT_EQ(m.substr(0, m.find("\"received\"")), want.substr(0, want.find("\"received\"")));
    EXPECT_EQ(m.substr(m.find("\"received_estimated\"")), want.substr(want.find("\"received_estimated\"")));
    // Everything is acknowledged now: the marker points past the last reading.
    EXPECT_TRUE(out.Close(2000));
    ASSERT_TRUE(LoadAckMarker(recordings / "mqtt-lab1.state", &marker));
    EXPECT_EQ(marker.index, 40u);
}

// The adapter came back under another port before the restart, so the
// thermometer's id changed with it: what the old id left unacknowledged is
// sent under the new one, and the old marker goes.
TEST(OutputsMqtt, RestartUnderAnotherIdSendsTheOldIdsBacklog) {
    Broker broker;
    const std::vector<std::string> topics = {"celsiva/lab2/state", "celsiva/lab2/backlog"};
    { Subscriber first(broker.Port(), topics, "renamed-subscriber", false); }
    const int port = broker.Port();
    broker.Stop();
    TempDir recordings;
    RecordingFeeder feeder(recordings.Path(), 50);
    Log log;
    MqttSettings s = Settings(port, log);
    s.recordingsDir = recordings.Path();
    s.maxQueuedReadings = 20;
    {
        MqttOutput out(s);
        for (int n = 0; n < 120; ++n) {
            const Reading r = MakeReading(n, kBaseNs + n * 1000000LL);
            out.OnReading(r, feeder.Add(r));
        }
        EXPECT_TRUE(out.Close(500));
    }
    RecordPosition marker;
    ASSERT_TRUE(LoadAckMarker(recordings / "mqtt-lab1.state", &marker));

    broker.Start();
    s.device = "lab2";
    MqttOutput out(s);
    for (int n = 120; n < 140; ++n) {
        const Reading r = MakeReading(n, kBaseNs + n * 1000000LL);
        out.OnReading(r, feeder.Add(r));
    }
    ASSERT_TRUE(out.WaitAcknowledged(20000)) << log.All();
    Subscriber back(port, topics, "renamed-subscriber", false);
    ASSERT_TRUE(WaitUntil([&] { return ReadingMessages(back, "lab2").size() >= 140; }, 20000))
        << ReadingMessages(back, "lab2").size() << "\n" << log.All();
    const std::vector<Received> got = ReadingMessages(back, "lab2");
    ExpectAllInOrder(got, 140);
    for (std::size_t i = 0; i < 120; ++i) EXPECT_EQ(got[i].topic, "celsiva/lab2/backlog") << i;
    EXPECT_NE(log.All().find("odczyty niepotwierdzone pod poprzednią nazwą (mqtt-lab1.state) zostaną wysłane jako "
                             "celsiva/lab2"),
              std::string::npos)
        << log.All();
    EXPECT_TRUE(out.Close(2000));
    EXPECT_TRUE(LoadAckMarker(recordings / "mqtt-lab2.state", &marker));
    EXPECT_FALSE(LoadAckMarker(recordings / "mqtt-lab1.state", &marker));
}

// Readings held while the broker was away are late: the backlog topic gets
// them, in order; the state topic only what is live, its last one retained
// for a consumer that starts later.
TEST(OutputsMqtt, LateReadingsGoToTheBacklogAndTheLastLiveStaysRetained) {
    Broker broker;
    { Subscriber first(broker.Port(), kReadingTopics, "late-subscriber", false); }
    broker.Stop();
    Log log;
    MqttSettings s = Settings(broker.Port(), log);
    s.liveWithinMs = 2000;
    MqttOutput out(s);
    out.OnLinkUp();
    for (int n = 0; n < 10; ++n) out.OnReading(MakeReading(n, kBaseNs + n));
    ASSERT_TRUE(WaitUntil([&] { return log.Count("nie można połączyć") > 0; }, 5000)) << log.All();
    // Older than liveWithinMs by the time the broker is back (a bound wide
    // enough that the live ones below never come near it).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    broker.Start();
    ASSERT_TRUE(out.WaitAcknowledged(20000)) << log.All();
    for (int n = 10; n < 15; ++n) {
        out.OnReading(MakeReading(n, kBaseNs + n));
        ASSERT_TRUE(out.WaitAcknowledged(10000)) << log.All();
    }
    Subscriber back(broker.Port(), kReadingTopics, "late-subscriber", false);
    ASSERT_TRUE(WaitUntil([&] { return ReadingMessages(back).size() >= 15; }, 20000)) << ReadingMessages(back).size();
    const std::vector<Received> got = ReadingMessages(back);
    ExpectAllInOrder(got, 15);
    for (const Received& m : got) {
        const int n = NumberOf(m.payload);
        EXPECT_EQ(m.topic, n < 10 ? "celsiva/lab1/backlog" : "celsiva/lab1/state") << n;
        EXPECT_EQ(m.payload.find("received_estimated"), std::string::npos) << m.payload;
    }
    EXPECT_EQ(out.Stats().backlog, 10u);

    Subscriber later(broker.Port(), {"celsiva/lab1/state", "celsiva/lab1/backlog"});
    ASSERT_TRUE(later.WaitCount("celsiva/lab1/state", 1, 5000));
    EXPECT_EQ(NumberOf(later.On("celsiva/lab1/state")[0].payload), 14);
    EXPECT_TRUE(later.On("celsiva/lab1/state")[0].retained);
    EXPECT_TRUE(later.On("celsiva/lab1/backlog").empty());
}

// A link that is open but silent says so; the configured alarms are binary
// sensors; the sensors expire.
TEST(OutputsMqtt, SilentLinkAndAlarmDiscovery) {
    Broker broker;
    Subscriber sub(broker.Port(), {"celsiva/lab1/link"});
    Log log;
    MqttSettings s = Settings(broker.Port(), log);
    s.alarmSensors = 0b101;  // the quiet alarm and sensor 2
    s.expireAfterSeconds = 7;
    MqttOutput out(s);
    out.OnLinkUp();
    ASSERT_TRUE(WaitUntil([&] { return !sub.On("celsiva/lab1/link").empty(); }, 10000)) << log.All();
    out.OnLinkSilent();
    ASSERT_TRUE(WaitUntil([&] { return sub.On("celsiva/lab1/link").back().payload == "silent"; }, 5000));
    out.OnLinkUp();
    ASSERT_TRUE(WaitUntil([&] { return sub.On("celsiva/lab1/link").back().payload == "up"; }, 5000));

    const MqttTopics topics = MakeMqttTopics(s);
    Subscriber late(broker.Port(), {"homeassistant/#"});
    ASSERT_TRUE(WaitUntil([&] { return late.Messages().size() >= 10; }, 5000)) << late.Messages().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(late.Messages().size(), 10u);
    const MqttDiscoveryInfo info = MqttDiscoveryInfoFrom(s);
    for (int k = 0; k <= 8; ++k) {
        const std::vector<Received> d = late.On(MqttAlarmDiscoveryTopic(topics, k));
        if (k == 0 || k == 2) {
            ASSERT_EQ(d.size(), 1u) << k;
            EXPECT_EQ(d[0].payload, MqttAlarmDiscoveryPayload(topics, k, info));
        } else {
            EXPECT_TRUE(d.empty()) << k;
        }
    }
    ASSERT_EQ(late.On(MqttDiscoveryTopic(topics, 1)).size(), 1u);
    EXPECT_NE(late.On(MqttDiscoveryTopic(topics, 1))[0].payload.find("\"expire_after\":7"), std::string::npos);
}

// Two clients with one client id throw each other off the broker: said
// once, with the id; a session that lasts says nothing.
TEST(OutputsMqtt, SessionsTakenOverAgainAndAgainAreLogged) {
    Broker broker;
    Log first, second;
    MqttSettings a = Settings(broker.Port(), first);
    MqttSettings b = Settings(broker.Port(), second);
    a.clientId = b.clientId = "celsiva-same";
    b.device = "lab2";
    {
        MqttOutput one(a);
        ASSERT_TRUE(WaitUntil([&] { return one.Stats().connected; }, 10000)) << first.All();
        MqttOutput two(b);
        ASSERT_TRUE(WaitUntil([&] { return first.Count("raz po raz zamyka") + second.Count("raz po raz zamyka") > 0; },
                              30000))
            << first.All() << second.All();
    }
    const std::string all = first.All() + second.All();
    EXPECT_NE(all.find("z tym samym identyfikatorem 'celsiva-same'"), std::string::npos) << all;
    EXPECT_LE(first.Count("raz po raz zamyka"), 1u);

    Log alone;
    MqttSettings c = Settings(broker.Port(), alone);
    MqttOutput out(c);
    for (int n = 0; n < 5; ++n) out.OnReading(MakeReading(n, kBaseNs + n));
    ASSERT_TRUE(out.WaitAcknowledged(10000)) << alone.All();
    EXPECT_EQ(alone.Count("raz po raz"), 0u) << alone.All();
}

// The disk fills while the broker is away, long enough for the recording to
// give up readings it could not write: the readings after them sit earlier in
// the file than the places told. Every reading the recording holds still
// reaches the subscriber, first in the recording's order.
TEST(OutputsMqtt, ReadingsGivenUpByAFullDiskMoveNoRecordedOneOut) {
    Broker broker;
    { Subscriber first(broker.Port(), kReadingTopics, "disk-subscriber", false); }
    broker.Stop();
    TempDir recordings;
    Recording::Config c;
    c.dir = recordings.Path();
    c.batchMs = 1;
    c.syncIntervalMs = 1;
    c.maxQueuedBytes = 20000;  // about 200 readings
    c.log = [](const std::string&) {};
    auto rec = std::make_unique<Recording>(c);
    rec->StartLink();
    Log log;
    MqttSettings s = Settings(broker.Port(), log);
    s.recordingsDir = recordings.Path();
    s.maxQueuedReadings = 30;
    MqttOutput out(s);
    out.OnLinkUp();
    int n = 0;
    const auto feed = [&](int count, bool wait) {
        for (int end = n + count; n < end; ++n) {
            const Reading r = MakeReading(n, kBaseNs + n * 1000000LL);
            const std::string bytes = RecordedBytes(r);
            RecordPosition at;
            rec->Append(bytes.data(), bytes.size(), &at);
            if (wait) rec->WaitWritten(5000);
            out.OnReading(r, at);
        }
    };
    feed(150, true);
    // The file may grow by a part of one reading only (EFBIG, as a full disk's ENOSPC).
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const std::vector<std::string> files = rec->Files();
    ASSERT_EQ(files.size(), 1u);
    rlimit small = saved;
    small.rlim_cur = ReadText(files[0]).size() + 150;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    feed(600, false);
    ASSERT_TRUE(WaitUntil([&] { return rec->Stats().readingsDropped > 0; }, 10000));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    feed(150, true);
    ASSERT_TRUE(rec->WaitWritten(10000));
    const std::uint64_t dropped = rec->Stats().readingsDropped;
    EXPECT_GT(dropped, 100u);

    // The numbers the recording holds, in its order.
    std::vector<int> recorded;
    for (const std::string& name : ListRecordingFiles(recordings.Path())) {
        const std::string text = ReadText(recordings / name);
        int rows = 0;
        for (const LoadedCell& cell : ReadMeasurementText(text.data(), text.size(), &rows))
            if (cell.column == 0 && cell.row < rows) recorded.push_back(std::atoi(cell.text.c_str() + 2));
    }
    ASSERT_EQ(recorded.size() + dropped, static_cast<std::size_t>(n));

    broker.Start();
    ASSERT_TRUE(out.WaitAcknowledged(30000)) << log.All();
    Subscriber back(broker.Port(), kReadingTopics, "disk-subscriber", false);
    const std::set<int> wanted(recorded.begin(), recorded.end());
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::set<int> got;
            for (const Received& m : ReadingMessages(back)) got.insert(NumberOf(m.payload));
            return std::includes(got.begin(), got.end(), wanted.begin(), wanted.end());
        },
        20000))
        << ReadingMessages(back).size() << " messages for " << recorded.size() << " recorded\n"
        << log.All();
    // First seen in the recording's order.
    std::vector<int> firstSeen;
    std::set<int> seen;
    for (const Received& m : ReadingMessages(back)) {
        const int k = NumberOf(m.payload);
        if (wanted.count(k) != 0 && seen.insert(k).second) firstSeen.push_back(k);
    }
    EXPECT_EQ(firstSeen, recorded);
    rec.reset();
}

TEST(OutputsMqtt, RefusedLoginAndNoBroker) {
    Broker broker("s3cret-pass");
    Log log;
    MqttSettings s = Settings(broker.Port(), log);
    s.username = "celsiva";
    s.password = "wrong-pass";
    {
        MqttOutput out(s);
        const auto t0 = std::chrono::steady_clock::now();
        // The loop sleeps for 2 s in all, so the 10 s limit fails if OnReading waits for the
        // broker. It also spans several login attempts, which must still give a single log line.
        for (int n = 0; n < 100; ++n) {
            out.OnReading(MakeReading(n, kBaseNs));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_FALSE(out.Stats().connected);
        EXPECT_EQ(out.Stats().published, 0u);
    }
    ASSERT_EQ(log.Lines().size(), 1u) << log.All();
    EXPECT_NE(log.Lines()[0].find("odrzucił połączenie: Connection Refused: not authorised"), std::string::npos)
        << log.Lines()[0];
    // The log must name the reason without showing the password.
    EXPECT_EQ(log.All().find("wrong-pass"), std::string::npos);

    // The right password.
    Log good;
    s.password = "s3cret-pass";
    s.log = good.Sink();
    {
        MqttOutput out(s);
        out.OnReading(MakeReading(1, kBaseNs));
        // All but the password and the log is unchanged, so this delivery shows that the password
        // caused the refusal above.
        EXPECT_TRUE(out.WaitAcknowledged(10000)) << good.All();
    }

    // Nobody listens on the port.
    Log none;
    MqttSettings gone = Settings(FreePort(), none);
    {
        MqttOutput out(gone);
        for (int n = 0; n < 100; ++n) {
            out.OnReading(MakeReading(n, kBaseNs));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Without a broker all 100 readings stay queued in memory and none is dropped.
        EXPECT_EQ(out.Stats().queued, 100u);
    }
    ASSERT_EQ(none.Lines().size(), 1u) << none.All();
    EXPECT_NE(none.Lines()[0].find("nie można połączyć się z brokerem 127.0.0.1:"), std::string::npos);
    EXPECT_NE(none.Lines()[0].find("Connection refused"), std::string::npos) << none.Lines()[0];
}

namespace {

// A test authority (ca.crt) that signed server.crt and client.crt (for
// 127.0.0.1), and other.crt, signed by itself.
void MakeTestPki(const TempDir& pki) {
    const std::string script =
        "cd '" + pki.Path() + "' && exec >openssl.log 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=celsiva-test-ca && "
        "for who in server client; do "
        "openssl req -newkey rsa:2048 -nodes -keyout $who.key -out $who.csr -subj /CN=$who && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' >$who.ext && "
        "openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $who.crt -days 2 "
        "-extfile $who.ext || exit 1; done && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 -subj /CN=other";
    ASSERT_EQ(std::system(script.c_str()), 0) << ReadText(pki / "openssl.log");
}

// The first bytes a client sends to a plain TCP listener on 127.0.0.1 that
// accepts one connection.
class FirstBytes {
public:
    FirstBytes() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 1);
    }
    ~FirstBytes() { close(fd_); }
    int Port() const { return port_; }
    // What the first client sent before it went quiet for a second (or closed).
    std::string Take(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return "";
        const int c = accept(fd_, nullptr, nullptr);
        std::string got;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        while (poll(&q, 1, 1000) == 1) {
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        close(c);
        return got;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

// TLS with a client certificate: a second listener of the broker that wants
// both; the subscriber reads on the plain one.
TEST(OutputsMqtt, TlsWithClientCertificate) {
    TempDir pki;
    MakeTestPki(pki);
    const int tlsPort = FreePort();
    Broker broker("", "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + pki / "ca.crt" +
                          "\ncertfile " + pki / "server.crt" + "\nkeyfile " + pki / "server.key" +
                          "\nrequire_certificate true\n");
    ASSERT_TRUE(WaitUntil([&] { return PortOpen(tlsPort); }, 5000)) << broker.Log();
    Subscriber sub(broker.Port(), {"celsiva/lab1/state"});

    Log log;
    MqttSettings s = Settings(tlsPort, log);
    s.caFile = pki / "ca.crt";
    s.certFile = pki / "client.crt";
    s.keyFile = pki / "client.key";
    {
        MqttOutput out(s);
        for (int n = 0; n < 20; ++n) out.OnReading(MakeReading(n, kBaseNs + n));
        ASSERT_TRUE(out.WaitAcknowledged(10000)) << log.All();
    }
    ASSERT_TRUE(sub.WaitCount("celsiva/lab1/state", 20, 5000));
    ExpectAllInOrder(sub.On("celsiva/lab1/state"), 20);

    // A broker whose certificate the given authority did not sign: refused, said once.
    Log wrong;
    s.caFile = pki / "other.crt";
    s.log = wrong.Sink();
    {
        MqttOutput out(s);
        out.OnReading(MakeReading(1, kBaseNs));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_FALSE(out.Stats().connected);
    }
    ASSERT_EQ(wrong.Lines().size(), 1u) << wrong.All();
    EXPECT_NE(wrong.Lines()[0].find("nie można połączyć się z brokerem 127.0.0.1:" + std::to_string(tlsPort)),
              std::string::npos)
        << wrong.Lines()[0];
    EXPECT_NE(wrong.Lines()[0].find("TLS"), std::string::npos) << wrong.Lines()[0];

    // A certificate removed since the start: named, in Polish, once, not the
    // library's "invalid arguments".
    Log removed;
    s.caFile = pki / "ca.crt";
    s.keyFile = pki / "removed.key";
    s.log = removed.Sink();
    {
        MqttOutput out(s);
        out.OnReading(MakeReading(1, kBaseNs));
        ASSERT_TRUE(WaitUntil([&] { return !removed.Lines().empty(); }, 5000));
        EXPECT_FALSE(out.Stats().connected);
    }
    ASSERT_EQ(removed.Lines().size(), 1u) << removed.All();
    EXPECT_NE(removed.Lines()[0].find("nie można odczytać pliku TLS " + pki / "removed.key" + ": nie ma takiego pliku"),
              std::string::npos)
        << removed.Lines()[0];
}

// A client certificate without tls_ca: TLS all the same, checked against the
// system's authorities, so the login never goes over the wire in the clear.
TEST(OutputsMqtt, ClientCertificateWithoutAuthorityIsStillTls) {
    TempDir pki;
    MakeTestPki(pki);
    Log log;
    FirstBytes plain;
    MqttSettings s = Settings(plain.Port(), log);
    s.certFile = pki / "client.crt";
    s.keyFile = pki / "client.key";
    s.username = "celsiva";
    s.password = "sekret";
    {
        MqttOutput out(s);
        out.OnReading(MakeReading(1, kBaseNs));
        const std::string sent = plain.Take(10000);
        ASSERT_GE(sent.size(), 3u) << log.All();
        // A TLS handshake record (0x16, version 3.x), not an MQTT CONNECT (0x10).
        EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x16u) << static_cast<int>(static_cast<unsigned char>(sent[0]));
        EXPECT_EQ(static_cast<unsigned char>(sent[1]), 0x03u);
        EXPECT_EQ(sent.find("sekret"), std::string::npos);
        EXPECT_EQ(sent.find("celsiva"), std::string::npos);
    }

    // A real TLS listener whose authority the system does not know: refused as TLS.
    const int tlsPort = FreePort();
    Broker broker("", "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + pki / "ca.crt" +
                          "\ncertfile " + pki / "server.crt" + "\nkeyfile " + pki / "server.key" +
                          "\nrequire_certificate true\n");
    ASSERT_TRUE(WaitUntil([&] { return PortOpen(tlsPort); }, 5000)) << broker.Log();
    Log tls;
    s.port = tlsPort;
    s.log = tls.Sink();
    {
        MqttOutput out(s);
        out.OnReading(MakeReading(1, kBaseNs));
        ASSERT_TRUE(WaitUntil([&] { return tls.Count("TLS") > 0; }, 10000)) << tls.All();
        EXPECT_FALSE(out.Stats().connected);
    }
    EXPECT_EQ(tls.Count("połączono"), 0u) << tls.All();
    EXPECT_NE(tls.Lines()[0].find("nie można połączyć się z brokerem 127.0.0.1:" + std::to_string(tlsPort)),
              std::string::npos)
        << tls.All();
}
