// The logger as a service runs it: the real celsiva-logger program as a child
// process, without a display, against the simulator on a pseudo-terminal. What
// it records, what it logs, its exit statuses, what it tells systemd, and how
// it follows the adapter.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_usb_adapter.h"
#include "logger_process.h"
#include "notify_listener.h"
#include "recorded_readings.h"
#include "sim_process.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// A reply as the simulator logged it ("N:3 Time:... T1=+20.5C ...") the way
// the recording holds it: each of its cells followed by ";".
std::string RecordOf(const std::string& reply) {
    std::string out;
    std::size_t pos = 0;
    while (pos < reply.size()) {
        std::size_t space = reply.find(' ', pos);
        if (space == std::string::npos) space = reply.size();
        if (space > pos) out += reply.substr(pos, space - pos) + ";";
        pos = space + 1;
    }
    return out;
}

// The replies the simulator sent from the first one the logger told on, up to
// the line's hang-up. The simulator notices a flush of its output (an open or
// a close at the other end) only some time after it happened, so a flush may
// stand in its log after replies that followed it: flushes do not end the
// list. A reply lost in the middle still shows, as the told and the sent
// readings then part ways. A logger that opened the port in the middle of a
// reply tells that reply's tail first: then the list starts with the tail,
// taken only from the reply right before the second one told, and *tail is set.
std::vector<std::string> RepliesSinceOpen(const SimProcess& sim, const std::vector<std::string>& told, bool* tail) {
    std::vector<std::string> replies;  // in order; "" stands for a hang-up
    for (const std::string& e : sim.Events()) {
        if (e.compare(0, 6, "hangup") == 0) replies.emplace_back();
        else if (e.compare(0, 6, "reply ") == 0 && e.size() > 6) replies.push_back(e.substr(6));
    }
    // The simulator logs a reply with single spaces between its cells; the
    // line carries wider gaps, and a tail may start inside one.
    const auto endsWith = [](const std::string& s, const std::string& tail) {
        std::string t;
        for (char c : tail)
            if (c != ' ' || (!t.empty() && t.back() != ' ')) t += c;
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return !t.empty() && s.size() > t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
    };
    std::vector<std::string> out;
    if (told.empty()) return out;
    std::size_t i = 0;
    for (; i < replies.size(); ++i) {
        if (replies[i] == told[0]) break;
        if (told.size() > 1 && i + 1 < replies.size() && replies[i + 1] == told[1] && endsWith(replies[i], told[0])) break;
    }
    if (i == replies.size()) return out;
    *tail = replies[i] != told[0];
    out.push_back(told[0]);
    for (++i; i < replies.size() && !replies[i].empty(); ++i) out.push_back(replies[i]);
    return out;
}

class LoggerRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.Path().empty());
        WriteFile(Config(), "");
    }
    const std::string& Dir() const { return scratch_.Path(); }
    std::string Config() const { return Dir() + "/celsiva.conf"; }
    std::string Recordings() const { return Dir() + "/recordings"; }

    // The logger with an empty configuration file and recordings in the
    // scratch directory; the COM ports are the simulator's.
    std::unique_ptr<LoggerProcess> Start(const SimProcess& sim, std::vector<std::string> args,
                                         std::vector<std::string> env = {}) {
        args.insert(args.end(), {"--config", Config(), "--recordings", Recordings()});
        env.push_back("CELSIVA_COM_DIR=" + sim.Dir());
        return std::make_unique<LoggerProcess>(Dir(), args, env);
    }

    // Every recording file, oldest first, as one string.
    std::string Recorded() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Recordings(), ec)) files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        std::string bytes;
        for (const std::string& f : files) bytes += ReadFile(f);
        return bytes;
    }

    ScratchDir scratch_;
};

