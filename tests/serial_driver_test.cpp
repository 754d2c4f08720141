// The serial driver against the simulated thermometer on a real pty.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serial/ccomm.h"
#include "platform/os_layer.h"
#include "sim_process.h"

namespace {

bool Open8N1(CComm& c, int port) { return c.Open(static_cast<std::uint8_t>(port), 19200, 8, 0, 0, 0); }

// The port mapping pointed at the simulator and its COM1 opened 8N1.
::testing::AssertionResult OpenCom1On(SimProcess& sim, CComm& c) {
    if (!sim.Ok()) return ::testing::AssertionFailure() << sim.Error();
    sim.UseAsComDir();
    if (!Open8N1(c, 1)) return ::testing::AssertionFailure() << "COM1 did not open, errno " << LastOpenErrno();
    return ::testing::AssertionSuccess();
}

// Reads whatever arrives until `until` has been seen or timeoutMs has passed.
std::string Collect(CComm& c, const std::string& until, int timeoutMs) {
    std::string got;
    SimProcess::WaitFor(
        [&] {
            if (c.WaitInput(50) == CComm::kHangUp) return true;
            unsigned char buf[255];
            const std::uint32_t n = c.ReadAvailable(buf, sizeof buf);
            got.append(reinterpret_cast<char*>(buf), n);
            return got.find(until) != std::string::npos;
        },
        timeoutMs);
    return got;
}

// Each test uses the fixture's port object; a port left open is closed.
class SerialDriver : public ::testing::Test {
protected:
    void TearDown() override { port.Close(); }
    CComm port;
};

TEST_F(SerialDriver, OpenRefusesPortZeroAndMissingPorts) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();

    EXPECT_FALSE(Open8N1(port, 0));
    EXPECT_FALSE(port.IsOpen());

    EXPECT_FALSE(Open8N1(port, 2));  // no COM2 link in the directory
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(LastOpenErrno(), ENOENT);

    unsetenv("CELSIVA_COM_DIR");
    EXPECT_FALSE(Open8N1(port, 161));  // no device stands for it
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(LastOpenErrno(), ENODEV);
}

TEST_F(SerialDriver, OpenCloseReopen) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    CComm& c = port;

    ASSERT_TRUE(c.Open(1, 19200, 8, 0, 0, 0));
    EXPECT_TRUE(port.IsOpen());
    // A second Open while a port is held fails and keeps the held port.
    EXPECT_FALSE(c.Open(1, 19200, 8, 0, 0, 0));
    EXPECT_TRUE(port.IsOpen());

    EXPECT_EQ(c.Close(), 0);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(c.Close(), -1);  // nothing open: no effect

    ASSERT_TRUE(c.Open(1, 19200, 8, 0, 0, 0));
    ASSERT_TRUE(c.Write(">T\0", 3));
    EXPECT_NE(Collect(c, "T8=", 5000).find("T8="), std::string::npos);
    EXPECT_EQ(c.Close(), 0);
}

TEST_F(SerialDriver, HighPortNumbersOpenTheSameWay) {
    for (int number : {10, 254, 255}) {
        SimProcess sim({"--com", std::to_string(number)});
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        sim.UseAsComDir();
        EXPECT_TRUE(Open8N1(port, number)) << "COM" << number;
        EXPECT_EQ(port.Close(), 0);
    }
}

TEST_F(SerialDriver, RefusedLineSettingsLeaveThePortClosed) {
    struct Case {
        const char* what;
        std::uint32_t baud;
        std::uint8_t byteSize, parity, stopBits;
    };
    const Case cases[] = {
        {"speed", 12345, 8, 0, 0},
        {"byte size 9", 19200, 9, 0, 0},
        {"byte size 4", 19200, 4, 0, 0},
        {"parity code 5", 19200, 8, 5, 0},
        {"stop-bit code 3", 19200, 8, 0, 3},
        {"1.5 stop bits with 8 data bits", 19200, 8, 0, 1},
    };
    SimProcess sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    for (const Case& k : cases) {
        EXPECT_FALSE(port.Open(1, k.baud, k.byteSize, k.parity, k.stopBits, 0)) << k.what;
        EXPECT_FALSE(port.IsOpen()) << k.what;
        EXPECT_EQ(LastOpenErrno(), EINVAL) << k.what;
        // Nothing was left holding the port.
        EXPECT_TRUE(Open8N1(port, 1)) << k.what;
        port.Close();
    }
    // Other speeds, two stop bits and every flow mode. (A pty keeps 8 bits
    // without parity whatever is asked, so those are not tried here.)
    for (std::uint8_t flow : {0, 1, 2, 7}) {
        EXPECT_TRUE(port.Open(1, 115200, 8, 0, 2, flow)) << "flow mode " << int(flow) << " errno " << LastOpenErrno();
        port.Close();
    }
}

