// What Home Assistant, Prometheus and a time-series database are told by the
// real celsiva-logger, against the simulator on a pseudo-terminal and a real
// mosquitto broker on 127.0.0.1: a thermometer that stops answering, late
// readings kept apart from live ones, two thermometers without names, a
// reload that changes the broker and the name, the line protocol's precision.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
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
using outputs_test::Received;
using outputs_test::Subscriber;

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const long long end = outputs_test::MonoMs() + timeoutMs;
    while (!done()) {
        if (outputs_test::MonoMs() > end) return false;
        usleep(100000);
    }
    return true;
}

long NumberOf(const std::string& payload) {
    return payload.rfind("{\"number\":\"", 0) == 0 ? std::atol(payload.c_str() + 11) : -1;
}

std::string Last(const Subscriber& sub, const std::string& topic) {
    const std::vector<Received> m = sub.On(topic);
    return m.empty() ? std::string() : m.back().payload;
}

int Promtool(const std::string& file) {
    return std::system(("promtool check metrics < '" + file + "' >/dev/null 2>&1").c_str());
}

// The host's name as the logger puts it into a default name.
std::string LowerHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    std::string h = buf;
    h = h.substr(0, h.find('.'));
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

// The reading numbers the recordings in dir hold (any order).
std::vector<long> RecordedNumbers(const std::string& dir) {
    std::vector<long> numbers;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("celsiva-", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
        for (const std::string& r : RecordedReadings(ReadFile(e.path().string())))
            numbers.push_back(r.compare(0, 2, "N:") == 0 ? std::atol(r.c_str() + 2) : -1);
    }
    return numbers;
}

class LoggerConsumers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch_.Path().empty()); }
    std::string Path(const std::string& name) const { return scratch_.Path() + "/" + name; }

    // A logger whose files (log, configuration, recordings) are in their own
    // directory, with the simulator's COM ports.
    std::unique_ptr<LoggerProcess> Start(const std::string& name, const SimProcess& sim, const std::string& config,
                                         std::vector<std::string> args, bool recordingsOption = true) {
        const std::string dir = Path(name);
        fs::create_directories(dir);
        WriteFile(dir + "/celsiva.conf", config);
        args.insert(args.end(), {"--config", dir + "/celsiva.conf"});
        if (recordingsOption) args.insert(args.end(), {"--recordings", dir + "/recordings"});
        return std::make_unique<LoggerProcess>(dir, args, std::vector<std::string>{"CELSIVA_COM_DIR=" + sim.Dir()});
    }

    ScratchDir scratch_;
};