// The port by its COM name, by its device node and by a link to the node as
// /dev/serial/by-id holds them: the readings asked for are recorded byte for
// byte as the window records them, in the order the simulator sent them, and
// the logger's count at SIGTERM is theirs.
TEST_F(LoggerRun, NamedPortIsOpenedAndEveryReadingIsRecorded) {
    enum class Name { kCom, kNode, kById };
    for (const Name name : {Name::kCom, Name::kNode, Name::kById}) {
        SimProcess sim({"--com", "3"});
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        const std::string node = LinkTarget(sim.LinkPath());
        ASSERT_EQ(node.rfind("/dev/pts/", 0), 0u) << node;
        const std::string byId = Dir() + "/usb-Celsiva_Sim_0001-if00-port0";
        fs::remove(byId);
        fs::create_symlink(node, byId);
        const std::string port = name == Name::kCom ? "COM3" : name == Name::kNode ? node : byId;
        SCOPED_TRACE(port);
        fs::remove_all(Recordings());

        auto logger = Start(sim, {"--port", port, "--interval", "0.1"});
        ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 5000)) << logger->Log();
        ASSERT_TRUE(sim.WaitReplies(6, 10000)) << logger->Log();
        EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();

        const long told = logger->ReadingsTold();
        ASSERT_GE(told, 5) << logger->Log();
        // The simulator logs a reply once it has written it: maybe after the logger read it.
        ASSERT_TRUE(sim.WaitReplies(static_cast<std::size_t>(told), 5000));
        const std::vector<std::string> sent = sim.SentReplies();
        // A request in flight at SIGTERM may be answered after the port closed.
        EXPECT_LE(sent.size() - static_cast<std::size_t>(told), 1u);
        std::string expected;
        for (long i = 0; i < told && i < static_cast<long>(sent.size()); ++i) expected += RecordOf(sent[i]);
        EXPECT_EQ(Recorded(), expected);
        EXPECT_EQ(sim.Received().substr(0, 9), std::string(">T\0>T\0>T\0", 9));
        EXPECT_EQ(logger->Log().find("<3>"), std::string::npos) << logger->Log();
    }
}

