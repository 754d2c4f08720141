// Several thermometers in one logger process, each on a simulator of its own:
// each records its own device byte for byte into its own subdirectory, one
// unplugged and plugged in again and one that stays silent hold up none of
// the others, systemd hears READY once every port was tried, and two on one
// broker are two devices that never knock each other off.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logger_process.h"
#include "notify_listener.h"
#include "recorded_readings.h"
#include "support/servers.h"
#include "support/sim_process.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace {


// Every recording file of dir, oldest first (names sort by time and number), as one string.
std::string RecordedIn(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().compare(0, 8, "celsiva-") == 0 && e.path().extension() == ".txt")
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::string bytes;
    for (const std::string& f : files) bytes += ReadFileText(f);
    return bytes;
}

// Looks a few times a second: reading the recordings takes time the logger
// and the simulators need.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const long long end = NowMs() + timeoutMs;
    while (!done()) {
        if (NowMs() > end) return false;
        usleep(200000);
    }
    return true;
}

// The simulator's COMn in the one COM directory of the logger (each
// simulator has a directory of its own; its link there follows a replug).
void ComLink(const std::string& comDir, const SimProcess& sim) {
    fs::create_symlink(sim.LinkPath(), comDir + "/COM" + std::to_string(sim.Com()));
}

struct Case {
    const char* name;
    int thermometers;
    bool faults;  // the first unplugged and plugged in again, the second silent
};

class LoggerThermometers : public ::testing::TestWithParam<Case> {
protected:
    const std::string& Dir() const { return scratch_.Path(); }
    std::string Recordings() const { return Dir() + "/recordings"; }
    ScratchDir scratch_;
};

TEST_P(LoggerThermometers, EachRecordsItsOwnDeviceAndNoFaultStopsTheOthers) {
    const Case c = GetParam();
    const std::string comDir = Dir() + "/com";
    fs::create_directories(comDir);
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::string> args;
    for (int i = 0; i < c.thermometers; ++i) {
        std::vector<std::string> options = {"--com", std::to_string(21 + i), "--auto-ms", "50",
                                            "--start-counter", std::to_string(1000 * (i + 1))};
        if (c.faults && i == 0) options.insert(options.end(), {"--hangup-after", "8", "--replug-ms", "600"});
        if (c.faults && i == 1) options = {"--com", std::to_string(21 + i), "--silent"};
        sims.push_back(std::make_unique<SimProcess>(options));
        ASSERT_TRUE(sims.back()->Ok()) << sims.back()->Error();
        ComLink(comDir, *sims.back());
        args.insert(args.end(), {"--port", "t" + std::to_string(i) + "=COM" + std::to_string(21 + i)});
    }
    const std::string config = Dir() + "/celsiva.conf";
    WriteFileText(config, "", 0600);
    const std::string address = Dir() + "/notify";
    NotifyListener systemd(address);
    ASSERT_TRUE(systemd.Bound());
    args.insert(args.end(), {"--interval", "0", "--config", config, "--recordings", Recordings()});
    LoggerProcess logger(Dir(), args, {"CELSIVA_COM_DIR=" + comDir, "NOTIFY_SOCKET=" + address});

    // READY once every port was tried, naming each thermometer.
    std::string ready;
    for (long long end = NowMs() + 20000; ready.empty() && NowMs() < end;) {
        const std::string m = systemd.Next(1000);
        if (m.rfind("READY=1", 0) == 0) ready = m;
    }
    ASSERT_FALSE(ready.empty()) << logger.Log();
    for (int i = 0; i < c.thermometers; ++i)
        EXPECT_NE(ready.find("t" + std::to_string(i) + ": łącze nawiązane: COM" + std::to_string(21 + i)),
                  std::string::npos)
            << ready;

    const auto dirOf = [&](int i) { return Recordings() + "/t" + std::to_string(i); };
    const auto recorded = [&](int i) { return RecordedReadings(RecordedIn(dirOf(i))).size(); };
    // Every working thermometer gets readings; the unplugged one also after its replug.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int i = 0; i < c.thermometers; ++i) {
                if (c.faults && i == 1) continue;
                if (recorded(i) < (c.faults && i == 0 ? 14u : 10u)) return false;
            }
            return !c.faults || logger.Log().find("t0: łącze przywrócone") != std::string::npos;
        },
        60000))
        << logger.Log();
    EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();

    for (int i = 0; i < c.thermometers; ++i) {
        SCOPED_TRACE("t" + std::to_string(i));
        const std::string bytes = RecordedIn(dirOf(i));
        if (c.faults && i == 1) {
            EXPECT_EQ(bytes, "");
            continue;
        }
        // Byte for byte the replies its own simulator sent, in order, from
        // the first; across an unplug the replies sent while the line was
        // out are lost with it, the others kept as they were.
        const std::vector<std::string> sent = sims[static_cast<std::size_t>(i)]->SentReplies();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].rfind("N:" + std::to_string(1000 * (i + 1)) + " ", 0), 0u) << sent[0];
        const std::vector<std::string> readings = RecordedReadings(bytes);
        ASSERT_LE(readings.size(), sent.size());
        if (!(c.faults && i == 0)) {
            std::string expected;
            for (std::size_t k = 0; k < readings.size(); ++k) expected += RecordOf(sent[k]);
            EXPECT_EQ(bytes, expected);
            continue;
        }
        std::size_t k = 0;
        for (const std::string& r : readings) {
            while (k < sent.size() && RecordOf(sent[k]) != r) ++k;
            ASSERT_LT(k, sent.size()) << "not sent, or out of order: " << r;
            ++k;
        }
    }
    if (c.faults) {
        EXPECT_NE(logger.Log().find("t0: łącze utracone"), std::string::npos) << logger.Log();
        EXPECT_NE(logger.Log().find("t1: łącze nawiązane"), std::string::npos) << logger.Log();
    }
    EXPECT_EQ(logger.Log().find("<3>"), std::string::npos) << logger.Log();
}