// Polls that go unanswered (the simulator stopped: the pty stays, nothing
// answers) and a device that stops sending by itself make the link silent:
// a log line, "silent" on the link topic, link_up 0 and no temperatures in
// the Prometheus file; the first reading after it makes it up again. The
// discovery's expire_after follows from the same time. The logger's exit
// leaves no temperatures in the file either. The name comes from [mqtt]
// device, or from [link] name before it, for every output alike.
TEST_F(LoggerConsumers, ASilentThermometerIsToldEverywhere) {
    const struct {
        const char* name;
        std::vector<std::string> simOptions;
        std::string config;
        std::vector<std::string> args;
        std::string silentLine;
        const char* expireAfter;
    } cases[] = {
        {"polled", {"--com", "1"}, "[mqtt]\ndevice = lab\n", {"--interval", "1"},
         "<4>łącze milczy: termometr nie przysłał odczytu od 5 s (prośby o odczyt co 1 s pozostają bez odpowiedzi)\n",
         "\"expire_after\":5,"},
        {"by itself", {"--com", "1", "--auto-ms", "200"}, "[link]\nname = lab\nsilent_after = 2\n[mqtt]\ndevice = other\n", {"--interval", "0"},
         "<4>łącze milczy: termometr nie przysłał odczytu od 2 s\n", "\"expire_after\":2,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker broker;
        Subscriber sub(broker.Port(), {"celsiva/lab/link", "homeassistant/sensor/lab/t1/config"});
        SimProcess sim(c.simOptions);
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        const std::string prom = Path(std::string(c.name) + ".prom");
        std::vector<std::string> args = {"--port", "COM1", "--mqtt", "127.0.0.1:" + std::to_string(broker.Port()),
                                         "--prometheus-textfile", prom};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto logger = Start(c.name, sim, c.config, args);
        const auto promHas = [&](const std::string& part) { return ReadFile(prom).find(part) != std::string::npos; };
        const auto up = [&] {
            return Last(sub, "celsiva/lab/link") == "up" && promHas("celsiva_link_up{device=\"lab\"} 1\n") &&
                   promHas("celsiva_temperature_celsius{device=\"lab\",sensor=\"t1\"}");
        };
        ASSERT_TRUE(WaitUntil(up, 20000)) << logger->Log() << ReadFile(prom);
        ASSERT_TRUE(sub.WaitCount("homeassistant/sensor/lab/t1/config", 1, 5000));
        EXPECT_NE(Last(sub, "homeassistant/sensor/lab/t1/config").find(c.expireAfter), std::string::npos)
            << Last(sub, "homeassistant/sensor/lab/t1/config");

        kill(sim.Pid(), SIGSTOP);
        EXPECT_TRUE(logger->WaitLog(c.silentLine, 30000)) << logger->Log();
        EXPECT_TRUE(WaitUntil([&] { return Last(sub, "celsiva/lab/link") == "silent"; }, 5000)) << logger->Log();
        EXPECT_TRUE(WaitUntil([&] { return promHas("celsiva_link_up{device=\"lab\"} 0\n"); }, 5000)) << ReadFile(prom);
        EXPECT_FALSE(promHas("celsiva_temperature_celsius{")) << ReadFile(prom);
        EXPECT_TRUE(promHas("celsiva_last_reading_timestamp_seconds{device=\"lab\"} ")) << ReadFile(prom);
        EXPECT_EQ(Promtool(prom), 0) << ReadFile(prom);

        kill(sim.Pid(), SIGCONT);
        EXPECT_TRUE(logger->WaitLog("<5>łącze znów odpowiada: termometr przysłał odczyt\n", 20000)) << logger->Log();
        EXPECT_TRUE(WaitUntil(up, 10000)) << logger->Log() << ReadFile(prom);

        EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
        EXPECT_TRUE(promHas("celsiva_link_up{device=\"lab\"} 0\n")) << ReadFile(prom);
        EXPECT_FALSE(promHas("celsiva_temperature_celsius{")) << ReadFile(prom);
        EXPECT_EQ(Promtool(prom), 0) << ReadFile(prom);
    }
}

// Readings recorded while the broker was away reach it later on the backlog
// topic, in order; the state topic, which Home Assistant takes as "now",
// gets only live readings, and keeps the last of them for a consumer that
// starts later.
TEST_F(LoggerConsumers, LateReadingsStayOffTheLiveTopic) {
    Broker broker;
    const std::vector<std::string> topics = {"celsiva/lab/state", "celsiva/lab/backlog"};
    { Subscriber first(broker.Port(), topics, "backlog-subscriber", false); }
    broker.Stop();
    SimProcess sim({"--com", "1", "--auto-ms", "20"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::string config = "[mqtt]\ndevice = lab\n";
    const std::vector<std::string> args = {"--port", "COM1", "--interval", "0", "--mqtt",
                                           "127.0.0.1:" + std::to_string(broker.Port())};
    std::set<long> whileAway;
    {
        auto logger = Start("run", sim, config, args);
        ASSERT_TRUE(logger->WaitLog("nie można połączyć się z brokerem", 10000)) << logger->Log();
        ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 10000)) << logger->Log();
        ASSERT_TRUE(WaitUntil([&] { return RecordedNumbers(Path("run/recordings")).size() >= 50; }, 20000))
            << logger->Log();
        kill(sim.Pid(), SIGSTOP);  // nothing in flight between the runs
        EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
        for (const long n : RecordedNumbers(Path("run/recordings")))
            if (n > 0) whileAway.insert(n);
        ASSERT_GE(whileAway.size(), 50u);
    }
    broker.Start();
    Subscriber sub(broker.Port(), topics, "backlog-subscriber", false);
    auto logger = Start("run", sim, config, args);
    kill(sim.Pid(), SIGCONT);
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::set<long> got;
            for (const Received& m : sub.On("celsiva/lab/backlog")) got.insert(NumberOf(m.payload));
            return std::includes(got.begin(), got.end(), whileAway.begin(), whileAway.end()) &&
                   !sub.On("celsiva/lab/state").empty();
        },
        30000))
        << sub.On("celsiva/lab/backlog").size() << " late of " << whileAway.size() << "\n" << logger->Log();
    kill(sim.Pid(), SIGSTOP);
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    kill(sim.Pid(), SIGCONT);

    // The backlog in the order of the recordings; nothing of it live.
    long previous = 0;
    for (const Received& m : sub.On("celsiva/lab/backlog")) {
        const long n = NumberOf(m.payload);
        if (whileAway.count(n) == 0) continue;
        EXPECT_GT(n, previous) << "late reading " << n << " after " << previous;
        previous = std::max(previous, n);
    }
    for (const Received& m : sub.On("celsiva/lab/state")) {
        EXPECT_EQ(whileAway.count(NumberOf(m.payload)), 0u) << "recorded while away, on the live topic: " << m.payload;
        EXPECT_EQ(m.payload.find("received_estimated"), std::string::npos) << m.payload;
    }
    Subscriber later(broker.Port(), {"celsiva/lab/state"});
    ASSERT_TRUE(later.WaitCount("celsiva/lab/state", 1, 5000));
    EXPECT_TRUE(later.On("celsiva/lab/state")[0].retained);
    EXPECT_EQ(later.On("celsiva/lab/state")[0].payload, sub.On("celsiva/lab/state").back().payload);
}