// A bad command line or configuration file: status 2 and one line that names
// the option or the file and line; nothing is started, no directory made.
TEST_F(LoggerRun, BadOptionOrConfigurationLineStopsWithStatus2) {
    const struct {
        std::vector<std::string> args;
        std::string config;
        std::string message;  // {conf}: the configuration file's path
    } cases[] = {
        {{"--bogus"}, "", "celsiva-logger: nieznana opcja '--bogus'\n"
                          "Więcej informacji: 'celsiva-logger --help'.\n"},
        {{"--interval", "fast"}, "", "celsiva-logger: --interval: 'fast' nie jest odstępem"},
        {{"--port", "ttyUSB0"}, "", "celsiva-logger: --port: 'ttyUSB0' nie jest portem"},
        {{}, "[link]\nprot = COM3\n", "<3>{conf}:2: nieznany klucz 'prot' w [link] (znane: port, interval)\n"},
        {{}, "# lab\n[link]\nport = COM3\ninterval = 0.01\n", "<3>{conf}:4: interval: '0.01' nie jest odstępem"},
        {{"--config", "{conf}.missing"}, "", "<3>nie można odczytać {conf}.missing: No such file or directory\n"},
    };
    SimProcess sim({"--com", "3", "--auto-ms", "50"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const auto subst = [&](std::string s) {
        for (std::size_t at; (at = s.find("{conf}")) != std::string::npos;) s.replace(at, 6, Config());
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        WriteFile(Config(), c.config);
        std::vector<std::string> args = {"--recordings", Recordings()};
        for (const std::string& a : c.args) args.push_back(subst(a));
        if (std::find(args.begin(), args.end(), "--config") == args.end())
            args.insert(args.end(), {"--config", Config()});
        LoggerProcess logger(Dir(), args, {"CELSIVA_COM_DIR=" + sim.Dir()});
        EXPECT_EQ(logger.Wait(5000), 2);
        EXPECT_NE(logger.Log().find(subst(c.message)), std::string::npos) << logger.Log();
        EXPECT_FALSE(fs::exists(Recordings()));
    }
    EXPECT_EQ(sim.Received(), "");
}

// A port that is not there: an error line that names it, and the logger
// keeps trying every 10 s, so that it links once the adapter is plugged in.
TEST_F(LoggerRun, MissingPortIsToldAndTriedAgainUntilItComes) {
    SimProcess sim({"--com", "3"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    auto logger = Start(sim, {"--port", "COM7", "--interval", "0.2", "-v"});
    ASSERT_TRUE(logger->WaitLog("<3>nie można otworzyć COM7: ", 5000)) << logger->Log();
    EXPECT_TRUE(std::regex_search(logger->Log(), std::regex("<3>nie można otworzyć COM7: [^\n]+; kolejna próba za 10 s\n")))
        << logger->Log();
    EXPECT_TRUE(logger->Running());
    // Plugged in: the simulator's pty appears as COM7 too.
    const std::string com7 = sim.Dir() + "/COM7";
    fs::create_symlink(LinkTarget(sim.LinkPath()), com7);
    ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: COM7", 15000)) << logger->Log();
    ASSERT_TRUE(SimProcess::WaitFor([&] { return logger->DebugReadings().size() >= 2; }, 5000)) << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    EXPECT_EQ(logger->ReadingsTold(), static_cast<long>(logger->DebugReadings().size()));
    fs::remove(com7);
}

// SIGTERM while readings come as fast as the line carries them: the logger
// ends within the two seconds systemd gives it, with status 0, and every
// reading it told is in the recording, in order, exactly as sent, with none
// missing from the first one it told.
TEST_F(LoggerRun, SigtermAtLineRateLosesNothing) {
    SimProcess sim({"--com", "3", "--line-rate"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    auto logger = Start(sim, {"--port", "COM3", "--interval", "0", "-v"});
    ASSERT_TRUE(SimProcess::WaitFor([&] { return logger->DebugReadings().size() >= 40; }, 15000)) << logger->Log();
    long long took = 0;
    EXPECT_EQ(logger->Terminate(5000, &took), 0) << logger->Log();
    EXPECT_LT(took, 2000);

    const long told = logger->ReadingsTold();
    const std::vector<std::string> debug = logger->DebugReadings();
    ASSERT_GE(told, 40) << logger->Log();
    EXPECT_EQ(static_cast<long>(debug.size()), told);
    std::string rest;
    const std::vector<std::string> recorded = RecordedReadings(Recorded(), rest);
    EXPECT_EQ(rest, "");
    ASSERT_EQ(static_cast<long>(recorded.size()), told);
    bool tail = false;
    // The simulator logs a reply once it has written it: maybe after the logger read it.
    std::vector<std::string> sent;
    ASSERT_TRUE(SimProcess::WaitFor(
        [&] {
            sent = RepliesSinceOpen(sim, debug, &tail);
            return static_cast<long>(sent.size()) >= told;
        },
        5000));
    for (long i = 0; i < told; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(debug[i], sent[i]);
        if (i == 0 && tail) {
            // A tail has no N: and no Time:; its whole cells end its record.
            const std::size_t cut = sent[0][0] == ' ' ? 0 : std::min(sent[0].find(' '), sent[0].size());
            const std::string cells = RecordOf(sent[0].substr(cut));
            EXPECT_TRUE(recorded[0].size() >= cells.size() &&
                        recorded[0].compare(recorded[0].size() - cells.size(), cells.size(), cells) == 0)
                << recorded[0] << " does not end with " << cells;
        } else {
            ASSERT_EQ(recorded[i], RecordOf(sent[i]));
        }
    }
}

// What systemd hears on its notify socket: READY=1 once, when the port is
// open; WATCHDOG=1 at half the watchdog's interval while it runs; STOPPING=1
// on SIGTERM.
TEST_F(LoggerRun, SystemdHearsReadinessWatchdogAndStopping) {
    SimProcess sim({"--com", "3", "--auto-ms", "100"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::string address = Dir() + "/notify";
    NotifyListener systemd(address);
    ASSERT_TRUE(systemd.Bound());
    auto logger = Start(sim, {"--port", "COM3", "--interval", "0"},
                        {"NOTIFY_SOCKET=" + address, "WATCHDOG_USEC=300000"});

    std::vector<std::string> heard;
    const auto count = [&](const std::string& m) { return std::count(heard.begin(), heard.end(), m); };
    // Until (or for at most) the given time: the messages heard meanwhile.
    const auto listen = [&](int forMs, const std::function<bool()>& enough) {
        const long long end = NowMs() + forMs;
        for (long long left; !enough() && (left = end - NowMs()) > 0;) {
            const std::string m = systemd.Next(static_cast<int>(left));
            if (!m.empty()) heard.push_back(m);
        }
    };
    // Ten pings after the readiness: a loop that stopped feeding the
    // watchdog sends none. (How soon they come is the machine's pace; the
    // interval, half the watchdog's, is logger_systemd_test's.)
    listen(30000, [&] { return count("WATCHDOG=1") >= 10; });
    ASSERT_FALSE(heard.empty()) << logger->Log();
    EXPECT_EQ(heard[0], "READY=1\nSTATUS=łącze nawiązane: COM3 (" + sim.LinkPath() + ")") << logger->Log();
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const std::string& m) { return m.rfind("READY=1", 0) == 0; }),
              1);
    EXPECT_EQ(count("WATCHDOG=1"), 10);
    EXPECT_EQ(count("WATCHDOG=1") + 1, static_cast<long>(heard.size()));

    heard.clear();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    listen(200, [] { return false; });  // what it sent before it ended
    EXPECT_EQ(count("STOPPING=1"), 1) << ::testing::PrintToString(heard);
    EXPECT_EQ(heard.back(), "STOPPING=1");
}

// The adapter is unplugged and comes back under another node (the simulator
// opens a new pty, which the test's udev moves the by-id link to): the log
// says the link was lost and is back, and readings go on into the recording.
TEST_F(LoggerRun, AdapterBackUnderAnotherNodeIsFollowed) {
    SimProcess sim({"--com", "1", "--auto-ms", "100", "--hangup-after", "10", "--replug-ms", "800",
                    "--replug-elsewhere"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const FakeUsbAdapter adapter(Dir() + "/roots");
    const std::string oldNode = LinkTarget(sim.LinkPath());
    adapter.Plug("ttyUSB0", oldNode);
    auto logger = Start(sim, {"--port", adapter.ById(), "--interval", "0", "-v"},
                        {"CELSIVA_SYSFS_ROOT=" + adapter.SysRoot(), "CELSIVA_DEV_ROOT=" + adapter.DevRoot()});
    ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: ", 5000)) << logger->Log();

    // udev takes the links away as the adapter goes: before the line drops, so
    // that no other program's pty that takes the old node is followed.
    ASSERT_TRUE(sim.WaitReplies(10, 10000)) << logger->Log();
    adapter.Unplug("ttyUSB0");
    ASSERT_TRUE(sim.WaitEvent("hangup", 1, 5000)) << logger->Log();
    // The old pty is closed; another takes its number, so that the adapter
    // really comes back under a new node.
    const int holder = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(logger->WaitLog("<4>łącze utracone: adapter odłączony; oczekiwanie na jego powrót\n", 5000))
        << logger->Log();
    ASSERT_TRUE(sim.WaitEvent("replug", 1, 5000));
    std::string node;
    for (const std::string& e : sim.Events())
        if (e.compare(0, 7, "replug ") == 0) node = e.substr(7);
    ASSERT_FALSE(node.empty());
    EXPECT_NE(node, oldNode);
    adapter.Plug("ttyUSB1", node);

    ASSERT_TRUE(logger->WaitLog("<5>łącze przywrócone: adapter znów podłączony\n", 5000)) << logger->Log();
    const std::size_t before = sim.SentReplies().size();
    ASSERT_TRUE(sim.WaitReplies(before + 4, 5000));
    ASSERT_TRUE(SimProcess::WaitFor([&] { return logger->DebugReadings().size() >= 13; }, 5000)) << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    close(holder);

    // Each reading recorded is one the simulator sent, in order; some came
    // after the replug.
    std::string rest;
    const std::vector<std::string> recorded = RecordedReadings(Recorded(), rest);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(static_cast<long>(recorded.size()), logger->ReadingsTold());
    ASSERT_FALSE(recorded.empty());
    // The simulator logs a reply once it has written it: maybe after the logger read it.
    std::vector<std::string> sent;
    SimProcess::WaitFor(
        [&] {
            sent = sim.SentReplies();
            return std::any_of(sent.begin(), sent.end(),
                               [&](const std::string& s) { return RecordOf(s) == recorded.back(); });
        },
        5000);
    std::size_t at = 0;
    for (const std::string& r : recorded) {
        while (at < sent.size() && RecordOf(sent[at]) != r) ++at;
        ASSERT_LT(at, sent.size()) << "not sent, or out of order: " << r;
        ++at;
    }
    ASSERT_FALSE(recorded.empty());
    EXPECT_GT(at, 10u) << "nothing recorded after the replug";
    EXPECT_EQ(recorded.back(), RecordOf(logger->DebugReadings().back()));
}

}  // namespace
