// The logger's alarms, the program run as a service runs it against the
// simulator, with a real mosquitto broker and a real subscriber: the <4>
// lines on standard error, the retained alarm messages per sensor, the
// Prometheus series promtool accepts. Also the time from the reading that
// crossed a limit to its alarm message at the subscriber.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logger_process.h"
#include "support/servers.h"
#include "support/sim_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

using namespace outputs_test;

namespace {

// "2026-12-16T09:30:15.123+01:00" as ns since the epoch (ms precision).
std::int64_t ParseIsoMs(const std::string& text) {
    int y, mo, d, h, mi, s, ms, oh, om;
    char sign;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%3d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &ms, &sign, &oh, &om) != 10)
        return 0;
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    const std::int64_t offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
    return (static_cast<std::int64_t>(timegm(&t)) - offset) * 1000000000 + ms * 1000000LL;
}

TEST(LoggerAlarms, WarningLinesRetainedMessagesAndPrometheus) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.Path().empty());
    Broker broker;
    Subscriber sub(broker.Port(), {"celsiva/lab1/alarm/#"});
    // Every third reply lacks its T3 field; sensor 1 starts at 20.5 °C and
    // wanders by a few hundredths a reading: with this seed it crosses a
    // limit set right there a dozen times in its first 150 readings.
    SimProcess sim({"--com", "2", "--drop-tag", "3", "--seed", "13"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::string config = scratch.Path() + "/celsiva.conf";
    WriteFileText(config,
              "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(broker.Port()) +
                  "\ndevice = lab1\n"
                  "[alarm.t1]\nhigh = 20.5\nhysteresis = 0\n"
                  "[alarm.t3]\nmissing_readings = 1\n", 0600);
    const std::string prom = scratch.Path() + "/celsiva.prom";
    LoggerProcess logger(scratch.Path(),
                         {"--config", config, "--recordings", scratch.Path() + "/rec", "--port", "COM2", "--interval",
                          "0.1", "--prometheus-textfile", prom},
                         {"CELSIVA_COM_DIR=" + sim.Dir()});
    ASSERT_TRUE(logger.WaitLog("<5>łącze nawiązane: ", 10000)) << logger.Log();
    const std::string t1 = "celsiva/lab1/alarm/t1", t3 = "celsiva/lab1/alarm/t3";
    // A few starts of each; the ends come between them.
    EXPECT_TRUE(WaitUntil(
        [&] {
            auto starts = [&](const std::string& topic) {
                const std::vector<Received> m = sub.On(topic);
                return std::count_if(m.begin(), m.end(),
                                     [](const Received& r) { return r.payload.find("\"active\":true") != std::string::npos; });
            };
            return starts(t1) >= 5 && starts(t3) >= 3;
        },
        60000))
        << logger.Log();
    std::string promText = ReadFileText(prom);
    EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();

    const std::string log = logger.Log();
    EXPECT_TRUE(std::regex_search(log, std::regex("\n<4>alarm t1: za wysoka temperatura, 20\\.[6-9] °C, górna granica 20\\.5 °C\n"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\n<4>koniec alarmu t1: za wysoka temperatura, 20\\.[0-5] °C, górna granica 20\\.5 °C\n"))) << log;
    EXPECT_NE(log.find("\n<4>alarm t3: brak temperatury w ostatnim odczycie\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\n<4>koniec alarmu t3: brak temperatury\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("<3>"), std::string::npos) << log;

    const std::regex json(
        R"re(\{"active":(true|false),"kind":"(high|missing)","value":(-?[0-9.]+|null),"limit":([0-9.]+),)re"
        R"re("time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"\})re");
    std::vector<double> latenciesMs;
    bool active = false;
    for (const Received& r : sub.On(t1)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.payload, m, json)) << r.payload;
        EXPECT_EQ(m[2], "high");
        EXPECT_EQ(m[4], "20.5");
        // Starts and ends take turns.
        EXPECT_NE(m[1] == "true", active) << r.payload;
        active = m[1] == "true";
        if (active) latenciesMs.push_back(static_cast<double>(r.atNs - ParseIsoMs(m[5])) / 1e6);
    }
    for (const Received& r : sub.On(t3)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.payload, m, json)) << r.payload;
        EXPECT_EQ(m[2], "missing");
        EXPECT_EQ(m[3], "null");
        EXPECT_EQ(m[4], "1");
    }
    ASSERT_FALSE(latenciesMs.empty());
    std::sort(latenciesMs.begin(), latenciesMs.end());
    const double median = latenciesMs[latenciesMs.size() / 2];
    std::cout << "reading received -> MQTT alarm message at the subscriber: median " << median << " ms over "
              << latenciesMs.size() << " crossings (min " << latenciesMs.front() << ", max " << latenciesMs.back()
              << ")\n";
    RecordProperty("alarm_mqtt_latency_median_ms", std::to_string(median));

    // Retained: a subscriber that comes later gets each sensor's last state.
    Subscriber later(broker.Port(), {"celsiva/lab1/alarm/#"});
    EXPECT_TRUE(WaitUntil([&] { return later.On(t1).size() == 1 && later.On(t3).size() == 1; }, 5000));
    for (const Received& r : later.Messages()) {
        EXPECT_TRUE(r.retained) << r.topic;
        EXPECT_EQ(r.payload, (r.topic == t1 ? sub.On(t1) : sub.On(t3)).back().payload);
    }

    // The file as it stood while the logger ran: promtool accepts it, with
    // the alarm family among the rest.
    EXPECT_TRUE(std::regex_search(promText, std::regex("\ncelsiva_alarm_active\\{device=\"lab1\",sensor=\"t1\",kind=\"high\"\\} [01]\n")))
        << promText;
    EXPECT_NE(promText.find("\ncelsiva_alarm_active{device=\"lab1\",sensor=\"t3\",kind=\"missing\"} "), std::string::npos)
        << promText;
    std::string out;
    const std::string copy = scratch.Path() + "/copy.prom";
    WriteFileText(copy, promText, 0600);
    EXPECT_EQ(PromtoolCheck(copy, &out), 0) << out << promText;
}

// The alarm command still runs when the logger is killed: it holds none of
// the logger's descriptors, so the broker sees the connection go and sends
// the Last Will at once, not when the command ends; what the command prints
// is in the log, and the line-protocol stream holds line protocol only.
TEST(LoggerAlarms, CommandHoldsNothingOfTheLogger) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.Path().empty());
    Broker broker;
    Subscriber sub(broker.Port(), {"celsiva/lab1/availability"});
    SimProcess sim({"--com", "2", "--auto-ms", "100"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::string pidFile = scratch.Path() + "/command.pid";
    const std::string script = scratch.Path() + "/alarm.sh";
    WriteFileText(script, "#!/bin/sh\necho \"alarm $CELSIVA_ALARM_SENSOR\"\necho $$ >" + pidFile + ".tmp\nmv " + pidFile +
                          ".tmp " + pidFile + "\nexec sleep 60\n", 0600);
    chmod(script.c_str(), 0755);
    const std::string config = scratch.Path() + "/celsiva.conf";
    WriteFileText(config, "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(broker.Port()) +
                          "\ndevice = lab1\n[alarms]\ncommand = " + script + "\n[alarm.t1]\nhigh = -100\n", 0600);
    LoggerProcess logger(scratch.Path(),
                         {"--config", config, "--recordings", scratch.Path() + "/rec", "--port", "COM2", "--interval",
                          "0", "--output", "line-protocol"},
                         {"CELSIVA_COM_DIR=" + sim.Dir()});
    ASSERT_TRUE(WaitUntil([&] { return !ReadFileText(pidFile).empty(); }, 20000)) << logger.Log();
    const pid_t command = static_cast<pid_t>(std::atol(ReadFileText(pidFile).c_str()));
    ASSERT_GT(command, 0);
    ASSERT_TRUE(logger.WaitLog("polecenie alarmu: " + script + ": alarm t1\n", 5000)) << logger.Log();
    ASSERT_TRUE(WaitUntil(
        [&] { return sub.Last("celsiva/lab1/availability") == "online"; },
        10000));
    kill(logger.Pid(), SIGKILL);
    EXPECT_EQ(logger.Wait(5000), 128 + SIGKILL);
    // A connection nobody closed the broker ends only after 1.5 keep-alives
    // (45 s): the Last Will well before that came with the logger's end.
    EXPECT_TRUE(sub.WaitLast("celsiva/lab1/availability", "offline", 30000));
    EXPECT_EQ(kill(command, 0), 0) << "the command ended first: the test shows nothing";
    kill(-command, SIGKILL);
    kill(command, SIGKILL);
    // Standard output: line protocol only.
    std::istringstream out(ReadFileText(scratch.Path() + "/stdout.log"));
    std::size_t lines = 0;
    for (std::string line; std::getline(out, line); ++lines)
        EXPECT_EQ(line.compare(0, 7, "celsiva"), 0) << line;
    EXPECT_GT(lines, 0u);
}

// No alarm configured: no alarm lines, no alarm topics, no alarm series.
TEST(LoggerAlarms, NothingConfiguredNothingShown) {
    ScratchDir scratch;
    Broker broker;
    Subscriber sub(broker.Port(), {"celsiva/lab1/alarm/#"});
    SimProcess sim({"--com", "2", "--drop-tag", "2"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::string config = scratch.Path() + "/celsiva.conf";
    WriteFileText(config, "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(broker.Port()) + "\ndevice = lab1\n", 0600);
    const std::string prom = scratch.Path() + "/celsiva.prom";
    LoggerProcess logger(scratch.Path(),
                         {"--config", config, "--recordings", scratch.Path() + "/rec", "--port", "COM2", "--interval",
                          "0.1", "--prometheus-textfile", prom},
                         {"CELSIVA_COM_DIR=" + sim.Dir()});
    ASSERT_TRUE(sim.WaitReplies(20, 20000)) << logger.Log();
    const std::string promText = ReadFileText(prom);
    EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();
    EXPECT_EQ(logger.Log().find("alarm"), std::string::npos) << logger.Log();
    EXPECT_TRUE(sub.Messages().empty());
    EXPECT_EQ(promText.find("celsiva_alarm_active"), std::string::npos) << promText;
}

}  // namespace
