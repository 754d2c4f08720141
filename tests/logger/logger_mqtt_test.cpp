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
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logger_process.h"
#include "recorded_readings.h"
#include "support/servers.h"
#include "support/sim_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/clock.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using outputs_test::Broker;
using outputs_test::Subscriber;

const char kTopic[] = "celsiva/lab/state";
const char kBacklog[] = "celsiva/lab/backlog";

// Recording files oldest first: by the number the recording noted for each
// in the directory's .celsiva-order ("<n> <name>" lines), files without one
// first; among those, by the time in the name, then the "-N" suffix.
std::vector<std::string> FilesInOrder(const std::string& dir) {
    std::map<std::string, long> number;
    std::istringstream lines(ReadFileText(dir + "/.celsiva-order"));
    long n = 0;
    std::string name;
    while (lines >> n >> name) number[name] = n;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string file = e.path().filename().string();
        if (file.rfind("celsiva-", 0) == 0 && file.size() > 4 && file.compare(file.size() - 4, 4, ".txt") == 0)
            names.push_back(file);
    }
    const auto key = [&](const std::string& file) {
        const auto it = number.find(file);
        const std::string stem = file.substr(0, 23);  // celsiva-YYYYMMDD-HHMMSS
        const long suffix = file.size() > 27 ? std::atol(file.c_str() + 24) : 1;
        return std::make_tuple(it != number.end() ? it->second : 0L, stem, suffix);
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return names;
}

// A reading told apart from every other of the run: its number, which wraps
// at 65535, with the device's clock (--clock: a second further with every
// reply; the pair repeats only after some 44 million readings).
using Key = std::string;

// The readings the recordings hold, in the recordings' order (a last reading
// torn by a kill left out).
std::vector<Key> RecordedKeys(const std::string& dir) {
    std::vector<Key> keys;
    for (const std::string& name : FilesInOrder(dir))
        for (const std::string& r : RecordedReadings(ReadFileText(dir + "/" + name))) {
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
    for (const outputs_test::Received& m : sub.Messages()) {
        if (m.topic != kTopic && m.topic != kBacklog) continue;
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

// Every recorded reading arrived, each first in the recordings' order; any
// repeat is of one that came before.
void ExpectFirstSeenInRecordedOrder(const std::vector<Key>& got, const std::vector<Key>& all) {
    std::vector<Key> firstSeen;
    std::set<Key> seen;
    for (const Key& n : got)
        if (seen.insert(n).second) firstSeen.push_back(n);
    EXPECT_EQ(std::set<Key>(all.begin(), all.end()).size(), all.size()) << "reading numbers repeat in the recordings";
    ASSERT_GE(firstSeen.size(), all.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), firstSeen.begin()))
        << "first difference at " << (std::mismatch(all.begin(), all.end(), firstSeen.begin()).first - all.begin());
}

class LoggerMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.Path().empty());
        WriteFileText(Config(), "[mqtt]\ndevice = lab\n", 0600);
    }
    std::string Config() const { return scratch_.Path() + "/celsiva.conf"; }
    std::string Recordings() const { return scratch_.Path() + "/recordings"; }

    std::unique_ptr<LoggerProcess> Start(const SimProcess& sim, int brokerPort, const std::string& zone = "",
                                         const std::string& port = "COM1") {
        std::vector<std::string> env{"CELSIVA_COM_DIR=" + sim.Dir()};
        if (!zone.empty()) env.push_back("TZ=" + zone);
        return std::make_unique<LoggerProcess>(
            scratch_.Path(),
            std::vector<std::string>{"--port", port, "--config", Config(), "--recordings", Recordings(), "--mqtt",
                                     "127.0.0.1:" + std::to_string(brokerPort)},
            env);
    }
    // Until the recordings hold at least n readings.
    bool WaitRecorded(std::size_t n, int timeoutMs) const {
        return WaitUntil([&] { return RecordedKeys(Recordings()).size() >= n; }, timeoutMs, 250);
    }

    ScratchDir scratch_;
};

