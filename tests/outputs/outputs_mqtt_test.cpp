// The MQTT output against a real mosquitto broker on 127.0.0.1 and real
// subscribers: messages, discovery, availability and the Last Will, broker
// outages (the recordings as the outbox), refused logins and no broker.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/recording.h"
#include "outputs/output_mqtt.h"
#include "outputs/recording_outbox.h"
#include "servers.h"

using namespace outputs_test;

namespace {

constexpr std::int64_t kBaseNs = 1797409815000000000;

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

int NumberOf(const std::string& payload) {
    const std::size_t p = payload.find("{\"number\":\"");
    return p == 0 ? std::atoi(payload.c_str() + 11) : -1;
}

// Every reading 0..count-1 at least once, first seen in order; duplicates
// only as repeats of readings already seen.
void ExpectAllInOrder(const std::vector<Received>& messages, int count) {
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
        c.readingsPerFile = perFile;
        c.batchMs = 1;
        c.syncIntervalMs = 1;
        c.log = [](const std::string&) {};
        rec_ = std::make_unique<Recording>(c);
        rec_->StartLink();
    }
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

int OutageSeconds() {
    const char* s = std::getenv("CELSIVA_MQTT_OUTAGE_SECONDS");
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
        // Eight discovery messages, availability and the link.
        ASSERT_TRUE(WaitUntil([&] { return late.Messages().size() >= 10; }, 5000)) << late.Messages().size();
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
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(late.Messages().size(), 10u);
    }

    // Home Assistant restarts: discovery again.
    const std::string first = MqttDiscoveryTopic(topics, 1);
    const std::size_t before = sub.On(first).size();
    sub.Publish("homeassistant/status", "online");
    EXPECT_TRUE(sub.WaitCount(first, before + 1, 5000));
    EXPECT_TRUE(sub.WaitCount(MqttDiscoveryTopic(topics, 8), before + 1, 5000));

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

TEST(OutputsMqtt, LastWillWhenKilled) {
    Broker broker;
    Subscriber sub(broker.Port(), {"celsiva/killed/#"});
    TempDir dir;
    Process driver({CELSIVA_MQTT_DRIVER, std::to_string(broker.Port()), "killed"}, dir / "driver.log");
    ASSERT_TRUE(sub.WaitCount("celsiva/killed/state", 5, 10000)) << ReadText(dir / "driver.log");
    ASSERT_EQ(sub.On("celsiva/killed/availability").back().payload, "online");
    driver.Stop(SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return sub.On("celsiva/killed/availability").back().payload == "offline"; }, 10000));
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
    auto sub = std::make_unique<Subscriber>(broker.Port(), std::vector<std::string>{"celsiva/lab1/state"},
                                            "outage-subscriber", false);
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

    Subscriber back(broker.Port(), {"celsiva/lab1/state"}, "outage-subscriber", false);
    ASSERT_TRUE(back.WaitCount("celsiva/lab1/state", static_cast<std::size_t>(count), 20000))
        << back.On("celsiva/lab1/state").size() << " of " << count;
    ExpectAllInOrder(back.On("celsiva/lab1/state"), count);
    // Read back from the recordings: the time of receipt is an estimate, and says so.
    std::size_t estimated = 0;
    for (const Received& m : back.On("celsiva/lab1/state"))
        estimated += m.payload.find("\"received_estimated\":true") != std::string::npos;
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

