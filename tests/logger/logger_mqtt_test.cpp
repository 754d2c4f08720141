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
const char kBacklog[] = "celsiva/lab/backlog";

// Recording files oldest first: by the number the recording noted for each
// in the directory's .celsiva-order ("<n> <name>" lines), files without one
// first; among those, by the time in the name, then the "-N" suffix.
std::vector<std::string> FilesInOrder(const std::string& dir) {
    std::map<std::string, long> number;
    std::istringstream lines(ReadFile(dir + "/.celsiva-order"));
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

// The reading numbers the recordings hold, in the recordings' order (a last
// reading torn by a kill left out).
std::vector<long> RecordedNumbers(const std::string& dir) {
    std::vector<long> numbers;
    for (const std::string& name : FilesInOrder(dir))
        for (const std::string& r : RecordedReadings(ReadFile(dir + "/" + name)))
            numbers.push_back(r.compare(0, 2, "N:") == 0 ? std::atol(r.c_str() + 2) : -1);
    return numbers;
}

// The reading numbers of the subscriber's messages, live and late alike, in
// the order they came.
std::vector<long> ReceivedNumbers(const Subscriber& sub) {
    std::vector<long> numbers;
    for (const outputs_test::Received& m : sub.Messages()) {
        if (m.topic != kTopic && m.topic != kBacklog) continue;
        const std::size_t p = m.payload.find("{\"number\":\"");
        numbers.push_back(p == 0 ? std::atol(m.payload.c_str() + 11) : -1);
    }
    return numbers;
}

bool HasAll(const Subscriber& sub, const std::vector<long>& wanted) {
    const std::vector<long> got = ReceivedNumbers(sub);
    const std::set<long> seen(got.begin(), got.end());
    return std::all_of(wanted.begin(), wanted.end(), [&](long n) { return seen.count(n) != 0; });
}

// Every recorded reading arrived, each first in the recordings' order; any
// repeat is of one that came before.
void ExpectFirstSeenInRecordedOrder(const std::vector<long>& got, const std::vector<long>& all) {
    std::vector<long> firstSeen;
    std::set<long> seen;
    for (const long n : got)
        if (seen.insert(n).second) firstSeen.push_back(n);
    EXPECT_EQ(std::set<long>(all.begin(), all.end()).size(), all.size()) << "reading numbers repeat in the recordings";
    ASSERT_GE(firstSeen.size(), all.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), firstSeen.begin()))
        << "first difference at " << (std::mismatch(all.begin(), all.end(), firstSeen.begin()).first - all.begin());
}

class LoggerMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.Path().empty());
        WriteFile(Config(), "[mqtt]\ndevice = lab\n");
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
        return WaitUntil([&] { return RecordedNumbers(Recordings()).size() >= n; }, timeoutMs);
    }

    ScratchDir scratch_;
};