TEST_F(LoggerMqtt, ReadingsRecordedWhileTheBrokerIsAwayArriveAfterRestartsAndOutages) {
    Broker broker;
    // The subscriber's session stays on the broker, which keeps it over its restarts.
    ASSERT_TRUE(Subscriber::KeepSession(broker.Port(), {kTopic, kBacklog}, "replay-subscriber"));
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
    Subscriber sub(broker.Port(), {kTopic, kBacklog}, "replay-subscriber", false);
    auto logger = Start(sim, broker.Port());
    ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 10000)) << logger->Log();
    ASSERT_TRUE(WaitRecorded(whileAway.size() + 500, 30000)) << logger->Log();  // live ones among them
    kill(sim.Pid(), SIGSTOP);
    EXPECT_TRUE(WaitUntil([&] { return HasAll(sub, whileAway); }, 60000, 250))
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
        60000, 250))
        << ReceivedKeys(sub).size() << " received of " << all.size() << "\n"
        << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    kill(sim.Pid(), SIGCONT);
    all = RecordedKeys(Recordings());

    // Each reading first arrives in the recordings' order; any repeat is of
    // one that came before.
    ExpectFirstSeenInRecordedOrder(ReceivedKeys(sub), all);
    EXPECT_GE(all.size(), whileAway.size() + 800);
}

// The local clock goes back an hour between two runs (a time zone changed,
// or the autumn change after a restart): the second run's file has a name
// that sorts before the first's. What the first recorded while the broker was
// away, and everything the second records, reaches the subscriber, oldest
// first in the order the readings came.
TEST_F(LoggerMqtt, AClockThatGoesBackLosesNoReading) {
    Broker broker;
    Subscriber::KeepSession(broker.Port(), {kTopic, kBacklog}, "zone-subscriber");
    broker.Stop();
    SimProcess sim({"--com", "1", "--auto-ms", "20"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    {
        auto logger = Start(sim, broker.Port(), "CET-1");
        ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 10000)) << logger->Log();
        ASSERT_TRUE(WaitRecorded(60, 30000)) << logger->Log();
        EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    }
    const std::vector<std::string> firstFiles = FilesInOrder(Recordings());
    ASSERT_EQ(firstFiles.size(), 1u);
    const std::size_t before = RecordedKeys(Recordings()).size();

    broker.Start();
    Subscriber sub(broker.Port(), {kTopic, kBacklog}, "zone-subscriber", false);
    auto logger = Start(sim, broker.Port(), "CET0");
    ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 10000)) << logger->Log();
    ASSERT_TRUE(WaitRecorded(before + 60, 30000)) << logger->Log();
    const std::vector<std::string> files = FilesInOrder(Recordings());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], firstFiles[0]);
    EXPECT_LT(files[1], files[0]) << "the second run's name should sort first";
    kill(sim.Pid(), SIGSTOP);
    std::vector<Key> all;
    EXPECT_TRUE(WaitUntil(
        [&] {
            all = RecordedKeys(Recordings());
            return HasAll(sub, all);
        },
        60000, 250))
        << ReceivedKeys(sub).size() << " received of " << all.size() << "\n"
        << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    kill(sim.Pid(), SIGCONT);
    all = RecordedKeys(Recordings());
    ExpectFirstSeenInRecordedOrder(ReceivedKeys(sub), all);
}

// A backlog from an earlier run goes out while no thermometer answers (the
// port named does not open): the outbox does not wait for a link.
TEST_F(LoggerMqtt, TheBacklogGoesOutWithoutTheThermometer) {
    Broker broker;
    Subscriber::KeepSession(broker.Port(), {kTopic, kBacklog}, "backlog-subscriber");
    broker.Stop();
    SimProcess sim({"--com", "1", "--auto-ms", "20"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    {
        auto logger = Start(sim, broker.Port());
        ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 10000)) << logger->Log();
        ASSERT_TRUE(WaitRecorded(60, 30000)) << logger->Log();
        EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    }
    const std::vector<Key> backlog = RecordedKeys(Recordings());

    broker.Start();
    Subscriber sub(broker.Port(), {kTopic, kBacklog}, "backlog-subscriber", false);
    auto logger = Start(sim, broker.Port(), "", "COM2");  // no thermometer there
    ASSERT_TRUE(logger->WaitLog("nie można otworzyć COM2", 10000)) << logger->Log();
    EXPECT_TRUE(WaitUntil([&] { return HasAll(sub, backlog); }, 60000, 250))
        << ReceivedKeys(sub).size() << " received of " << backlog.size() << "\n"
        << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    EXPECT_EQ(RecordedKeys(Recordings()), backlog);
    ExpectFirstSeenInRecordedOrder(ReceivedKeys(sub), backlog);
}

}  // namespace
