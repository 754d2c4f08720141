// What the logger tells systemd (received on a socket the test binds, as
// systemd's manager would), the watchdog's pace, signals sent to the process
// reaching the loop's descriptor, and the log's lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "logger/log.h"
#include "logger/signals.h"
#include "logger/systemd_notify.h"
#include "notify_listener.h"
#include "test_files.h"

namespace {

// Checks the logger's links to its surroundings: messages and watchdog beats to systemd, signals
// arriving through a pollable descriptor, and log lines on a descriptor or in a file.
// SystemdNotifier takes its settings from the environment when constructed and removes them there,
// so a test binds its listener, sets the variables, and only then builds the notifier. The
// environment and the log's destination are shared by the whole process, so tests that change them
// put them back at the end.
void ClearNotifyEnvironment() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

TEST(SystemdNotify, MessagesReachTheSocketNamedInTheEnvironment) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    // An abstract name does not live in the scratch directory, so the process id keeps test runs
    // going on at the same time from claiming the same one.
    const std::string abstractName = "@celsiva-test-" + std::to_string(getpid());
    for (const std::string& address : {dir + "/notify", abstractName}) {
        NotifyListener listener(address);
        ASSERT_TRUE(listener.Bound()) << address;
        setenv("NOTIFY_SOCKET", address.c_str(), 1);
        SystemdNotifier notifier;
        EXPECT_TRUE(notifier.Enabled());
        // Programs the logger starts do not inherit the socket.
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);

        EXPECT_TRUE(notifier.Ready("COM33: reading")) << notifier.error();
        EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=COM33: reading");
        EXPECT_TRUE(notifier.Status("searching COM1 to COM254"));
        EXPECT_EQ(listener.Next(), "STATUS=searching COM1 to COM254");
        EXPECT_TRUE(notifier.Reloading());
        EXPECT_EQ(listener.Next(), "RELOADING=1");
        EXPECT_TRUE(notifier.Stopping());
        EXPECT_EQ(listener.Next(), "STOPPING=1");
        // Each call above took one datagram, so silence here shows that no message was sent twice
        // or split. The wait is short because it runs to its end whenever the test passes.
        EXPECT_EQ(listener.Next(100), "");
    }
    ClearNotifyEnvironment();
}

TEST(SystemdNotify, WithoutSystemdNothingIsSentAndNothingFails) {
    ClearNotifyEnvironment();
    SystemdNotifier notifier;
    EXPECT_FALSE(notifier.Enabled());
    EXPECT_TRUE(notifier.Ready("x"));
    EXPECT_TRUE(notifier.KeepAlive(MonotonicUs()));
    // As a poll timeout, -1 means waiting without limit, so a loop with no watchdog is not woken
    // for one.
    EXPECT_EQ(notifier.MsUntilKeepAlive(MonotonicUs()), -1);

    // A socket that is not there: the failure says where.
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    setenv("NOTIFY_SOCKET", (dir + "/gone").c_str(), 1);
    SystemdNotifier lost;
    EXPECT_FALSE(lost.Ready("x"));
    EXPECT_EQ(lost.error(), "nie można powiadomić systemd pod " + dir + "/gone: No such file or directory");
    ClearNotifyEnvironment();
}

