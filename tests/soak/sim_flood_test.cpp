// The simulator's flood mode, which the logger's soak stands on: replies back
// to back as fast as the other end reads them, numbers counting on through
// their wrap, a time stamp on every logged line, and a hang-up that counts
// exactly the replies the other end never got.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_process.h"
#include "support/wait.h"

namespace {

// Opens the simulator's port as a program would (raw, no controlling tty).
int OpenPort(const SimProcess& sim) {
    return open(sim.LinkPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// Reads from fd until at least `count` whole replies have come, or timeoutMs
// passes without any byte; returns every whole reply read. A reply runs from
// "N:" to the "\r\n" after it; line noise (which never holds "N") may come
// between replies.
std::vector<std::string> ReadReplies(int fd, std::size_t count, int timeoutMs) {
    std::vector<std::string> replies;
    std::string pending;
    char buf[4096];
    while (replies.size() < count) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            const std::size_t start = pending.find("N:");
            if (start == std::string::npos) break;
            const std::size_t end = pending.find("\r\n", start);
            if (end == std::string::npos) break;
            replies.push_back(pending.substr(start, end - start));
            pending.erase(0, end + 2);
        }
    }
    return replies;
}

// "1797439075.237353 N:65000 Time:..." -> the time and the rest.
bool SplitStamp(const std::string& line, double& stamp, std::string& rest) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) return false;
    char* end = nullptr;
    stamp = std::strtod(line.c_str(), &end);
    if (end != line.c_str() + sp) return false;
    rest = line.substr(sp + 1);
    return true;
}

// Whether the event log (with --times) holds an event that begins with word.
bool HasEvent(const SimProcess& sim, const std::string& word) {
    for (const std::string& line : sim.Events()) {
        double stamp = 0;
        std::string event;
        if (SplitStamp(line, stamp, event) && event.compare(0, word.size(), word) == 0) return true;
    }
    return false;
}

long Number(const std::string& reply) {
    return reply.compare(0, 2, "N:") == 0 ? std::strtol(reply.c_str() + 2, nullptr, 10) : -1;
}