TEST_F(SerialDriver, OpenIsExclusive) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const std::string path = ComDevicePath(1);
    const TtyLineSettings line;

    ASSERT_TRUE(Open8N1(port, 1));
    // A second open in this process.
    const int second = TtyOpen(path, line);
    EXPECT_EQ(second, -1);
    if (second >= 0) TtyClose(second);
    EXPECT_TRUE(LastOpenErrno() == EWOULDBLOCK || LastOpenErrno() == EBUSY) << LastOpenErrno();

    // A second program.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = TtyOpen(path, line);
        _exit(fd < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process opened the port";

    // Once closed, the port is free; while someone else holds it, Open fails.
    port.Close();
    const int other = TtyOpen(path, line);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(Open8N1(port, 1));
    EXPECT_FALSE(port.IsOpen());
    TtyClose(other);
    EXPECT_TRUE(Open8N1(port, 1));
}

// Two owners, two descriptors: closing one port leaves the other working, and
// an owner that goes away gives its port back.
TEST_F(SerialDriver, EachObjectOwnsItsOwnPort) {
    SimProcess one({"--com", "1"});
    SimProcess two({"--com", "2"});
    ASSERT_TRUE(one.Ok()) << one.Error();
    ASSERT_TRUE(two.Ok()) << two.Error();
    char target[256] = {};
    ASSERT_GT(readlink(two.LinkPath().c_str(), target, sizeof target - 1), 0);
    const std::string com2 = one.Dir() + "/COM2";
    ASSERT_EQ(symlink(target, com2.c_str()), 0);
    one.UseAsComDir();

    CComm a;
    CComm b;
    ASSERT_TRUE(Open8N1(a, 1));
    ASSERT_TRUE(Open8N1(b, 2));
    EXPECT_EQ(a.Close(), 0);
    EXPECT_FALSE(a.IsOpen());
    EXPECT_TRUE(b.IsOpen());
    ASSERT_TRUE(b.Write(">T\0", 3));
    EXPECT_EQ(Collect(b, "C\r\n", 5000).rfind("N:1 Time:", 0), 0u);
    EXPECT_EQ(two.Received(), std::string(">T\0", 3));
    EXPECT_EQ(one.Received(), "");

    {
        CComm scoped;
        ASSERT_TRUE(Open8N1(scoped, 1));
        EXPECT_FALSE(Open8N1(a, 1));  // held by the other owner
    }
    EXPECT_TRUE(Open8N1(a, 1));  // given back when its owner went
    unlink(com2.c_str());
}

TEST_F(SerialDriver, ReadAvailableTakesAtMostTheMaximumAndLeavesTheRest) {
    std::string burst;
    for (int i = 0; i < 300; ++i) burst += static_cast<char>('a' + i % 26);
    SimProcess sim({"--probe-reply", burst});
    ASSERT_TRUE(OpenCom1On(sim, port));
    CComm& c = port;

    unsigned char buf[400];
    EXPECT_EQ(c.ReadAvailable(buf, 255), 0u);  // nothing waiting

    ASSERT_TRUE(c.Write(">T", 2));
    ASSERT_TRUE(sim.WaitEvent("probe-reply", 1, 5000));
    ASSERT_EQ(c.WaitInput(5000), CComm::kReady);
    SleepMs(200);  // let the whole burst reach the input queue

    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(c.ReadAvailable(buf, 255), 255u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 255), burst.substr(0, 255));
    EXPECT_EQ(buf[255], 0xAA);  // nothing stored past the maximum
    ASSERT_EQ(c.ReadAvailable(buf, 255), 45u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 45), burst.substr(255));
    EXPECT_EQ(c.ReadAvailable(buf, 255), 0u);
}

TEST_F(SerialDriver, ReadWithTimeoutCollectsUpToTheMaximum) {
    struct Case {
        const char* what;
        std::vector<std::string> simOptions;
        std::uint16_t expected;
        std::string bytes;
    };
    const std::string thirty = "N:1 Time:12:00:01 T1=+20.5C T2";
    const Case cases[] = {
        {"30 bytes at once", {"--probe-reply", thirty}, 20, thirty.substr(0, 20)},
        {"exactly 20 bytes", {"--probe-reply", thirty.substr(0, 20)}, 20, thirty.substr(0, 20)},
        {"7 bytes", {"--probe-reply", "TIME\\r\\n!"}, 7, "TIME\r\n!"},
        {"7 bytes in pieces", {"--probe-reply", "T1=+20C", "--split"}, 7, "T1=+20C"},
        {"silent line", {"--silent"}, 0, ""},
    };
    for (const Case& k : cases) {
        SimProcess sim(k.simOptions);
        ASSERT_TRUE(OpenCom1On(sim, port)) << k.what;
        CComm& c = port;
        ASSERT_TRUE(c.Write(">T", 2)) << k.what;

        unsigned char buf[100];
        std::memset(buf, 0xAA, sizeof buf);
        const std::uint16_t n = c.ReadWithTimeout(buf, 20, 2000);
        EXPECT_EQ(n, k.expected) << k.what;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), k.bytes) << k.what;
        for (int i = n; i < 20; ++i) EXPECT_EQ(buf[i], 0) << k.what << " byte " << i;
        for (int i = 20; i < 100; ++i) ASSERT_EQ(buf[i], 0xAA) << k.what << " byte " << i;
        c.Close();
    }
}