TEST(SystemdNotify, WatchdogIsFedAtHalfItsInterval) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    NotifyListener listener(dir + "/notify");
    ASSERT_TRUE(listener.Bound());
    setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "10000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    SystemdNotifier notifier;
    EXPECT_EQ(notifier.WatchdogUsec(), 10000000u);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);

    // Times are passed in as microseconds, so the test steps through ten seconds without waiting
    // for them.
    const std::uint64_t t0 = 1000000000;
    EXPECT_EQ(notifier.MsUntilKeepAlive(t0), 0);
    EXPECT_TRUE(notifier.KeepAlive(t0));  // the first call feeds it at once
    EXPECT_EQ(listener.Next(), "WATCHDOG=1");
    // Half of the 10 s interval is 5 s; one second after the last beat, 4000 ms remain.
    EXPECT_EQ(notifier.MsUntilKeepAlive(t0 + 1000000), 4000);
    // One microsecond early: the call succeeds but sends nothing, so a loop may call it on every
    // turn.
    EXPECT_TRUE(notifier.KeepAlive(t0 + 4999999));
    EXPECT_EQ(listener.Next(100), "");
    EXPECT_EQ(notifier.MsUntilKeepAlive(t0 + 5000000), 0);
    EXPECT_TRUE(notifier.KeepAlive(t0 + 5000000));
    EXPECT_EQ(listener.Next(), "WATCHDOG=1");
    // Only 4 s after the beat sent at 5 s, so nothing is due until 10 s.
    EXPECT_TRUE(notifier.KeepAlive(t0 + 9000000));
    EXPECT_EQ(listener.Next(100), "");
    EXPECT_TRUE(notifier.KeepAlive(t0 + 10000000));
    EXPECT_EQ(listener.Next(), "WATCHDOG=1");

    // A watchdog set for another process (a parent's, inherited) is not ours.
    setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
    // Set again because constructing the first notifier removed it.
    setenv("WATCHDOG_USEC", "10000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
    SystemdNotifier other;
    EXPECT_EQ(other.WatchdogUsec(), 0u);
    EXPECT_TRUE(other.KeepAlive(t0));
    EXPECT_EQ(listener.Next(100), "");
    ClearNotifyEnvironment();
}

// Polls up to 50 times for 100 ms each, so a signal that never comes ends the wait after about 5 s
// with a short list, which the caller's comparison then reports. Take hands over whatever has
// arrived, so the list can also be longer than count.
std::vector<int> WaitForSignals(SignalWatch& watch, std::size_t count) {
    std::vector<int> got;
    for (int i = 0; i < 50 && got.size() < count; ++i) {
        pollfd p{watch.Fd(), POLLIN, 0};
        if (poll(&p, 1, 100) == 1)
            for (int s : watch.Take()) got.push_back(s);
    }
    return got;
}

// Another process sends the signals, as systemd or kill(1) would, while a
// thread started after the watch runs: the signals reach the descriptor and
// neither the default action nor that thread takes them.
TEST(Signals, SignalsSentToTheProcessReachTheLoop) {
    // Must come before the thread below, because a new thread inherits the signal mask of the one
    // that starts it.
    SignalWatch watch;
    ASSERT_TRUE(watch.Ok()) << watch.Error();
    // With nothing pending, Take returns an empty list and does not block.
    EXPECT_TRUE(watch.Take().empty());
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) usleep(1000);
    });
    const pid_t parent = getpid();
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
        const pid_t child = fork();
        if (child == 0) {
            kill(parent, sig);
            // _exit ends the forked copy at once, without running the test program's exit handlers
            // or flushing its buffered output a second time.
            _exit(0);
        }
        // Once the child is reaped its signal has been sent, and each one is collected before the
        // next child starts, so the order is fixed.
        waitpid(child, nullptr, 0);
        EXPECT_EQ(WaitForSignals(watch, 1), std::vector<int>{sig});
    }
    stop = true;
    worker.join();
}