TEST(SimFlood, RepliesBackToBackCountingThroughTheWrapWithTimes) {
    SimProcess sim({"--flood", "--times", "--start-counter", "65000"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const int fd = OpenPort(sim);
    ASSERT_GE(fd, 0);
    // Far more than a paced line brings in the time (1 000 replies take
    // 50 s at 19 200 baud).
    const std::vector<std::string> got = ReadReplies(fd, 3000, 5000);
    close(fd);
    ASSERT_GE(got.size(), 3000u);
    // What waited in the pty before the open came first; then one reply
    // after the other, 65535 followed by 0.
    for (std::size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(Number(got[i]), (Number(got[i - 1]) + 1) % 65536) << got[i - 1] << " | " << got[i];
    EXPECT_EQ(Number(got.front()), 65000);

    // The device logs a reply once it has written it: the reader may be
    // quicker than the log.
    ASSERT_TRUE(sim.WaitReplies(got.size(), 5000));
    const std::vector<std::string> sent = sim.SentReplies();
    double previous = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        double stamp = 0;
        std::string text;
        ASSERT_TRUE(SplitStamp(sent[i], stamp, text)) << sent[i];
        EXPECT_EQ(text, got[i]);
        EXPECT_GE(stamp, previous);
        previous = stamp;
    }
    EXPECT_GT(previous, 1.0e9);  // seconds since the epoch
}

// Paced (--flood-rate), the replies still come back to back as the other end
// takes them, but no faster than the rate: 400 at 1 000 a second span at
// least 0.4 s of the device's own time stamps (unpaced they take a few ms).
TEST(SimFlood, PacedFloodKeepsToItsRate) {
    SimProcess sim({"--flood", "--flood-rate", "1000", "--times"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const int fd = OpenPort(sim);
    ASSERT_GE(fd, 0);
    tcflush(fd, TCIFLUSH);
    const std::vector<std::string> got = ReadReplies(fd, 400, 5000);
    close(fd);
    ASSERT_GE(got.size(), 400u);
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(Number(got[i]), Number(got[i - 1]) + 1) << got[i];
    ASSERT_TRUE(sim.WaitReplies(400, 5000));
    std::vector<double> stamps;
    for (const std::string& line : sim.SentReplies()) {
        double stamp = 0;
        std::string text;
        ASSERT_TRUE(SplitStamp(line, stamp, text)) << line;
        stamps.push_back(stamp);
    }
    ASSERT_GE(stamps.size(), 400u);
    // The stamp follows the write: a little jitter at either end, never a
    // tenth of the span.
    EXPECT_GE(stamps[399] - stamps[0], 0.8 * 399 / 1000.0);
}

TEST(SimFlood, HangupCountsTheRepliesStillInThePty) {
    struct Case {
        const char* name;
        std::size_t readFirst;  // replies read before the reader stops
    };
    const Case cases[] = {{"one reply read", 1}, {"500 replies read", 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim({"--flood", "--noise", "--times", "--replug-ms", "200"});
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        const int fd = OpenPort(sim);
        ASSERT_GE(fd, 0);
        // Opening starts empty, as the programs do it.
        tcflush(fd, TCIFLUSH);
        const std::vector<std::string> got = ReadReplies(fd, c.readFirst, 5000);
        ASSERT_GE(got.size(), c.readFirst);
        // The pty fills up and the device waits for room.
        std::size_t before = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::size_t now = sim.SentReplies().size();
                const bool still = now == before && now > c.readFirst;
                before = now;
                return still;
            },
            5000));
        kill(sim.Pid(), SIGUSR1);
        ASSERT_TRUE(WaitUntil([&] { return HasEvent(sim, "replug"); }, 5000));
        close(fd);

        // Replies sent on the first line, and what the hang-up says of them.
        std::vector<std::string> sentFirstLine;
        long unread = -1, lost = -1;
        bool flushed = false;
        std::size_t sentBeforeFlush = 0;
        for (const std::string& line : sim.Events()) {
            double stamp = 0;
            std::string event;
            ASSERT_TRUE(SplitStamp(line, stamp, event)) << line;
            if (event.compare(0, 6, "reply ") == 0 && unread < 0) sentFirstLine.push_back(event.substr(6));
            if (event.compare(0, 5, "flush") == 0 && !flushed) {
                flushed = true;
                sentBeforeFlush = sentFirstLine.size();
            }
            if (event.compare(0, 7, "hangup ") == 0) {
                ASSERT_EQ(std::sscanf(event.c_str() + 7, "%ld %ld", &unread, &lost), 2);
            }
        }
        ASSERT_TRUE(flushed);
        ASSERT_GE(lost, 1);
        EXPECT_GT(unread, 1000) << "a full pty holds kilobytes";
        // Every reply after the open was either read or is counted as lost
        // with the line, and the replies read are the first of them. (Where
        // reading began is found by the first reply read: the device may
        // learn of the flush a moment after writing past it.)
        std::size_t first = 0;
        while (first < sentFirstLine.size() && sentFirstLine[first] != got.front()) ++first;
        ASSERT_LT(first, sentFirstLine.size()) << "the first reply read was never sent: " << got.front();
        EXPECT_LE(first, sentBeforeFlush + 1) << "the open discarded what waited, nothing after it";
        const std::size_t afterOpen = sentFirstLine.size() - first;
        EXPECT_EQ(afterOpen, got.size() + static_cast<std::size_t>(lost))
            << "sent after the open " << afterOpen << ", read " << got.size() << ", lost " << lost;
        for (std::size_t i = 0; i < got.size() && first + i < sentFirstLine.size(); ++i)
            EXPECT_EQ(got[i], sentFirstLine[first + i]);
    }
}

}  // namespace
