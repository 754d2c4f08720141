// The logger as a service runs it: the real celsiva-logger program as a child
// process, without a display, against the simulator on a pseudo-terminal. What
// it records, what it logs, its exit statuses, what it tells systemd, and how
// it follows the adapter.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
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
#include "support/logger_process.h"
#include "notify_listener.h"
#include "recorded_readings.h"
#include "support/sim_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/clock.h"
#include "support/wait.h"
#include "support/command.h"

namespace {

namespace fs = std::filesystem;

std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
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
    const auto endsWith = [](const std::string& s, const std::string& ending) {
        std::string t;
        for (char c : ending)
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
        WriteFileText(Config(), "", 0600);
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

    // Every recording file, oldest first, as one string (the history store beside them is no recording).
    std::string Recorded() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Recordings(), ec))
            if (e.path().filename().string().compare(0, 8, "celsiva-") == 0 && e.path().extension() == ".txt") files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        std::string bytes;
        for (const std::string& f : files) bytes += ReadFileText(f);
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

// With the defaults (search, a request every second) the first request goes
// out as soon as the search has found the thermometer, not when the loop's
// longest wait (a minute) is over. The interval is a day here, so only that
// first request can bring the reading; the logger is given a third of the
// minute it would otherwise take.
TEST_F(LoggerRun, SearchedPortGetsItsFirstRequestAsSoonAsTheLinkIsUp) {
    SimProcess sim({"--com", "3"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    auto logger = Start(sim, {"--port", "auto", "--interval", "86400", "-v"});
    ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: COM3", 10000)) << logger->Log();
    const double linkedAt = NowMs();
    ASSERT_TRUE(sim.WaitReplies(1, 20000)) << logger->Log();
    ASSERT_TRUE(WaitUntil([&] { return logger->DebugReadings().size() == 1; }, 20000)) << logger->Log();
    const double tookMs = NowMs() - linkedAt;
    EXPECT_EQ(sim.Received(), std::string(">T>T\0", 5));  // the probe, then the one request
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    EXPECT_EQ(logger->ReadingsTold(), 1) << logger->Log() << " after " << tookMs << " ms";
}

// Standard error that is not the journal gets plain lines, a warning or an
// error led by its level in words; the journal's stream (told by
// $JOURNAL_STREAM naming that very file) gets the <N> priorities.
TEST_F(LoggerRun, PrioritiesOnlyForTheJournal) {
    SimProcess sim({"--com", "3"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::string errPath = Dir() + "/stderr.log";
    WriteFileText(errPath, "", 0600);
    struct stat st {};
    ASSERT_EQ(stat(errPath.c_str(), &st), 0);
    const std::string journal = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const struct {
        std::vector<std::string> env;
        std::string error, notice;
    } cases[] = {
        {{}, "\nbłąd: nie można otworzyć COM7 (", "\nkatalog nagrań: "},
        {{"JOURNAL_STREAM=1:2"}, "\nbłąd: nie można otworzyć COM7 (", "\nkatalog nagrań: "},
        {{journal}, "\n<3>nie można otworzyć COM7 (", "\n<6>katalog nagrań: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> env = c.env;
        env.push_back("CELSIVA_COM_DIR=" + sim.Dir());
        WriteFileText(errPath, "", 0600);  // the last case's log is not this one's (the same file, the same inode)
        LoggerProcess logger(Dir(), {"--port", "COM7", "--config", Config(), "--recordings", Recordings()}, env, "",
                             false);
        ASSERT_TRUE(logger.WaitLog(c.error, 5000)) << logger.Log();
        EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();
        const std::string log = "\n" + logger.Log();
        EXPECT_NE(log.find(c.notice), std::string::npos) << log;
        EXPECT_EQ(log.find("\ninfo"), std::string::npos) << log;
        EXPECT_EQ(std::regex_search(log, std::regex("\n<[0-9]>")), c.error.find('<') != std::string::npos) << log;
    }
}

// A pseudo-terminal standing for a serial port nobody answers on.
class SilentPort {
public:
    SilentPort() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) node_ = ptsname(master_);
    }
    ~SilentPort() {
        if (master_ >= 0) close(master_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    const std::string& Node() const { return node_; }

private:
    int master_ = -1;
    std::string node_;
};

// A search that finds nothing on ports that exist but cannot be opened says
// which ports, the device behind each and why, in Polish, once per search, and
// the engine adds nothing of its own. Busy: held as the program holds a port
// (an flock, which root runs into as well). No permission: a pseudo-terminal
// that only root may open, the logger run as nobody (or, run by a user, the
// terminal made unreadable).
TEST_F(LoggerRun, SearchTellsWhichPortsCouldNotBeOpenedAndWhy) {
    SilentPort busy, closed;
    ASSERT_FALSE(busy.Node().empty());
    ASSERT_FALSE(closed.Node().empty());
    const std::string comDir = Dir() + "/com";
    fs::create_directories(comDir);
    fs::create_symlink(busy.Node(), comDir + "/COM4");
    fs::create_symlink(closed.Node(), comDir + "/COM5");
    const int holder = open(busy.Node().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const bool root = geteuid() == 0;
    // nobody must reach the links, read the configuration and write the recordings.
    ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(Config().c_str(), 0644), 0);
    fs::create_directories(Recordings());
    if (root) { ASSERT_EQ(chown(Recordings().c_str(), 65534, 65534), 0); }

    const std::string busyLine = "ostrzeżenie: wyszukiwanie: nie udało się otworzyć COM4 (" + comDir +
                                 "/COM4): port jest zajęty – używa go inny program (np. okno Celsiva lub "
                                 "celsiva-logger)\n";
    // Ports with the same reason share it (nobody may not open the busy one either).
    const std::string deniedLine = "ostrzeżenie: wyszukiwanie: nie udało się otworzyć COM4 (" + comDir + "/COM4), COM5 (" +
                                   comDir + "/COM5): brak uprawnień – użytkownik musi należeć do grupy dialout: sudo usermod "
                                   "-aG dialout $USER, potem wylogować się i zalogować ponownie\n";
    const std::string notFound =
        "ostrzeżenie: wyszukiwanie: brak termometru na COM1 do COM254; kolejna próba za 10 s\n";
    const std::vector<std::string> args = {"--port", "auto", "--config", Config(), "--recordings", Recordings()};
    const std::vector<std::string> env = {"CELSIVA_COM_DIR=" + comDir};
    {
        SCOPED_TRACE("busy");
        LoggerProcess logger(Dir(), args, env, "", false);
        ASSERT_TRUE(logger.WaitLog(notFound, 10000)) << logger.Log();
        EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();
        const std::string log = logger.Log();
        const std::size_t at = log.find(busyLine);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(busyLine, at + 1), std::string::npos) << log;
        EXPECT_LT(at, log.find(notFound)) << log;
        if (root) { EXPECT_EQ(log.find("COM5"), std::string::npos) << log; }  // root may open it
        EXPECT_EQ(log.find("serial ports"), std::string::npos) << log;
        EXPECT_EQ(log.find("dialout"), std::string::npos) << log;
    }
    {
        SCOPED_TRACE("no permission");
        WriteFileText(Dir() + "/stderr.log", "", 0600);
        if (!root)
            for (const std::string& node : {busy.Node(), closed.Node()}) { ASSERT_EQ(chmod(node.c_str(), 0), 0); }
        // Recordings of its own that nobody may write (the first run's lock file is root's).
        std::vector<std::string> nobodyArgs = args;
        nobodyArgs.back() = Dir() + "/nobody-recordings";
        ASSERT_EQ(mkdir(nobodyArgs.back().c_str(), 0777), 0);
        ASSERT_EQ(chmod(nobodyArgs.back().c_str(), 0777), 0);
        LoggerProcess logger(Dir(), nobodyArgs, env, "", false, root ? 65534 : -1);
        ASSERT_TRUE(logger.WaitLog(notFound, 10000)) << logger.Log();
        EXPECT_EQ(logger.Terminate(5000), 0) << logger.Log();
        const std::string log = logger.Log();
        EXPECT_NE(log.find(deniedLine), std::string::npos) << log;
        EXPECT_EQ(log.find("serial ports"), std::string::npos) << log;
        EXPECT_EQ(log.find("permission denied"), std::string::npos) << log;
    }
    close(holder);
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
        {{}, "[link]\nprot = COM3\n",
         "<3>{conf}:2: nieznany klucz 'prot' w [link] (znane: port, interval, name, silent_after)\n"},
        {{"--precision", "min"}, "", "celsiva-logger: --precision: 'min' nie jest dokładnością czasu (znane: ns, us, ms, s)\n"},
        {{}, "[line_protocol]\nprecision = h\n", "<3>{conf}:2: precision: 'h' nie jest dokładnością czasu"},
        {{}, "# lab\n[link]\nport = COM3\ninterval = 0.01\n", "<3>{conf}:4: interval: '0.01' nie jest odstępem"},
        {{"--config", "{conf}.missing"}, "", "<3>nie można odczytać {conf}.missing: No such file or directory\n"},
        // A value left out does not take the next option for it.
        {{"--log-file", "--port", "COM3"}, "",
         "celsiva-logger: opcja '--log-file' wymaga wartości, a po niej jest opcja '--port' "
         "(wartość zaczynającą się od '-' podaj jako --log-file=WARTOŚĆ)\n"},
        {{}, std::string("[mqtt]\nhost = 127.0.0.1\npassword = ab\0cd\n", 41),
         "<3>{conf}:3: 'password': wartość zawiera bajt NUL (znak o kodzie 0); usuń go z pliku\n"},
        {{}, "[mqtt]\nhost = 127.0.0.1\ntls_ca = {conf}.ca\n",
         "<3>{conf}:3: tls_ca: nie można odczytać '{conf}.ca': nie ma takiego pliku\n"},
        {{}, "[mqtt]\nhost = 127.0.0.1\nclient_id = " + std::string(70000, 'c') + "\n",
         "<3>{conf}:3: client_id: '" + std::string(40, 'c') + "… (70000 bajtów)' jest za długi: MQTT przyjmuje "
         "najwyżej 65535 bajtów\n"},
        {{}, "[alarm.t1]\nhigh = " + std::string(400, '9') + "\n",
         "<3>{conf}:2: high: '" + std::string(40, '9') + "… (400 bajtów)' jest poza zakresem\n"},
        {{}, "[mqtt]\nhost = 127.0.0.1\ndiscovery_prefix = ha/#\n",
         "<3>{conf}:3: discovery_prefix: 'ha/#' zawiera znak '#', który w MQTT jest symbolem wieloznacznym i nie "
         "może stać w nazwie tematu\n"},
        {{}, "[mqtt]\nhost = 127.0.0.1\ntls_cert = /etc/celsiva/client.crt\npassword = sekret\n",
         "<3>{conf}:3: tls_cert wymaga też tls_key (klucza prywatnego tego certyfikatu)\n"},
    };
    SimProcess sim({"--com", "3", "--auto-ms", "50"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const auto subst = [&](std::string s) {
        for (std::size_t at; (at = s.find("{conf}")) != std::string::npos;) s.replace(at, 6, Config());
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        WriteFileText(Config(), subst(c.config), 0600);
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
    ASSERT_TRUE(logger->WaitLog("<3>nie można otworzyć COM7 (", 5000)) << logger->Log();
    // The device behind the number, and the reason in words.
    EXPECT_NE(logger->Log().find("<3>nie można otworzyć COM7 (" + sim.Dir() +
                                 "/COM7): nie ma takiego urządzenia – czy adapter jest podłączony?; kolejna próba za 10 s\n"),
              std::string::npos)
        << logger->Log();
    EXPECT_TRUE(logger->Running());
    // Plugged in: the simulator's pty appears as COM7 too.
    const std::string com7 = sim.Dir() + "/COM7";
    fs::create_symlink(LinkTarget(sim.LinkPath()), com7);
    ASSERT_TRUE(logger->WaitLog("<5>łącze nawiązane: COM7", 15000)) << logger->Log();
    ASSERT_TRUE(WaitUntil([&] { return logger->DebugReadings().size() >= 2; }, 5000)) << logger->Log();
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
    ASSERT_TRUE(WaitUntil([&] { return logger->DebugReadings().size() >= 40; }, 15000)) << logger->Log();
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
    ASSERT_TRUE(WaitUntil(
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

// A pipe with no room for a line more (its write end not writable).
bool Full(int writeEnd) {
    pollfd p{writeEnd, POLLOUT, 0};
    return poll(&p, 1, 0) == 0;
}

// The reading numbers of recorded readings, each the one after the one
// before (65 535 followed by 0): true when none is missing or repeated.
bool Consecutive(const std::vector<std::string>& recorded, std::string* where) {
    for (std::size_t i = 2; i < recorded.size(); ++i) {
        const long a = std::atol(recorded[i - 1].c_str() + 2), b = std::atol(recorded[i].c_str() + 2);
        if (recorded[i].compare(0, 2, "N:") != 0 || b != (a + 1) % 65536) {
            *where = recorded[i - 1] + " | " + recorded[i];
            return false;
        }
    }
    return true;
}

// A log reader that stops reading (its pipe full, as a terminal held with
// Ctrl-S): the recording goes on with nothing missing, the log drops lines
// and later says how many, and SIGTERM still ends the logger within 2 s.
TEST_F(LoggerRun, StalledLogReaderHoldsUpNothing) {
    SimProcess sim({"--com", "3", "--auto-ms", "2"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    auto logger = std::make_unique<LoggerProcess>(
        Dir(), std::vector<std::string>{"--port", "COM3", "--interval", "0", "-v", "--config", Config(),
                                        "--recordings", Recordings()},
        std::vector<std::string>{"CELSIVA_COM_DIR=" + sim.Dir()}, "", true, -1, -1, p[1]);
    // The write end stays open here too, only to see when the pipe is full.
    const auto count = [&] { return RecordedReadings(Recorded()).size(); };
    // Every reading makes a debug line: the pipe is soon full, and stays so.
    ASSERT_TRUE(WaitUntil([&] { return Full(p[1]); }, 15000));
    const std::size_t atStall = count();
    // More readings than the log's queue holds lines come meanwhile, all recorded.
    ASSERT_TRUE(WaitUntil([&] { return count() >= atStall + 3000; }, 60000))
        << "recorded " << count() << " readings, " << atStall << " when the log stalled";
    EXPECT_TRUE(logger->Running());

    // Read again: the log says how many lines it dropped.
    std::string text;
    static const std::regex told(R"(<4>dziennik nie nadążał: pominięto (\d+) wierszy
)");
    std::smatch m;
    const double until = NowMs() + 30000;
    while (!std::regex_search(text, m, told) && NowMs() < until) {
        pollfd q{p[0], POLLIN, 0};
        if (poll(&q, 1, 200) != 1) continue;
        char buf[65536];
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(std::regex_search(text, m, told)) << text.substr(0, 2000);
    const long dropped = std::stol(m[1]);
    EXPECT_GT(dropped, 0);
    std::printf("log queue (1024 lines, 256 KiB) dropped %ld lines while its reader stalled\n", dropped);
    RecordProperty("dropped_lines", static_cast<int>(dropped));

    // Stalled again, SIGTERM: within the two seconds, status 0.
    ASSERT_TRUE(WaitUntil([&] { return Full(p[1]); }, 15000));
    long long took = 0;
    EXPECT_EQ(logger->Terminate(5000, &took), 0);
    EXPECT_LT(took, 2000);
    close(p[0]);
    close(p[1]);
    std::string where;
    EXPECT_TRUE(Consecutive(RecordedReadings(Recorded()), &where)) << where;
}

// The log's and the line protocol's reader goes away after its first line
// (celsiva-logger 2>&1 | head -1): no SIGPIPE, the recording goes on.
TEST_F(LoggerRun, ReaderThatGoesAwayEndsNothing) {
    SimProcess sim({"--com", "3", "--auto-ms", "10"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::string headOut = Dir() + "/head.txt";
    const pid_t head = fork();
    if (head == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(p[0], STDIN_FILENO);
        const int out = open(headOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        execlp("head", "head", "-1", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[0]);
    auto logger = std::make_unique<LoggerProcess>(
        Dir(), std::vector<std::string>{"--port", "COM3", "--interval", "0", "--output", "line-protocol", "--config",
                                        Config(), "--recordings", Recordings()},
        std::vector<std::string>{"CELSIVA_COM_DIR=" + sim.Dir()}, "", true, -1, p[1], p[1]);
    close(p[1]);
    int status = 0;
    ASSERT_EQ(waitpid(head, &status, 0), head);
    EXPECT_EQ(ReadFileText(headOut).find('\n'), ReadFileText(headOut).size() - 1) << ReadFileText(headOut);
    // Every later line, log and line protocol alike, meets a closed pipe.
    const std::size_t atEnd = RecordedReadings(Recorded()).size();
    ASSERT_TRUE(WaitUntil([&] { return !logger->Running() || RecordedReadings(Recorded()).size() >= atEnd + 200; },
                                    30000));
    ASSERT_TRUE(logger->Running()) << "status " << logger->Wait(0);
    long long took = 0;
    EXPECT_EQ(logger->Terminate(5000, &took), 0);
    EXPECT_LT(took, 2000);
}

// The history store beside the recordings: every reading the logger told,
// once, in order, with the host's time of its receipt (not estimated), as
// celsiva-logger history prints it.
TEST_F(LoggerRun, HistoryHoldsEveryReadingWithItsHostTime) {
    SimProcess sim({"--com", "3", "--line-rate"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const auto wall = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    const long long before = wall();
    auto logger = Start(sim, {"--port", "COM3", "--interval", "0", "-v"});
    ASSERT_TRUE(WaitUntil([&] { return logger->DebugReadings().size() >= 40; }, 15000)) << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    const long long after = wall();
    const long told = logger->ReadingsTold();
    ASSERT_GE(told, 40) << logger->Log();

    const std::string cmd = std::string(CELSIVA_LOGGER_PATH) + " history --format json --from -1h --to now --config '" +
                            Config() + "' --recordings '" + Recordings() + "'";
    std::string out;
    ASSERT_EQ(RunShell(cmd, &out), 0) << out;
    static const std::regex line(R"re(\{"time": "[^"]+", "utc_ms": (\d+), "number": (\d+|null), .*"estimated": (true|false)\})re");
    std::vector<long> numbers;
    long long last = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        const long long ms = std::stoll((*it)[1]);
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
        EXPECT_GE(ms, last);
        last = ms;
        EXPECT_EQ((*it)[3], "false");
        numbers.push_back((*it)[2] == "null" ? -1 : std::stol((*it)[2]));
    }
    ASSERT_EQ(static_cast<long>(numbers.size()), told) << out;
    std::vector<long> recorded;
    for (const std::string& r : RecordedReadings(Recorded()))
        recorded.push_back(r.compare(0, 2, "N:") == 0 ? std::atol(r.c_str() + 2) : -1);
    EXPECT_EQ(numbers, recorded);
}

// [history] keep_days: at start, after the catch-up, the tiers of a recording
// from long ago go, while its raw readings stay (the recordings are kept).
TEST_F(LoggerRun, HistoryTiersOlderThanTheirBoundGoAtStart) {
    WriteFileText(Config(), "[history]\nkeep_days = 30\n", 0600);
    fs::create_directories(Recordings());
    const std::string old = Recordings() + "/celsiva-20200101-120000.txt";
    {
        std::string text;
        for (int i = 0; i < 30; ++i) {
            text += "N:" + std::to_string(i) + ";Time:12:00:00;";
            for (int k = 1; k <= 8; ++k) text += "T" + std::to_string(k) + "=+20.5C;";
        }
        WriteFileText(old, text, 0600);
        std::tm end{};
        end.tm_year = 120, end.tm_mon = 0, end.tm_mday = 1, end.tm_hour = 12, end.tm_min = 1, end.tm_isdst = -1;
        const timespec times[2] = {{mktime(&end), 0}, {mktime(&end), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    }
    SimProcess sim({"--com", "3", "--auto-ms", "100"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    auto logger = Start(sim, {"--port", "COM3"});
    ASSERT_TRUE(logger->WaitLog("<5>historia: usunięto przedziały starsze niż okres przechowywania: ", 15000))
        << logger->Log();
    EXPECT_EQ(logger->Terminate(5000), 0) << logger->Log();
    EXPECT_TRUE(fs::exists(old));

    const auto history = [&](const std::string& args, std::string* out) {
        const std::string cmd = std::string(CELSIVA_LOGGER_PATH) + " history --from 2019-12-31 --to 2020-01-03 " + args +
                                " --config '" + Config() + "' --recordings '" + Recordings() + "' 2>&1";
        const int status = RunShell(cmd, out);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string raw, hourly;
    EXPECT_EQ(history("--format json", &raw), 0) << raw;
    static const std::regex estimated(R"re("estimated": true)re");
    EXPECT_EQ(std::distance(std::sregex_iterator(raw.begin(), raw.end(), estimated), std::sregex_iterator()), 30) << raw;
    EXPECT_EQ(history("--step 3600", &hourly), 2) << hourly;
    EXPECT_NE(hourly.find("brak odczytów w zakresie"), std::string::npos) << hourly;
}

// Several thermometers of the configuration: each one's history is the
// store beside its recordings, which history --thermometer NAME rebuilds and
// reads; the one store of the recordings directory is not touched.
TEST_F(LoggerRun, HistoryOfEachOfSeveralThermometersIsItsOwn) {
    WriteFileText(Config(), "[thermometer.hall]\nport = COM7\n[thermometer.cellar]\nport = COM8\n", 0600);
    const struct {
        const char* name;
        int first, count;
    } cases[] = {{"hall", 0, 30}, {"cellar", 5000, 20}};
    for (const auto& c : cases) {
        fs::create_directories(Recordings() + "/" + c.name);
        const std::string file = Recordings() + "/" + c.name + "/celsiva-20200101-120000.txt";
        std::string text;
        for (int i = c.first; i < c.first + c.count; ++i) {
            text += "N:" + std::to_string(i) + ";Time:12:00:00;";
            for (int k = 1; k <= 8; ++k) text += "T" + std::to_string(k) + "=+20.5C;";
        }
        WriteFileText(file, text, 0600);
        std::tm end{};
        end.tm_year = 120, end.tm_mon = 0, end.tm_mday = 1, end.tm_hour = 12, end.tm_min = 1, end.tm_isdst = -1;
        const timespec times[2] = {{mktime(&end), 0}, {mktime(&end), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    const auto history = [&](const std::string& args, std::string* out) {
        const std::string cmd = std::string(CELSIVA_LOGGER_PATH) + " history " + args + " --config '" + Config() +
                                "' --recordings '" + Recordings() + "' 2>&1";
        const int status = RunShell(cmd, out);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(history(std::string("--rebuild --thermometer ") + c.name, &out), 0) << out;
        EXPECT_TRUE(fs::exists(Recordings() + "/" + c.name + "/history.sqlite"));
        EXPECT_EQ(history(std::string("--from 2019-12-31 --to 2020-01-03 --format json --thermometer ") + c.name, &out), 0)
            << out;
        std::vector<int> numbers;
        static const std::regex number(R"re("number": ([0-9]+))re");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), number); it != std::sregex_iterator(); ++it)
            numbers.push_back(std::stoi((*it)[1]));
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(c.count)) << out;
        EXPECT_EQ(numbers.front(), c.first);
        EXPECT_EQ(numbers.back(), c.first + c.count - 1);
    }
    EXPECT_FALSE(fs::exists(Recordings() + "/history.sqlite"));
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
        const double end = NowMs() + forMs;
        for (double left; !enough() && (left = end - NowMs()) > 0;) {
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
    ASSERT_TRUE(WaitUntil([&] { return logger->DebugReadings().size() >= 13; }, 5000)) << logger->Log();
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
    WaitUntil(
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

// A second logger in a recordings directory that a running one writes is
// refused (status 1, the directory and the other one's process id named)
// before it opens the port; the first goes on recording untouched.
TEST_F(LoggerRun, SecondWriterInTheSameRecordingsDirectoryIsRefused) {
    SimProcess sim({"--com", "3", "--auto-ms", "20"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    auto first = Start(sim, {"--port", "COM3"});
    ASSERT_TRUE(first->WaitLog("<5>łącze nawiązane: ", 5000)) << first->Log();
    fs::create_directories(Dir() + "/second");
    auto second = std::make_unique<LoggerProcess>(
        Dir() + "/second", std::vector<std::string>{"--port", "COM3", "--config", Config(), "--recordings", Recordings()},
        std::vector<std::string>{"CELSIVA_COM_DIR=" + sim.Dir()});
    EXPECT_EQ(second->Wait(5000), 1);
    const std::string log = second->Log();
    EXPECT_NE(log.find("<3>nie można użyć " + Recordings() + " jako katalogu nagrań: katalog jest już używany przez inny "
                       "program Celsiva (PID " + std::to_string(first->Pid()) + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("łącze nawiązane"), std::string::npos) << log;

    const std::size_t before = Recorded().size();
    ASSERT_TRUE(WaitUntil([&] { return Recorded().size() > before; }, 5000));
    EXPECT_EQ(first->Terminate(5000), 0) << first->Log();
    // Once the first has ended, the directory is free again.
    fs::create_directories(Dir() + "/third");
    auto third = std::make_unique<LoggerProcess>(
        Dir() + "/third", std::vector<std::string>{"--port", "COM3", "--config", Config(), "--recordings", Recordings()},
        std::vector<std::string>{"CELSIVA_COM_DIR=" + sim.Dir()});
    EXPECT_TRUE(third->WaitLog("<5>łącze nawiązane: ", 5000)) << third->Log();
    EXPECT_EQ(third->Terminate(5000), 0) << third->Log();
}