// What a run could not deliver is sent by the next run, from the recordings.
TEST(OutputsMqtt, RestartSendsTheBacklogFromTheRecordings) {
    Broker broker;
    { Subscriber first(broker.Port(), {"celsiva/lab1/state"}, "restart-subscriber", false); }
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
    Subscriber back(port, {"celsiva/lab1/state"}, "restart-subscriber", false);
    ASSERT_TRUE(back.WaitCount("celsiva/lab1/state", 140, 20000)) << back.On("celsiva/lab1/state").size();
    const std::vector<Received> got = back.On("celsiva/lab1/state");
    ExpectAllInOrder(got, 140);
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

// The recording writes behind the engine: memory may give up readings the
// recording has placed but not yet written. The replay that reaches the end
// of what is on disk waits for them instead of going on with the live ones;
// only readings that never reach the disk are given up, late and said.
TEST(OutputsMqtt, ReplayWaitsForReadingsStillOnTheirWayToTheDisk) {
    for (const bool writerCatchesUp : {true, false}) {
        SCOPED_TRACE(writerCatchesUp ? "the recording catches up" : "the recording never writes them");
        Broker broker;
        const std::string client = writerCatchesUp ? "late-disk-subscriber" : "lost-disk-subscriber";
        { Subscriber first(broker.Port(), {"celsiva/lab1/state"}, client, false); }
        broker.Stop();
        TempDir recordings;
        const std::string file = "celsiva-20261216-093015.txt";
        std::vector<Reading> readings;
        for (int n = 0; n < 20; ++n) readings.push_back(MakeReading(n, kBaseNs + n * 1000000LL));
        // On disk so far: the first three.
        const auto write = [&](int from, int to) {
            std::string bytes;
            for (int n = from; n < to; ++n) bytes += RecordedBytes(readings[static_cast<std::size_t>(n)]);
            FILE* f = std::fopen((recordings / file).c_str(), "ab");
            ASSERT_NE(f, nullptr);
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        };
        write(0, 3);
        Log log;
        MqttSettings s = Settings(broker.Port(), log);
        s.recordingsDir = recordings.Path();
        s.maxQueuedReadings = 5;  // the broker away: memory keeps 15..19 only
        MqttOutput out(s);
        for (int n = 0; n < 20; ++n)
            out.OnReading(readings[static_cast<std::size_t>(n)], RecordPosition{file, static_cast<std::uint32_t>(n)});
        broker.Start();
        // The replay has taken what the disk holds.
        ASSERT_TRUE(WaitUntil([&] { return out.Stats().replayed >= 3; }, 20000)) << log.All();
        if (writerCatchesUp) {
            write(3, 20);
            ASSERT_TRUE(out.WaitAcknowledged(20000)) << log.All();
            Subscriber back(broker.Port(), {"celsiva/lab1/state"}, client, false);
            ASSERT_TRUE(back.WaitCount("celsiva/lab1/state", 20, 20000)) << back.On("celsiva/lab1/state").size();
            ExpectAllInOrder(back.On("celsiva/lab1/state"), 20);
            EXPECT_EQ(log.Count("nie trafiły do nagrania"), 0u) << log.All();
        } else {
            // Given up once overdue by far, with a line; the live ones follow.
            ASSERT_TRUE(out.WaitAcknowledged(60000)) << log.All();
            EXPECT_EQ(log.Count("odczyty od " + file + " nr 3 do " + file +
                                " nr 15 nie trafiły do nagrania w ciągu 10 s; nie zostaną wysłane"),
                      1u)
                << log.All();
            Subscriber back(broker.Port(), {"celsiva/lab1/state"}, client, false);
            ASSERT_TRUE(back.WaitCount("celsiva/lab1/state", 8, 20000)) << back.On("celsiva/lab1/state").size();
            std::vector<int> got;
            for (const Received& m : back.On("celsiva/lab1/state")) got.push_back(NumberOf(m.payload));
            EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 15, 16, 17, 18, 19}));
        }
        EXPECT_TRUE(out.Close(2000));
    }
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
    EXPECT_EQ(log.All().find("wrong-pass"), std::string::npos);

    // The right password.
    Log good;
    s.password = "s3cret-pass";
    s.log = good.Sink();
    {
        MqttOutput out(s);
        out.OnReading(MakeReading(1, kBaseNs));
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
        EXPECT_EQ(out.Stats().queued, 100u);
    }
    ASSERT_EQ(none.Lines().size(), 1u) << none.All();
    EXPECT_NE(none.Lines()[0].find("nie można połączyć się z brokerem 127.0.0.1:"), std::string::npos);
    EXPECT_NE(none.Lines()[0].find("Connection refused"), std::string::npos) << none.Lines()[0];
}

// TLS with a client certificate: a second listener of the broker that wants
// both; the subscriber reads on the plain one.
TEST(OutputsMqtt, TlsWithClientCertificate) {
    TempDir pki;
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
}