// A program the logger starts gets the signal mask the logger started with,
// so that SIGTERM stops it.
TEST(Signals, ChildrenGetTheOriginalMask) {
    SignalWatch watch;
    ASSERT_TRUE(watch.Ok()) << watch.Error();
    const pid_t child = fork();
    if (child == 0) {
        // A signal mask survives exec, so it has to be restored before the shell starts. With
        // SIGTERM still blocked, the shell would outlive its own kill and exit with 7; 99 means
        // that exec itself failed.
        watch.RestoreInChild();
        execl("/bin/sh", "sh", "-c", "kill -TERM $$; exit 7", static_cast<char*>(nullptr));
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

// The zero timeout makes poll report only what is already there, so reading stops when the pipe is
// empty even though its write end is still open and no end of file will come.
std::string ReadAvailable(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(Log, OneLinePerEventWithJournalPriorities) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    LogToDescriptor(p[1]);
    LogSetVerbosity(0);
    LogSetPriorities(true);
    LogLine(LogLevel::kError, "cannot open COM33: busy");
    LogLine(LogLevel::kWarning, "two\nlines");
    LogLine(LogLevel::kNotice, "stopping");
    LogLine(LogLevel::kInfo, "reading 1");
    LogLine(LogLevel::kDebug, "hidden");
    EXPECT_FALSE(LogEnabled(LogLevel::kDebug));
    ASSERT_TRUE(LogFlush(5000));
    EXPECT_EQ(ReadAvailable(p[0]), "<3>cannot open COM33: busy\n<4>two lines\n<5>stopping\n<6>reading 1\n");
    LogSetVerbosity(1);
    EXPECT_TRUE(LogEnabled(LogLevel::kDebug));
    LogLine(LogLevel::kDebug, "shown");
    ASSERT_TRUE(LogFlush(5000));
    EXPECT_EQ(ReadAvailable(p[0]), "<7>shown\n");
    // Without the journal the priority is words, and only where it matters.
    LogSetPriorities(false);
    LogLine(LogLevel::kError, "cannot open COM33: busy");
    LogLine(LogLevel::kWarning, "two\nlines");
    LogLine(LogLevel::kNotice, "stopping");
    LogLine(LogLevel::kDebug, "shown");
    ASSERT_TRUE(LogFlush(5000));
    EXPECT_EQ(ReadAvailable(p[0]), "błąd: cannot open COM33: busy\nostrzeżenie: two lines\nstopping\nshown\n");
    LogSetVerbosity(0);
    LogToDescriptor(STDERR_FILENO);
    close(p[0]);
    close(p[1]);
}

// The journal's stream is told by device and inode, not by the variable alone:
// a terminal started from a service's shell inherits $JOURNAL_STREAM too.
TEST(Log, StderrIsTheJournalOnlyWhenItIsTheNamedFile) {
    const char* const before = std::getenv("JOURNAL_STREAM");
    const std::string saved = before != nullptr ? before : "";
    const int keep = dup(STDERR_FILENO);
    ASSERT_GE(keep, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO);
    struct stat st {};
    ASSERT_EQ(fstat(p[1], &st), 0);
    const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    int q[2];  // another pipe: the same file system, another inode
    ASSERT_EQ(pipe(q), 0);
    struct stat other {};
    ASSERT_EQ(fstat(q[0], &other), 0);
    close(q[0]);
    close(q[1]);
    ASSERT_NE(other.st_ino, st.st_ino);
    const struct {
        bool set;
        std::string value;
        bool journal;
    } cases[] = {
        {true, self, true},
        {false, "", false},
        {true, "", false},
        {true, std::to_string(st.st_dev) + ":" + std::to_string(other.st_ino), false},
        {true, std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino), false},
        {true, self + "x", false},
        {true, ":" + std::to_string(st.st_ino), false},
    };
    std::vector<bool> seen;
    for (const auto& c : cases) {
        if (c.set) setenv("JOURNAL_STREAM", c.value.c_str(), 1);
        else unsetenv("JOURNAL_STREAM");
        seen.push_back(StderrIsJournal());
    }
    dup2(keep, STDERR_FILENO);
    close(keep);
    close(p[0]);
    close(p[1]);
    if (before != nullptr) setenv("JOURNAL_STREAM", saved.c_str(), 1);
    else unsetenv("JOURNAL_STREAM");
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].journal) << i;
}

TEST(Log, FileIsReopenedAfterARotation) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    const std::string path = dir + "/celsiva-logger.log";
    std::string error;
    ASSERT_TRUE(LogOpenFile(path, error)) << error;
    LogLine(LogLevel::kWarning, "before");
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    LogLine(LogLevel::kInfo, "still the old file");
    ASSERT_TRUE(LogReopen(error)) << error;
    LogLine(LogLevel::kError, "after");
    ASSERT_TRUE(LogFlush(5000));
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
    EXPECT_TRUE(std::regex_match(ReadFile(path + ".1"),
                                 std::regex(stamp + "warning: before\n" + stamp + "info: still the old file\n")))
        << ReadFile(path + ".1");
    EXPECT_TRUE(std::regex_match(ReadFile(path), std::regex(stamp + "error: after\n"))) << ReadFile(path);

    // A log file that cannot be opened leaves the log where it was.
    EXPECT_FALSE(LogOpenFile(dir + "/no/such/dir/x.log", error));
    EXPECT_EQ(error, "nie można otworzyć pliku dziennika " + dir + "/no/such/dir/x.log: No such file or directory");
    LogLine(LogLevel::kInfo, "here");
    ASSERT_TRUE(LogFlush(5000));
    EXPECT_NE(ReadFile(path).find("info: here\n"), std::string::npos);
    LogToDescriptor(STDERR_FILENO);
    EXPECT_TRUE(LogReopen(error));  // no file: nothing to do
}