TEST_F(SerialDriver, WritesReachTheLineExactly) {
    struct Case {
        const char* text;
        bool addTerminator, crOnly;
        std::string onLine;
    };
    const Case cases[] = {
        {"abc", false, false, "abc"},
        {"abc", true, true, "abc\r"},
        {"abc", true, false, "abc\r\n"},
        {"", true, false, "\r\n"},
        {"x", false, true, "x"},
    };
    SimProcess sim({"--silent"});
    ASSERT_TRUE(OpenCom1On(sim, port));
    CComm& c = port;

    std::string expected;
    for (const Case& k : cases) {
        EXPECT_TRUE(c.WriteLine(k.text, k.addTerminator, k.crOnly)) << k.text;
        expected += k.onLine;
        ASSERT_TRUE(sim.WaitReceived(expected.size(), 5000)) << k.text;
        EXPECT_EQ(sim.Received(), expected) << k.text;
    }
    // The measurement request: three bytes, the zero included.
    EXPECT_TRUE(c.Write(">T\0", 3));
    EXPECT_TRUE(c.WriteByte(0x55));
    expected += std::string(">T\0\x55", 4);
    ASSERT_TRUE(sim.WaitReceived(expected.size(), 5000));
    EXPECT_EQ(sim.Received(), expected);
    EXPECT_TRUE(sim.WaitEvent("request", 1, 5000));

    c.Close();
    EXPECT_FALSE(c.Write("a", 1));
    EXPECT_FALSE(c.WriteLine("a", true, false));
}

TEST_F(SerialDriver, SendAndWaitLooksForThePatternInTheAnswer) {
    struct Case {
        std::vector<std::string> simOptions;
        const char* pattern;
        std::uint32_t timeoutMs;
        bool found;
    };
    const Case cases[] = {
        {{}, "T8=", 5000, true},
        {{"--split"}, "T8=", 5000, true},
        {{"--probe-reply", "ab\\x00TIME"}, "TIME", 5000, true},  // a zero byte does not hide it
        {{}, "XYZ", 1000, false},
        {{"--silent"}, "T8=", 500, false},
    };
    for (const Case& k : cases) {
        SimProcess sim(k.simOptions);
        ASSERT_TRUE(OpenCom1On(sim, port));
        CComm& c = port;
        EXPECT_EQ(c.SendAndWait(">T", k.pattern, k.timeoutMs), k.found) << k.pattern;
        // The command goes out followed by CR alone.
        ASSERT_TRUE(sim.WaitReceived(3, 5000));
        EXPECT_EQ(sim.Received(), ">T\r");
        c.Close();
    }
}