// Two thermometers on ports without a /dev/serial/by-id name and nothing
// configured: each its own default name (host and port) and client id, so
// that both stay connected. Given one client id, they throw each other off,
// and the log says why.
TEST_F(LoggerConsumers, TwoThermometersWithoutNamesKeepApart) {
    Broker broker;
    Subscriber sub(broker.Port(), {"celsiva/+/state"});
    SimProcess one({"--com", "1", "--auto-ms", "100"});
    SimProcess two({"--com", "2", "--auto-ms", "100"});
    ASSERT_TRUE(one.Ok()) << one.Error();
    ASSERT_TRUE(two.Ok()) << two.Error();
    const std::string mqtt = "127.0.0.1:" + std::to_string(broker.Port());
    const std::regex named("<6>mqtt: publikowanie do 127\\.0\\.0\\.1:\\d+ jako celsiva/(" + LowerHost() +
                           "-pts_\\d+)\n");
    std::set<std::string> devices;
    {
        auto a = Start("a", one, "", {"--port", "COM1", "--interval", "0", "--mqtt", mqtt});
        auto b = Start("b", two, "", {"--port", "COM2", "--interval", "0", "--mqtt", mqtt});
        for (LoggerProcess* l : {a.get(), b.get()}) {
            ASSERT_TRUE(l->WaitLog("<6>mqtt: publikowanie do ", 10000)) << l->Log();
            std::smatch m;
            const std::string log = l->Log();
            ASSERT_TRUE(std::regex_search(log, m, named)) << log;
            devices.insert(m[1]);
        }
        ASSERT_EQ(devices.size(), 2u);
        // Both publish, 20 readings each, and neither loses its session.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return std::all_of(devices.begin(), devices.end(), [&](const std::string& d) {
                    return sub.On("celsiva/" + d + "/state").size() >= 20;
                });
            },
            30000))
            << a->Log() << b->Log();
        for (LoggerProcess* l : {a.get(), b.get()}) {
            EXPECT_EQ(l->Log().find("utracono połączenie"), std::string::npos) << l->Log();
            EXPECT_EQ(l->Terminate(5000), 0) << l->Log();
        }
    }
    // The same client id on both, as two of the same name had before.
    const std::string config = "[mqtt]\nclient_id = celsiva-celsiva\n";
    auto a = Start("c", one, config, {"--port", "COM1", "--interval", "0", "--mqtt", mqtt});
    auto b = Start("d", two, config, {"--port", "COM2", "--interval", "0", "--mqtt", mqtt});
    const std::string warning =
        "raz po raz zamyka sesję tuż po jej przyjęciu (3 razy z rzędu): zapewne inny klient łączy się z tym samym "
        "identyfikatorem 'celsiva-celsiva'; każdy termometr potrzebuje własnej nazwy ([link] name) lub client_id\n";
    EXPECT_TRUE(WaitUntil([&] { return a->Log().find(warning) != std::string::npos ||
                                       b->Log().find(warning) != std::string::npos; },
                          60000))
        << a->Log() << b->Log();
}

