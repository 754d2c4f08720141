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
const char kBacklog[] = "celsiva/lab/backlog";

// Recording files oldest first: by the time in the name, then the "-N" suffix.
bool FileBefore(const std::string& a, const std::string& b) {
    const auto key = [](const std::string& name) {
        const std::string stem = name.substr(0, 23);  // celsiva-YYYYMMDD-HHMMSS
        const long suffix = name.size() > 27 ? std::atol(name.c_str() + 24) : 1;
        return std::make_pair(stem, suffix);
    };
    return key(a) < key(b);
}

// The reading numbers the recordings hold, in the recordings' order (a last
// reading torn by a kill left out).
std::vector<long> RecordedNumbers(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("celsiva-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), FileBefore);
    std::vector<long> numbers;
    for (const std::string& name : names)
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
    // As fast as the logger takes them; paused (SIGSTOP) while the test
    // waits for the subscriber, so that the reading numbers stay below the
    // device's wrap at 65535.
    SimProcess sim({"--com", "1", "--flood"});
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
    const std::vector<long> got = ReceivedNumbers(sub);
    std::vector<long> firstSeen;
    std::set<long> seen;
    for (const long n : got)
        if (seen.insert(n).second) firstSeen.push_back(n);
    EXPECT_EQ(std::set<long>(all.begin(), all.end()).size(), all.size()) << "reading numbers repeat in the recordings";
    ASSERT_GE(firstSeen.size(), all.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), firstSeen.begin()))
        << "first difference at " << (std::mismatch(all.begin(), all.end(), firstSeen.begin()).first - all.begin());
    EXPECT_GE(all.size(), whileAway.size() + 800);
}

}  // namespace