TEST_F(SerialDriver, DiscardInputEmptiesTheQueue) {
    SimProcess sim;
    ASSERT_TRUE(OpenCom1On(sim, port));
    CComm& c = port;
    ASSERT_TRUE(c.Write(">T", 2));
    ASSERT_TRUE(sim.WaitEvent("probe-reply", 1, 5000));
    ASSERT_EQ(c.WaitInput(5000), CComm::kReady);
    SleepMs(200);

    c.DiscardInput();
    unsigned char buf[255];
    EXPECT_EQ(c.ReadAvailable(buf, sizeof buf), 0u);
    std::uint32_t count = 7;
    EXPECT_EQ(c.ReadByte(count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(c.WaitInput(0), CComm::kTimeout);
}

TEST_F(SerialDriver, WaitInputReportsReadyTimeoutAndNoPort) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    CComm& c = port;
    EXPECT_EQ(c.WaitInput(10), CComm::kHangUp);  // no port open

    ASSERT_TRUE(c.Open(1, 19200, 8, 0, 0, 0));
    EXPECT_EQ(c.WaitInput(50), CComm::kTimeout);
    ASSERT_TRUE(c.Write(">T\0", 3));
    EXPECT_EQ(c.WaitInput(5000), CComm::kReady);
    std::uint32_t count = 0;
    EXPECT_EQ(c.ReadByte(count), 'N');
    EXPECT_EQ(count, 1u);
}

// The receive thread waits on its port and on a wake-up descriptor at once,
// so a request, a pause or the end of the link need not wait for bytes.
TEST_F(SerialDriver, WakeUpEndsAWaitOnThePortUntilTakenBack) {
    SimProcess sim({"--hangup-after", "1"});
    ASSERT_TRUE(OpenCom1On(sim, port));
    CComm& c = port;
    const int wake = WakeFdOpen();
    ASSERT_GE(wake, 0) << std::strerror(errno);

    EXPECT_EQ(c.WaitInput(50, wake), CComm::kTimeout);  // nothing signalled, nothing sent
    WakeFdSignal(wake);
    WakeFdSignal(wake);
    EXPECT_EQ(c.WaitInput(5000, wake), CComm::kWoken);
    EXPECT_EQ(c.WaitInput(5000, wake), CComm::kWoken) << "the signal stays until it is taken back";
    WakeFdClear(wake);
    EXPECT_EQ(c.WaitInput(50, wake), CComm::kTimeout) << "one clear takes back every signal";

    // A signal from another thread ends a wait already under way.
    std::thread signaller([wake] {
        SleepMs(50);
        WakeFdSignal(wake);
    });
    EXPECT_EQ(c.WaitInput(5000, wake), CComm::kWoken);
    signaller.join();

    // Waiting bytes and a hung-up line are reported before a signal.
    ASSERT_TRUE(c.Write(">T\0", 3));
    ASSERT_EQ(c.WaitInput(5000), CComm::kReady);
    WakeFdSignal(wake);
    EXPECT_EQ(c.WaitInput(5000, wake), CComm::kReady);
    const std::string reply = Collect(c, "C\r\n", 5000);
    EXPECT_NE(reply.find("T8="), std::string::npos) << reply;
    ASSERT_TRUE(sim.WaitEvent("hangup", 1, 5000));
    EXPECT_EQ(c.WaitInput(5000, wake), CComm::kHangUp);
    WakeFdClose(wake);
}

TEST_F(SerialDriver, HungUpLineGivesNothingAndSaysSo) {
    SimProcess sim({"--hangup-after", "1"});
    ASSERT_TRUE(OpenCom1On(sim, port));
    CComm& c = port;
    ASSERT_TRUE(c.Write(">T\0", 3));
    ASSERT_TRUE(sim.WaitEvent("hangup", 1, 5000));

    // Whatever was still readable comes first; then the line is gone.
    unsigned char buf[255];
    CComm::WaitResult w = CComm::kReady;
    for (int i = 0; i < 100 && w != CComm::kHangUp; ++i) {
        w = c.WaitInput(5000);
        if (w == CComm::kReady) c.ReadAvailable(buf, sizeof buf);
    }
    ASSERT_EQ(w, CComm::kHangUp);

    EXPECT_EQ(c.ReadAvailable(buf, sizeof buf), 0u);
    std::uint32_t count = 9;
    c.ReadByte(count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(c.ReadWithTimeout(buf, 20, 2000), 0);
    EXPECT_FALSE(c.SendAndWait(">T", "T8=", 2000));
    EXPECT_EQ(c.WaitInput(1000), CComm::kHangUp);  // and it stays so
    EXPECT_TRUE(port.IsOpen());                  // until the caller closes

    EXPECT_EQ(c.Close(), 0);
    EXPECT_FALSE(c.Open(1, 19200, 8, 0, 0, 0));  // unplugged: the device is gone
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialDriver, ReplugGivesAWorkingPortAgain) {
    SimProcess sim({"--hangup-after", "1", "--replug-ms", "300"});
    ASSERT_TRUE(OpenCom1On(sim, port));
    CComm& c = port;
    ASSERT_TRUE(c.Write(">T\0", 3));
    ASSERT_TRUE(sim.WaitEvent("hangup", 1, 5000));
    ASSERT_TRUE(SimProcess::WaitFor([&] { return c.WaitInput(100) == CComm::kHangUp; }, 5000));
    c.Close();

    ASSERT_TRUE(sim.WaitEvent("replug", 1, 5000));
    ASSERT_TRUE(c.Open(1, 19200, 8, 0, 0, 0));
    EXPECT_EQ(c.WaitInput(0), CComm::kTimeout);
    ASSERT_TRUE(c.Write(">T\0", 3));
    const std::string reply = Collect(c, "C\r\n", 5000);
    EXPECT_EQ(reply.rfind("N:2 Time:", 0), 0u) << reply;
}

}  // namespace