INSTANTIATE_TEST_SUITE_P(Counts, LoggerThermometers,
                         ::testing::Values(Case{"Two", 2, false}, Case{"EightWithFaults", 8, true}),
                         [](const ::testing::TestParamInfo<Case>& tested) { return std::string(tested.param.name); });

// One thermometer's own disk is full (its recordings directory a tmpfs of a
// few kilobytes): it is told, its link goes on, and the other thermometer's
// readings go on into its own recording, byte for byte.
TEST(LoggerThermometersDisk, OneFullDiskStopsNoOtherThermometer) {
    ScratchDir scratch;
    const std::string comDir = scratch.Path() + "/com";
    const std::string rec = scratch.Path() + "/rec";
    fs::create_directories(comDir);
    fs::create_directories(rec + "/full");
    if (mount("tmpfs", (rec + "/full").c_str(), "tmpfs", 0, "size=8k") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here (not root): " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{rec + "/full"};
    SimProcess good({"--com", "41", "--auto-ms", "20"});
    SimProcess full({"--com", "42", "--line-rate"});
    ASSERT_TRUE(good.Ok()) << good.Error();
    ASSERT_TRUE(full.Ok()) << full.Error();
    ComLink(comDir, good);
    ComLink(comDir, full);
    const std::string config = scratch.Path() + "/celsiva.conf";
    WriteFileText(config, "", 0600);
    LoggerProcess logger(scratch.Path(),
                         {"--port", "good=COM41", "--port", "full=COM42", "--interval", "0", "--config", config,
                          "--recordings", rec},
                         {"CELSIVA_COM_DIR=" + comDir});
    ASSERT_TRUE(WaitUntil([&] { return logger.Log().find("full: nie można nagrywać do ") != std::string::npos; }, 60000))
        << logger.Log();
    const std::size_t before = RecordedReadings(RecordedIn(rec + "/good")).size();
    ASSERT_TRUE(WaitUntil([&] { return RecordedReadings(RecordedIn(rec + "/good")).size() >= before + 20; }, 30000))
        << logger.Log();
    EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();
    const std::string bytes = RecordedIn(rec + "/good");
    const std::vector<std::string> sent = good.SentReplies();
    const std::size_t n = RecordedReadings(bytes).size();
    ASSERT_LE(n, sent.size());
    std::string expected;
    for (std::size_t k = 0; k < n; ++k) expected += RecordOf(sent[k]);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(logger.Log().find("good: nie można nagrywać"), std::string::npos) << logger.Log();
}

// Two thermometers on one broker: two devices, each with its own topics,
// Home Assistant device and client, and neither knocks the other off.
TEST(LoggerThermometersMqtt, TwoOnOneBrokerAreDistinctDevices) {
    ScratchDir scratch;
    const std::string comDir = scratch.Path() + "/com";
    fs::create_directories(comDir);
    SimProcess a({"--com", "31", "--auto-ms", "50"});
    SimProcess b({"--com", "32", "--auto-ms", "50"});
    ASSERT_TRUE(a.Ok()) << a.Error();
    ASSERT_TRUE(b.Ok()) << b.Error();
    ComLink(comDir, a);
    ComLink(comDir, b);
    outputs_test::Broker broker;
    outputs_test::Subscriber sub(broker.Port(), {"celsiva/#", "homeassistant/#"}, "both-subscriber");
    const std::string config = scratch.Path() + "/celsiva.conf";
    WriteFileText(config, "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(broker.Port()) +
                          "\n[thermometer.greenhouse]\nport = COM31\n[thermometer.cellar]\nport = COM32\n", 0600);
    LoggerProcess logger(scratch.Path(), {"--interval", "0", "--config", config, "--recordings", scratch.Path() + "/rec"},
                         {"CELSIVA_COM_DIR=" + comDir});
    ASSERT_TRUE(sub.WaitCount("celsiva/greenhouse/state", 20, 30000)) << logger.Log() << broker.Log();
    ASSERT_TRUE(sub.WaitCount("celsiva/cellar/state", 20, 30000)) << logger.Log() << broker.Log();
    EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();

    // Each state carries its own device's readings.
    for (const auto& [topic, sim] : {std::pair<std::string, const SimProcess*>{"celsiva/greenhouse/state", &a},
                                     std::pair<std::string, const SimProcess*>{"celsiva/cellar/state", &b}}) {
        const std::vector<std::string> sent = sim->SentReplies();
        for (const outputs_test::Received& r : sub.On(topic)) {
            const std::size_t at = r.payload.find("\"number\":\"");
            ASSERT_NE(at, std::string::npos) << r.payload;
            const std::string number = r.payload.substr(at + 10, r.payload.find('"', at + 10) - at - 10);
            const bool fromIt = std::any_of(sent.begin(), sent.end(), [&](const std::string& s) {
                return s.rfind("N:" + number + " ", 0) == 0;
            });
            EXPECT_TRUE(fromIt) << topic << " " << number;
        }
    }
    // One Home Assistant device each, and each client connected once: no takeover.
    std::vector<std::string> devices;
    for (const outputs_test::Received& r : sub.Messages())
        if (r.topic.rfind("homeassistant/", 0) == 0 && r.topic.find("/config") != std::string::npos) {
            const std::size_t at = r.payload.find("\"identifiers\":[\"");
            if (at == std::string::npos) continue;
            const std::string id = r.payload.substr(at + 16, r.payload.find('"', at + 16) - at - 16);
            if (std::find(devices.begin(), devices.end(), id) == devices.end()) devices.push_back(id);
        }
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices.size(), 2u) << ::testing::PrintToString(devices);
    const std::string log = broker.Log();
    EXPECT_EQ(log.find("already connected"), std::string::npos) << log;
    // Each logger client connected once, under ids of its own.
    std::vector<std::string> clients;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(" as celsiva-");
        if (line.find("New client connected") == std::string::npos || at == std::string::npos) continue;
        clients.push_back(line.substr(at + 4, line.find(' ', at + 4) - at - 4));
    }
    ASSERT_EQ(clients.size(), 2u) << log;
    EXPECT_NE(clients[0], clients[1]);
}

}  // namespace
