// The logger's MQTT output as a service lives it: the real celsiva-logger
// against the simulator and a real mosquitto broker on 127.0.0.1. Readings
// recorded while the broker is away, across a SIGTERM and a kill -9 of the
// logger and an outage in the middle of a run, reach a subscriber with a
// persistent session: every recorded reading at least once, in order. (An
// outage longer than the memory backlog, 10 000 readings, is the MQTT output's
// own test with a small backlog: outputs_mqtt_test.)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger_process.h"
#include "recorded_readings.h"
#include "servers.h"
#include "sim_process.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using outputs_test::Broker;
using outputs_test::Subscriber;

// Looks a few times a second: reading the recordings takes time the logger
// and the simulator need.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const long long end = outputs_test::MonoMs() + timeoutMs;
    while (!done()) {
        if (outputs_test::MonoMs() > end) return false;
        usleep(250000);
    }
    return true;
}

const char kTopic[] = "celsiva/lab/state";

// Recording files oldest first: by the time in the name, then the "-N" suffix.
bool FileBefore(const std::string& a, const std::string& b) {
    const auto key = [](const std::string& name) {
        const std::string stem = name.substr(0, 23);  // celsiva-YYYYMMDD-HHMMSS
        const long suffix = name.size() > 27 ? std::atol(name.c_str() + 24) : 1;
        return std::make_pair(stem, suffix);
    };
    return key(a) < key(b);
}

// A reading told apart from every other of the run: its number, which wraps
// at 65535, with the device's clock (--clock: a second further with every
// reply; the pair repeats only after some 44 million readings).
using Key = std::string;

// The readings the recordings hold, in the recordings' order (a last reading
// torn by a kill left out).
std::vector<Key> RecordedKeys(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("celsiva-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), FileBefore);
    std::vector<Key> keys;
    for (const std::string& name : names)
        for (const std::string& r : RecordedReadings(ReadFile(dir + "/" + name))) {
            // "N:17;Time:12:00:01;..."
            const std::size_t a = r.find(';'), b = a == std::string::npos ? a : r.find(';', a + 1);
            const bool ok = r.compare(0, 2, "N:") == 0 && b != std::string::npos && r.compare(a + 1, 5, "Time:") == 0;
            keys.push_back(ok ? r.substr(2, a - 2) + " " + r.substr(a + 6, b - a - 6) : "?" + r);
        }
    return keys;
}

// The readings of the subscriber's messages, in the order they came.
std::vector<Key> ReceivedKeys(const Subscriber& sub) {
    std::vector<Key> keys;
    for (const outputs_test::Received& m : sub.On(kTopic)) {
        // {"number":"17","time":"12:00:01",...}
        const std::string& p = m.payload;
        const std::size_t n = p.find("{\"number\":\"");
        const std::size_t ne = n == 0 ? p.find('"', 11) : std::string::npos;
        const std::size_t t = ne == std::string::npos ? ne : p.find(",\"time\":\"", ne);
        const std::size_t te = t == std::string::npos ? t : p.find('"', t + 9);
        keys.push_back(te != std::string::npos ? p.substr(11, ne - 11) + " " + p.substr(t + 9, te - t - 9) : "?" + p);
    }
    return keys;
}

bool HasAll(const Subscriber& sub, const std::vector<Key>& wanted) {
    const std::vector<Key> got = ReceivedKeys(sub);
    const std::set<Key> seen(got.begin(), got.end());
    return std::all_of(wanted.begin(), wanted.end(), [&](const Key& k) { return seen.count(k) != 0; });
}

class LoggerMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.Path().empty());
        WriteFile(Config(), "[mqtt]\ndevice = lab\n");
    }
    std::string Config() const { return scratch_.Path() + "/celsiva.conf"; }
    std::string Recordings() const { return scratch_.Path() + "/recordings"; }

    std::unique_ptr<LoggerProcess> Start(const SimProcess& sim, int brokerPort) {
        return std::make_unique<LoggerProcess>(
            scratch_.Path(),
            std::vector<std::string>{"--port", "COM1", "--config", Config(), "--recordings", Recordings(), "--mqtt",
                                     "127.0.0.1:" + std::to_string(brokerPort)},
            std::vector<std::string>{"CELSIVA_COM_DIR=" + sim.Dir()});
    }
    // Until the recordings hold at least n readings.
    bool WaitRecorded(std::size_t n, int timeoutMs) const {
        return WaitUntil([&] { return RecordedKeys(Recordings()).size() >= n; }, timeoutMs);
    }

    ScratchDir scratch_;
};