// SIGHUP applies a new broker and a new name at once (the outputs they
// concern start again) and says that a new recordings directory waits for a
// restart.
TEST_F(LoggerConsumers, ReloadAppliesTheBrokerAndTheNameAndSaysWhatWaits) {
    Broker first, second;
    Subscriber onFirst(first.Port(), {"celsiva/+/state"});
    Subscriber onSecond(second.Port(), {"celsiva/+/state"});
    SimProcess sim({"--com", "1", "--auto-ms", "100"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::string dir = Path("reload");
    const std::string prom = Path("reload.prom");
    // The name as [mqtt] device (kept for the files written before [link] name).
    const auto config = [&](int port, const char* name, const char* recordings) {
        return "[recordings]\ndirectory = " + dir + "/" + recordings + "\n[mqtt]\nhost = 127.0.0.1\nport = " +
               std::to_string(port) + "\ndevice = " + name + "\n";
    };
    auto logger = Start("reload", sim, config(first.Port(), "lab", "one"),
                        {"--port", "COM1", "--interval", "0", "--prometheus-textfile", prom}, false);
    ASSERT_TRUE(onFirst.WaitCount("celsiva/lab/state", 3, 20000)) << logger->Log();
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(prom).find("{device=\"lab\"") != std::string::npos; }, 5000));

    WriteFile(dir + "/celsiva.conf", config(second.Port(), "lab2", "two"));
    kill(logger->Pid(), SIGHUP);
    EXPECT_TRUE(logger->WaitLog("<5>nowe ustawienia zastosowane: mqtt, prometheus\n", 10000)) << logger->Log();
    EXPECT_TRUE(logger->WaitLog("<4>zmiana katalogu nagrań na " + dir + "/two zadziała dopiero po ponownym "
                                "uruchomieniu; nagrania trafiają nadal do " + dir + "/one\n",
                                1000))
        << logger->Log();
    EXPECT_TRUE(onSecond.WaitCount("celsiva/lab2/state", 3, 20000)) << logger->Log();
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(prom).find("celsiva_link_up{device=\"lab2\"} 1\n") != std::string::npos; },
                          10000))
        << ReadFile(prom);
    EXPECT_EQ(ReadFile(prom).find("{device=\"lab\""), std::string::npos) << ReadFile(prom);
    EXPECT_TRUE(onSecond.On("celsiva/lab/state").empty());
    EXPECT_FALSE(fs::exists(dir + "/two"));
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
}

// The line protocol's timestamps in the unit asked for, from the command
// line or the configuration file; the output itself from either.
TEST_F(LoggerConsumers, LineProtocolPrecision) {
    const struct {
        const char* name;
        std::string config;
        std::vector<std::string> args;
        int digits;  // of a timestamp in this century
    } cases[] = {
        {"default", "", {"--output", "line-protocol"}, 19},
        {"option", "[line_protocol]\nprecision = s\n", {"--output", "line-protocol", "--precision", "ms"}, 13},
        {"file", "[line_protocol]\nprecision = s\n", {"--output", "line-protocol"}, 10},
        {"micro", "[line_protocol]\nprecision = \xC2\xB5s\n", {"--output", "line-protocol"}, 16},
        // Switched on by the file alone, as the command line does.
        {"enabled", "[line_protocol]\nenabled = yes\nprecision = ms\n", {}, 13},
    };
    SimProcess sim({"--com", "1", "--auto-ms", "100"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--port", "COM1", "--interval", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto logger = Start(c.name, sim, c.config, args);
        const std::string out = Path(std::string(c.name) + "/stdout.log");
        const std::regex line("celsiva,device=\\S+ \\S+ (\\d+)\n");
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string text = ReadFile(out);
                return std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()) >= 3;
            },
            20000))
            << logger->Log() << ReadFile(out);
        EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
        const std::string text = ReadFile(out);
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            EXPECT_EQ((*it)[1].length(), c.digits) << it->str();
    }
}

}  // namespace
