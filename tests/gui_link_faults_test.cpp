// The link when the adapter misbehaves: a write that does not return, an open
// that hangs, a window closed meanwhile, a silent port during the search, and
// an adapter that comes back under another device node. Against the
// simulator on a pseudo-terminal, in the real window.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <wx/grid.h>
#include <wx/textctrl.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include "app/shared_state.h"
#include "fake_usb_adapter.h"
#include "gui_harness.h"
#include "serial/link.h"
#include "platform/os_layer.h"
#include "serial/rx_thread.h"
#include "support/link_test_util.h"
#include "support/sim_process.h"
#include "support/table_rows.h"
#include "support/wait.h"
#include "support/files.h"

namespace {

class LinkFaultTest : public FrameTest {
protected:
    void SearchAndExpect(const std::string& status) {
        ClickTool(kSearchToolId);
        ASSERT_TRUE(PumpUntil([&] { return Status() == status; }, 20000)) << "status: " << Status();
    }
    bool WaitRows(int n, int timeoutMs = 10000) {
        return PumpUntil([&] { return g_measureCount >= n; }, timeoutMs);
    }
    // The newest row is the newest reply the simulator sent.
    void ExpectLastRowIsLastReply(const SimProcess& sim) {
        ASSERT_GT(g_measureCount, 0);
        ASSERT_TRUE(WaitUntil([&] { return !sim.SentReplies().empty(); }, 5000));
        EXPECT_EQ(RowText(g_measureCount - 1), sim.SentReplies().back());
    }
};

// A write to a wedged adapter does not return for seconds. The window goes on
// (each drain waits at most a few milliseconds on the thread); a new search
// waits for the stuck thread without blocking and then starts a link that the
// old thread, once its write returns, never disturbs.
TEST_F(LinkFaultTest, StalledWriteFreezesNothingAndSparesTheNextLink) {
    SimProcess sim({"--com", "1", "--stall-after", "1"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const std::string device = LinkTarget(sim.LinkPath());
    SearchAndExpect("COM1  OK");
    ClickTool(kMeasureToolId);
    ASSERT_TRUE(WaitRows(1));
    ASSERT_TRUE(sim.WaitEvent("stall", 1, 5000));

    ClickTool(kMeasureToolId);  // this request cannot go out: the thread is stuck writing it
    WindowLink().ResetLongestWait();
    PumpFor(1500);
    const std::uint64_t longestUs = WindowLink().LongestWaitUs();
    std::printf("longest GUI-thread wait on the stuck receive thread: %.2f ms\n", longestUs / 1000.0);
    RecordProperty("longest_gui_wait_us", static_cast<int>(longestUs));
    EXPECT_EQ(sim.Received(), std::string(">T>T\0", 5));  // the second request is still stuck
    EXPECT_TRUE(g_drainTimer->IsRunning());
    EXPECT_EQ(Status(), "COM1  OK");

    // A new link has a new epoch; the new thread may well get the old one's address.
    const unsigned firstEpoch = WindowLink().Buffers().epoch.load();
    ClickTool(kSearchToolId);
    // The old thread still holds its port; the search waits for it on its
    // timer's ticks rather than probing a port it would find busy.
    PumpFor(300);
    EXPECT_EQ(WindowLink().ThreadsAlive(), 1);
    EXPECT_FALSE(WindowEngine().Linked());
    EXPECT_TRUE(g_searchTimer->IsRunning());
    kill(sim.Pid(), SIGUSR2);  // the adapter takes output again: the stuck write returns
    ASSERT_TRUE(PumpUntil([&] { return WindowEngine().Linked() && WindowLink().Buffers().epoch.load() != firstEpoch && Status() == "COM1  OK"; },
                          20000))
        << Status();
    EXPECT_EQ(WindowLink().ThreadsAlive(), 1);
    const int before = g_measureCount;
    ClickTool(kMeasureToolId);
    ASSERT_TRUE(WaitRows(before + 1));
    ExpectLastRowIsLastReply(sim);
    EXPECT_EQ(DescriptorsOn(device), 1);
}

// An open that hangs (a driver waiting out USB time-outs) is stood for by a
// hook in the OS layer that holds the receive thread's first open until the
// test lets it go.
std::mutex g_hookMutex;
std::condition_variable g_hookCv;
bool g_hookRelease = false;
std::atomic<int> g_hookHeld{0};

void HangFirstThreadOpen(const char* /*path*/) {
    if (wxThread::IsMain() || g_hookHeld.fetch_add(1) > 0) return;
    std::unique_lock<std::mutex> lock(g_hookMutex);
    g_hookCv.wait(lock, [] { return g_hookRelease; });
}

void ReleaseHungOpen() {
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        g_hookRelease = true;
    }
    g_hookCv.notify_all();
}

TEST_F(LinkFaultTest, OpenThatHangsInAnEndedLinkCannotTakeTheNewLinksPort) {
    SimProcess sim({"--com", "1"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const std::string device = LinkTarget(sim.LinkPath());
    SetTtyOpenHook(HangFirstThreadOpen);
    SearchAndExpect("COM1  OK");
    ASSERT_TRUE(PumpUntil([] { return g_hookHeld.load() > 0; }, 5000));  // the thread hangs in its open
    // A new link has a new epoch; the new thread may well get the old one's address.
    const unsigned firstEpoch = WindowLink().Buffers().epoch.load();

    ClickTool(kSearchToolId);
    ASSERT_TRUE(PumpUntil([&] { return WindowEngine().Linked() && WindowLink().Buffers().epoch.load() != firstEpoch && Status() == "COM1  OK"; },
                          20000))
        << Status();
    EXPECT_EQ(WindowLink().ThreadsAlive(), 2);  // the old one still hangs
    ClickTool(kMeasureToolId);
    ASSERT_TRUE(WaitRows(1));

    ReleaseHungOpen();  // its open now finds the port taken, and the thread ends
    ASSERT_TRUE(PumpUntil([] { return WindowLink().ThreadsAlive() == 1; }, 5000));
    SetTtyOpenHook(nullptr);
    PumpFor(200);
    EXPECT_EQ(Status(), "COM1  OK");  // the ended link's failure is not shown
    ClickTool(kMeasureToolId);
    ASSERT_TRUE(WaitRows(2));
    ExpectLastRowIsLastReply(sim);
    EXPECT_EQ(DescriptorsOn(device), 1);
}

// Closing the window while the receive thread is stuck in a write ends the
// process at once and cleanly, run here as a child process of this test.
TEST_F(LinkFaultTest, ClosingWithAStuckThreadEndsTheProcess) {
    if (std::getenv("CELSIVA_CLOSE_CHILD") != nullptr) {
        SearchAndExpect("COM1  OK");
        ClickTool(kMeasureToolId);
        ASSERT_TRUE(WaitRows(1));
        ClickTool(kMeasureToolId);  // stuck: the simulator stopped taking output
        PumpFor(300);
        frame->Close(true);
        std::fprintf(stderr, "the close handler returned\n");
        std::fflush(stderr);
        _exit(3);
    }
    SimProcess sim({"--com", "1", "--stall-after", "1"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const std::string errPath = sim.Dir() + "/child.err";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("CELSIVA_CLOSE_CHILD", "1", 1);
        setenv("XDG_DATA_HOME", (sim.Dir() + "/xdg").c_str(), 1);
        freopen(errPath.c_str(), "w", stderr);
        freopen("/dev/null", "w", stdout);
        execl("/proc/self/exe", "gui_link_faults_test",
              "--gtest_filter=LinkFaultTest.ClosingWithAStuckThreadEndsTheProcess", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    const bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    const std::string err = ReadFileText(errPath);
    unlink(errPath.c_str());
    ASSERT_TRUE(ended) << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << err;
    EXPECT_NE(err.find("closing without waiting"), std::string::npos) << err;
    EXPECT_EQ(sim.CountEvents("stall"), 1u);  // the child's write really was stuck
    // The reading taken before the close is on disk although the process
    // left without its exit-time work.
    const std::string dir = sim.Dir() + "/xdg/celsiva/recordings";
    std::string recorded;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("celsiva-", 0) == 0) recorded = ReadFileText(dir + "/" + e->d_name);
        closedir(d);
    }
    EXPECT_NE(recorded.find("T8="), std::string::npos) << "recording: " << recorded;
    EXPECT_EQ(recorded.empty() ? '\0' : recorded.back(), ';') << recorded;
}

// While the probe waits out a silent port, the window keeps handling events.
TEST_F(LinkFaultTest, SilentPortDoesNotFreezeTheWindowDuringTheSearch) {
    SimProcess sim({"--com", "1", "--silent"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();

    struct TickWatch : wxTimer {
        std::uint32_t last = 0, longestGap = 0;
        int ticks = 0;
        void Notify() override {
            const std::uint32_t now = TickCount();
            if (ticks++ > 0 && now - last > longestGap) longestGap = now - last;
            last = now;
        }
    } watch;
    ClickTool(kSearchToolId);
    EXPECT_EQ(Status(), "COM1");  // the probe waits for an answer
    watch.Start(20);
    ASSERT_TRUE(PumpUntil([] { return Status() == "COM nie podłączony"; }, 20000)) << Status();
    watch.Stop();
    std::printf("longest gap between timer ticks during the probe: %u ms (%d ticks)\n", watch.longestGap,
                watch.ticks);
    // The probe alone takes two seconds; a window blocked by it sees no tick
    // for that long.
    EXPECT_GE(watch.ticks, 10);
    EXPECT_LT(watch.longestGap, 1000u);
    EXPECT_EQ(sim.Received(), ">T");
}

// Sets an environment variable for one test and puts it back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The adapter is unplugged and comes back under another node (the simulator
// opens a new pty and leaves COM1 away). The test plays udev in fake /dev and
// sysfs roots: the adapter's by-id link and its tty entry move from ttyUSB0 to
// ttyUSB1. The link follows it; the status text tells meanwhile.
TEST_F(LinkFaultTest, AdapterBackUnderAnotherNodeIsFollowed) {
    namespace fs = std::filesystem;
    SimProcess sim({"--com", "1", "--auto-ms", "100", "--hangup-after", "15", "--replug-ms", "800",
                    "--replug-elsewhere"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const fs::path root = sim.Dir() + "/roots";
    const FakeUsbAdapter adapter(root);
    const std::string oldNode = LinkTarget(sim.LinkPath());
    adapter.Plug("ttyUSB0", oldNode);
    ScopedEnv sysRoot("CELSIVA_SYSFS_ROOT", adapter.SysRoot());
    ScopedEnv devRoot("CELSIVA_DEV_ROOT", adapter.DevRoot());

    SearchAndExpect("COM1  OK");
    ASSERT_TRUE(PumpUntil([&] { return sim.CountEvents("hangup") == 1; }, 10000));
    ASSERT_TRUE(PumpUntil([] { return Status() == "COM1  rozłączony"; }, 5000)) << Status();
    // udev drops the adapter's links as soon as it is gone: left in place,
    // they would lead to whatever pty (another test's) takes the old number.
    adapter.Unplug("ttyUSB0");
    // The link has closed the old pty; another one takes the number it freed,
    // so that the adapter really comes back under a new node.
    const int holder = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    const int before = g_measureCount;
    ASSERT_GE(before, 1);
    ClickTool(kMeasureToolId);  // no link: the status has no "OK", nothing is queued
    EXPECT_EQ(WindowLink().Buffers().fillPos.load(), WindowLink().Buffers().sendPos.load());

    ASSERT_TRUE(PumpUntil([&] { return sim.CountEvents("replug") == 1; }, 5000));
    std::string node;
    for (const std::string& e : sim.Events())
        if (e.compare(0, 7, "replug ") == 0) node = e.substr(7);
    ASSERT_FALSE(node.empty());
    PumpFor(300);
    EXPECT_EQ(Status(), "COM1  rozłączony");  // not back until its new node is known
    adapter.Plug("ttyUSB1", node);

    ASSERT_TRUE(PumpUntil([] { return Status() == "COM1  OK"; }, 5000)) << Status();
    EXPECT_FALSE(fs::exists(sim.LinkPath()));  // found by its identity, not by COM1
    ASSERT_TRUE(WaitRows(before + 3, 10000));
    ExpectLastRowIsLastReply(sim);
    EXPECT_EQ(DescriptorsOn(node), 1);
    EXPECT_NE(node, oldNode);
    close(holder);
    fs::remove_all(root);
}

}  // namespace