TEST_F(LoggerMqtt, ReadingsRecordedWhileTheBrokerIsAwayArriveAfterRestartsAndOutages) {
    Broker broker;
    {
        // The subscriber's session stays on the broker, which keeps it over its restarts.
        Subscriber first(broker.Port(), {kTopic}, "replay-subscriber", false);
        ASSERT_EQ(first.Subscriptions(), 1);
    }
    broker.Stop();
    // As fast as the logger takes them, but at most 1 000 a second, so that
    // how many readings the phases below see does not grow with the
    // machine's speed; paused (SIGSTOP) while the test waits for the
    // subscriber. Readings are told apart by number and device time, which
    // stay apart across the number's wrap at 65535; the numbers start close
    // to it, so that every run passes it.
    SimProcess sim(
        {"--com", "1", "--flood", "--flood-rate", "1000", "--clock", "00:00:00", "--start-counter", "63500"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();

    // No broker: one run ends with SIGTERM, the next is killed.
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        const std::size_t before = RecordedKeys(Recordings()).size();
        auto logger = Start(sim, broker.Port());
        ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 10000)) << logger->Log();
        ASSERT_TRUE(WaitRecorded(before + 1500, 30000)) << logger->Log();
        EXPECT_TRUE(logger->WaitLog("nie można połączyć się z brokerem", 5000)) << logger->Log();
        if (sig == SIGTERM) {
            EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
        } else {
            kill(logger->Pid(), SIGKILL);
            EXPECT_EQ(logger->Wait(5000), 128 + SIGKILL);
        }
    }
    const std::vector<Key> whileAway = RecordedKeys(Recordings());

    // The broker back, and the logger: what the earlier runs recorded comes first.
    broker.Start();
    Subscriber sub(broker.Port(), {kTopic}, "replay-subscriber", false);
    auto logger = Start(sim, broker.Port());
    ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 10000)) << logger->Log();
    ASSERT_TRUE(WaitRecorded(whileAway.size() + 500, 30000)) << logger->Log();  // live ones among them
    kill(sim.Pid(), SIGSTOP);
    EXPECT_TRUE(WaitUntil([&] { return HasAll(sub, whileAway); }, 60000))
        << ReceivedKeys(sub).size() << " received of " << whileAway.size() << "\n"
        << logger->Log();
    kill(sim.Pid(), SIGCONT);

    // An outage in the middle of the run.
    broker.Stop();
    ASSERT_TRUE(WaitRecorded(RecordedKeys(Recordings()).size() + 300, 60000)) << logger->Log();
    broker.Start();

    // The device pauses, so that the logger can send everything it recorded.
    kill(sim.Pid(), SIGSTOP);
    std::vector<Key> all;
    EXPECT_TRUE(WaitUntil(
        [&] {
            all = RecordedKeys(Recordings());
            return HasAll(sub, all);
        },
        60000))
        << ReceivedKeys(sub).size() << " received of " << all.size() << "\n"
        << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    kill(sim.Pid(), SIGCONT);
    all = RecordedKeys(Recordings());

    // Each reading first arrives in the recordings' order; any repeat is of
    // one that came before.
    const std::vector<Key> got = ReceivedKeys(sub);
    std::vector<Key> firstSeen;
    std::set<Key> seen;
    for (const Key& k : got)
        if (seen.insert(k).second) firstSeen.push_back(k);
    EXPECT_EQ(std::set<Key>(all.begin(), all.end()).size(), all.size()) << "readings repeat in the recordings";
    ASSERT_GE(firstSeen.size(), all.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), firstSeen.begin()))
        << "first difference at " << (std::mismatch(all.begin(), all.end(), firstSeen.begin()).first - all.begin());
    EXPECT_GE(all.size(), whileAway.size() + 800);
}

}  // namespace