// Alarm lines that flap (the same line but for its numbers): a few go out,
// the rest are counted and told once the window is over; another sensor's
// line is a line of its own.
TEST(Log, RepeatingLinesAreHeldBackAndCounted) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    LogToDescriptor(p[1]);
    LogSetVerbosity(0);
    LogSetPriorities(true);
    for (int i = 0; i < 100; ++i)
        LogLine(LogLevel::kWarning, "alarm T3: za wysoka temperatura, " + std::to_string(30 + i % 7) + "." +
                                        std::to_string(i % 10) + " °C, górna granica 30.0 °C");
    LogLine(LogLevel::kWarning, "alarm T4: za wysoka temperatura, 31.0 °C, górna granica 30.0 °C");
    // Info lines are single events, each told (the retention's removals).
    for (int i = 10; i < 30; ++i) LogLine(LogLevel::kInfo, "retencja: usunięto celsiva-202612" + std::to_string(i) + "-093015.txt");
    ASSERT_TRUE(LogFlush(5000));
    const std::string first = ReadAvailable(p[0]);
    std::size_t removals = 0;
    for (std::size_t at = 0; (at = first.find("<6>retencja: usunięto celsiva-202612", at)) != std::string::npos; ++at)
        ++removals;
    EXPECT_EQ(removals, 20u) << first;
    std::size_t t3 = 0;
    for (std::size_t at = 0; (at = first.find("<4>alarm T3", at)) != std::string::npos; ++at) ++t3;
    EXPECT_EQ(t3, 5u) << first;
    EXPECT_NE(first.find("<4>alarm T4: za wysoka temperatura, 31.0 °C"), std::string::npos) << first;
    // The window is 10 s; its end brings the count and the last line held back.
    std::string later;
    const std::string summary =
        "<4>pominięto 95 podobnych wierszy w ciągu 10 s; ostatni: alarm T3: za wysoka temperatura, 31.9 °C, górna "
        "granica 30.0 °C\n";
    for (int i = 0; i < 150 && later.find(summary) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        later += ReadAvailable(p[0]);
    }
    EXPECT_EQ(later, summary);
    LogToDescriptor(STDERR_FILENO);
    close(p[0]);
    close(p[1]);
}

// Nobody reads: LogLine returns at once all the same, the lines beyond the
// queue's bound are dropped, and once the reader is back one line tells how
// many: every line either arrived or was counted.
TEST(Log, FullQueueDropsAndTellsHowMany) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    LogToDescriptor(p[1]);
    LogSetVerbosity(1);
    LogSetPriorities(true);
    const std::uint64_t before = LogDropped();
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i) LogLine(LogLevel::kDebug, "odczyt N:" + std::to_string(i));
    EXPECT_GT(LogDropped() - before, 0u);
    std::string text;
    const std::regex told(R"(<4>dziennik nie nadążał: pominięto (\d+) wierszy\n)");
    std::smatch m;
    for (int i = 0; i < 100 && !std::regex_search(text, m, told); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text += ReadAvailable(p[0]);
    }
    ASSERT_TRUE(std::regex_search(text, m, told)) << text.substr(0, 1000);
    ASSERT_TRUE(LogFlush(5000));
    text += ReadAvailable(p[0]);
    // A line dropped after the writer told a count is told in a line of its
    // own (the writer may drain while the loop above still runs).
    long dropped = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), told), end; it != end; ++it) dropped += std::stol((*it)[1]);
    std::size_t arrived = 0;
    for (std::size_t at = 0; (at = text.find("<7>odczyt N:", at)) != std::string::npos; ++at) ++arrived;
    EXPECT_EQ(static_cast<long>(arrived) + dropped, kLines);
    EXPECT_EQ(static_cast<std::uint64_t>(dropped), LogDropped() - before);
    LogSetVerbosity(0);
    LogToDescriptor(STDERR_FILENO);
    close(p[0]);
    close(p[1]);
}

}  // namespace