TEST_F(LoggerMqtt, ReadingsRecordedWhileTheBrokerIsAwayArriveAfterRestartsAndOutages) {
    Broker broker;
    {
        // The subscriber's session stays on the broker, which keeps it over its restarts.
        Subscriber first(broker.Port(), {kTopic, kBacklog}, "replay-subscriber", false);
        ASSERT_EQ(first.Subscriptions(), 2);
    }
    broker.Stop();
    // A thousand a second, paused (SIGSTOP) while the test waits for the
    // subscriber, so that the reading numbers stay below the device's wrap
    // at 65535 however long the test's looks at the files take (a flood
    // passed it between two looks on a fast machine).
    SimProcess sim({"--com", "1", "--auto-ms", "1"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();

    // No broker: one run ends with SIGTERM, the next is killed.
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        const std::size_t before = RecordedNumbers(Recordings()).size();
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
    const std::vector<long> whileAway = RecordedNumbers(Recordings());

    // The broker back, and the logger: what the earlier runs recorded comes first.
    broker.Start();
    Subscriber sub(broker.Port(), {kTopic, kBacklog}, "replay-subscriber", false);
    auto logger = Start(sim, broker.Port());
    ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 10000)) << logger->Log();
    ASSERT_TRUE(WaitRecorded(whileAway.size() + 500, 30000)) << logger->Log();  // live ones among them
    kill(sim.Pid(), SIGSTOP);
    EXPECT_TRUE(WaitUntil([&] { return HasAll(sub, whileAway); }, 60000))
        << ReceivedNumbers(sub).size() << " received of " << whileAway.size() << "\n"
        << logger->Log();
    kill(sim.Pid(), SIGCONT);

    // An outage in the middle of the run.
    broker.Stop();
    ASSERT_TRUE(WaitRecorded(RecordedNumbers(Recordings()).size() + 300, 60000)) << logger->Log();
    broker.Start();

    // The device pauses, so that the logger can send everything it recorded.
    kill(sim.Pid(), SIGSTOP);
    std::vector<long> all;
    EXPECT_TRUE(WaitUntil(
        [&] {
            all = RecordedNumbers(Recordings());
            return HasAll(sub, all);
        },
        60000))
        << ReceivedNumbers(sub).size() << " received of " << all.size() << "\n"
        << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    kill(sim.Pid(), SIGCONT);
    all = RecordedNumbers(Recordings());

    // Each reading first arrives in the recordings' order; any repeat is of
    // one that came before.
    ExpectFirstSeenInRecordedOrder(ReceivedNumbers(sub), all);
    EXPECT_GE(all.size(), whileAway.size() + 800);
}

// The local clock goes back an hour between two runs (a time zone changed,
// or the autumn change after a restart): the second run's file has a name
// that sorts before the first's. What the first recorded while the broker was
// away, and everything the second records, reaches the subscriber, oldest
// first in the order the readings came.
TEST_F(LoggerMqtt, AClockThatGoesBackLosesNoReading) {
    Broker broker;
    { Subscriber first(broker.Port(), {kTopic, kBacklog}, "zone-subscriber", false); }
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
    const std::size_t before = RecordedNumbers(Recordings()).size();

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
    std::vector<long> all;
    EXPECT_TRUE(WaitUntil(
        [&] {
            all = RecordedNumbers(Recordings());
            return HasAll(sub, all);
        },
        60000))
        << ReceivedNumbers(sub).size() << " received of " << all.size() << "\n"
        << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    kill(sim.Pid(), SIGCONT);
    all = RecordedNumbers(Recordings());
    ExpectFirstSeenInRecordedOrder(ReceivedNumbers(sub), all);
}

// A backlog from an earlier run goes out while no thermometer answers (the
// port named does not open): the outbox does not wait for a link.
TEST_F(LoggerMqtt, TheBacklogGoesOutWithoutTheThermometer) {
    Broker broker;
    { Subscriber first(broker.Port(), {kTopic, kBacklog}, "backlog-subscriber", false); }
    broker.Stop();
    SimProcess sim({"--com", "1", "--auto-ms", "20"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    {
        auto logger = Start(sim, broker.Port());
        ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 10000)) << logger->Log();
        ASSERT_TRUE(WaitRecorded(60, 30000)) << logger->Log();
        EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    }
    const std::vector<long> backlog = RecordedNumbers(Recordings());

    broker.Start();
    Subscriber sub(broker.Port(), {kTopic, kBacklog}, "backlog-subscriber", false);
    auto logger = Start(sim, broker.Port(), "", "COM2");  // no thermometer there
    ASSERT_TRUE(logger->WaitLog("nie można otworzyć COM2", 10000)) << logger->Log();
    EXPECT_TRUE(WaitUntil([&] { return HasAll(sub, backlog); }, 60000))
        << ReceivedNumbers(sub).size() << " received of " << backlog.size() << "\n"
        << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    EXPECT_EQ(RecordedNumbers(Recordings()), backlog);
    ExpectFirstSeenInRecordedOrder(ReceivedNumbers(sub), backlog);
}

}  // namespace
