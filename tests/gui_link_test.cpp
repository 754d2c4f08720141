// The live link end to end: the search, the receive thread, the drain and the
// link commands, in the real window, against the simulator on a pseudo-terminal.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/grid.h>
#include <wx/timer.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include "app/shared_state.h"
#include "dialog_expect.h"
#include "gui_harness.h"
#include "app/reading_into_table.h"
#include "data/reading_order.h"
#include "serial/link.h"
#include "app/obsluga_uart.h"
#include "platform/os_layer.h"
#include "serial/rx_thread.h"
#include "support/link_test_util.h"
#include "support/sim_process.h"
#include "support/wait.h"
#include "support/wx_files.h"
#include "support/scratch_dir.h"

namespace {

// Whether the row is the end of one of the sent replies from its "T1=" field
// on, with the number and time cells left empty.
bool IsTailOfSentReply(const std::vector<std::string>& cells, const std::vector<std::string>& sent) {
    if (cells.size() != 10 || !cells[0].empty() || !cells[1].empty()) return false;
    for (const std::string& reply : sent) {
        const std::vector<std::string> fields = FieldsOf(reply);
        if (fields.size() == 10 && std::equal(cells.begin() + 2, cells.end(), fields.begin() + 2)) return true;
    }
    return false;
}

class LinkTest : public FrameTest {
protected:
    // Presses the search tool and waits for the outcome in the status text.
    void SearchAndExpect(const std::string& status) {
        ClickTool(kSearchToolId);
        ASSERT_TRUE(PumpUntil([&] { return Status() == status; }, 20000)) << "status: " << Status();
    }
    // Waits until the table holds at least n readings.
    bool WaitRows(int n, int timeoutMs = 10000) {
        return PumpUntil([&] { return g_measureCount >= n; }, timeoutMs);
    }
    // Rows from firstRow to the last are replies the simulator sent, each
    // with the fields it was sent with, and none is missing between them.
    // A device that also sends by itself can be recognised from those bytes
    // before its answer to the probe has come; that answer, a full reply too,
    // then arrives on the link and is a row as well.
    void ExpectRowsAreSentReplies(const SimProcess& sim, int firstRow) {
        ASSERT_LT(firstRow, g_measureCount);
        // The simulator's answers to the probe are readings with numbers of
        // their own, but not in its list of replies: find replies by number.
        const long last = RowNumber(g_measureCount - 1);
        const auto sentNumbered = [&sim](long number) {
            const std::map<long, std::string> sent = ByNumber(sim.SentReplies());
            const auto it = sent.find(number);
            return it == sent.end() ? std::string() : it->second;
        };
        ASSERT_TRUE(PumpUntil([&] { return last < 0 || !sentNumbered(last).empty(); }, 5000));
        const std::vector<std::string> sent = sim.SentReplies();
        std::vector<std::vector<std::string>> probeAnswers;
        for (const std::string& answer : EventTexts(sim, "probe-reply")) probeAnswers.push_back(FieldsOf(answer));
        long previous = -1;
        for (int r = firstRow; r < g_measureCount; ++r) {
            const std::vector<std::string> cells = RowCells(r);
            // Each probe answer stands for one row at most: the reply after it
            // may carry the very same text.
            const auto probe = std::find(probeAnswers.begin(), probeAnswers.end(), cells);
            if (probe != probeAnswers.end()) {
                probeAnswers.erase(probe);
                previous = RowNumber(r);  // a reading too: the next reply carries the next number
                continue;
            }
            // The line is opened (and its queue emptied) while the device may
            // be in the middle of a reply: what is left of it from "T1=" on is
            // a reply without number and time, and a row like any other.
            if (r == firstRow && RowNumber(r) < 0 && IsTailOfSentReply(cells, sent)) continue;
            const long number = RowNumber(r);  // the simulator numbers its replies from 1
            ASSERT_GE(number, 1) << "row " << r;
            const std::string reply = sentNumbered(number);
            ASSERT_FALSE(reply.empty()) << "row " << r;
            EXPECT_EQ(cells, FieldsOf(reply)) << "row " << r;
            if (previous >= 0) {
                EXPECT_EQ(number, previous + 1) << "row " << r;
            }
            previous = number;
        }
    }
};

TEST_F(LinkTest, OneReadingTravelsFromSearchToTableRow) {
    SimProcess sim({"--com", "3"});  // COM1 and COM2 do not exist
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();

    SearchAndExpect("COM3  OK");
    EXPECT_TRUE(WindowEngine().Linked());
    EXPECT_EQ(WindowEngine().Port(), 3);
    EXPECT_EQ(WindowEngine().BaudIndex(), 4);

    ClickTool(kMeasureToolId);
    ASSERT_TRUE(WaitRows(1));
    ASSERT_TRUE(sim.WaitReplies(1, 5000));
    EXPECT_EQ(sim.Received(), std::string(">T>T\0", 5));  // the probe, then one measurement request
    const std::vector<std::string> sent = sim.SentReplies();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<std::string> cells = RowCells(0);
    ASSERT_EQ(cells.size(), 10u);
    EXPECT_EQ(cells, FieldsOf(sent[0]));
    EXPECT_EQ(cells[0], "N:2");  // reading 1 answered the probe
    EXPECT_EQ(cells[1].compare(0, 5, "Time:"), 0);
    for (int i = 0; i < 8; ++i) {
        const std::string tag = "T" + std::to_string(i + 1) + "=";
        EXPECT_EQ(cells[2 + i].compare(0, 3, tag), 0) << cells[2 + i];
        EXPECT_EQ(cells[2 + i].back(), 'C') << cells[2 + i];
    }
    EXPECT_EQ(g_measureCount, 1);
}

// The drain holds the ring only to copy bytes out of it: while it parses the
// replies and stores the readings, the receive thread is neither paused nor
// kept from the ring.
TEST_F(LinkTest, ReadingsAreStoredWithoutHoldingTheReceiveThread) {
    SimProcess sim({"--com", "1", "--line-rate"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM1  OK");

    int stored = 0, ringHeld = 0, threadPaused = 0;
    SetReadingStoredListener([&](int) {
        ++stored;
        if (WindowEngine().LinkHeld()) ++threadPaused;
        bool ringFree = false;
        std::thread([&] {
            std::unique_lock<std::mutex> lock(WindowLink().Buffers().bufferMutex, std::try_to_lock);
            ringFree = lock.owns_lock();
        }).join();
        if (!ringFree) ++ringHeld;
    });
    struct Unset {
        ~Unset() { SetReadingStoredListener(nullptr); }
    } unset;
    ASSERT_TRUE(PumpUntil([&] { return stored >= 40; }, 20000)) << stored;
    EXPECT_EQ(ringHeld, 0) << "of " << stored;
    EXPECT_EQ(threadPaused, 0) << "of " << stored;
    ExpectRowsAreSentReplies(sim, 0);
}

// Every reply is a row, in order, however the line cuts it up, also when the
// device sends by itself faster than the drain ticks.
TEST_F(LinkTest, SplitRepliesAllBecomeRowsInOrder) {
    SimProcess sim({"--com", "2", "--auto-ms", "30", "--split"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM2  OK");
    WindowLink().ResetLongestWait();

    ASSERT_TRUE(WaitRows(40, 20000));
    std::printf("longest GUI-thread wait on the receive thread: %.2f ms\n", WindowLink().LongestWaitUs() / 1000.0);
    ExpectRowsAreSentReplies(sim, 0);
}

// Line noise before each reply, zero bytes included, hides no reading.
TEST_F(LinkTest, NoiseBetweenRepliesHidesNoReading) {
    // The probe answer comes without noise, so the search is not at its mercy.
    SimProcess sim({"--com", "1", "--noise", "--split", "--probe-reply", "TIME"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM1  OK");

    for (int i = 1; i <= 12; ++i) {
        ClickTool(kMeasureToolId);
        ASSERT_TRUE(WaitRows(i)) << "reading " << i;
    }
    ASSERT_EQ(sim.CountEvents("noise"), 12u);
    ExpectRowsAreSentReplies(sim, 0);
    EXPECT_EQ(RowNumber(0), 1);
}

// More tagless noise than the ring holds must not stall the link: the reply
// after it still becomes a row.
TEST_F(LinkTest, RingFullOfNoiseDoesNotStallTheLink) {
    const std::string noise(1100, 'x');
    SimProcess sim({"--com", "1", "--split", "--probe-reply", "TIME" + noise});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM1  OK");
    ASSERT_TRUE(sim.WaitEvent("probe-reply", 1, 10000));
    PumpFor(300);  // the noise is drained meanwhile
    EXPECT_EQ(g_measureCount, 0);

    ClickTool(kMeasureToolId);
    ASSERT_TRUE(WaitRows(1));
    ExpectRowsAreSentReplies(sim, 0);
    EXPECT_EQ(RowNumber(0), 1);
}

TEST_F(LinkTest, TwoQuickMeasureCommandsSendOneRequest) {
    SimProcess sim({"--com", "1"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM1  OK");

    // Both presses land while the first request still waits to be sent. The
    // pause waits only a few milliseconds for the thread; on a busy machine
    // it may take another try.
    LinkHold hold;
    ASSERT_TRUE(PumpUntil([&] { return (hold = WindowEngine().HoldLink()).Held(); }, 5000));
    ClickTool(kMeasureToolId);
    ClickTool(kMeasureToolId);
    hold.Release();
    ASSERT_TRUE(WaitRows(1));
    PumpFor(300);
    EXPECT_EQ(sim.Received(), std::string(">T>T\0", 5));
    EXPECT_EQ(g_measureCount, 1);

    // Once it has gone out, the next press is sent again.
    ClickTool(kMeasureToolId);
    ASSERT_TRUE(WaitRows(2));
    EXPECT_EQ(sim.Received(), std::string(">T>T\0>T\0", 8));
}

// The status reads the port and "OK" whatever the user clicked or selected
// in it while the probe waited for its answer.
TEST_F(LinkTest, StatusReadsPortAndOkWhateverWasSelectedMeanwhile) {
    const struct {
        const char* what;
        long from, to;
    } cases[] = {{"all selected", -1, -1}, {"part selected", 1, 3}, {"caret at the start", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimProcess sim({"--com", "1"});
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        sim.UseAsComDir();
        ClickTool(kSearchToolId);
        ASSERT_EQ(Status(), "COM1");  // the device answers a probe only after 50 ms
        g_statusText->SetSelection(c.from, c.to);
        EXPECT_TRUE(PumpUntil([] { return Status() == "COM1  OK"; }, 10000)) << Status();
    }
}

// A measurement asked for while the search runs goes out as soon as the link
// is up; one asked for during a search that finds nothing is forgotten.
TEST_F(LinkTest, MeasureDuringTheSearchIsSentOnceTheLinkIsUp) {
    {
        SimProcess silent({"--com", "1", "--silent"});
        ASSERT_TRUE(silent.Ok()) << silent.Error();
        silent.UseAsComDir();
        ClickTool(kSearchToolId);
        ASSERT_EQ(Status(), "COM1");
        ClickTool(kMeasureToolId);
        ASSERT_TRUE(PumpUntil([] { return Status() == "COM nie podłączony"; }, 10000)) << Status();
    }
    {
        SimProcess device({"--com", "1"});
        ASSERT_TRUE(device.Ok()) << device.Error();
        device.UseAsComDir();
        SearchAndExpect("COM1  OK");
        PumpFor(500);
        EXPECT_EQ(device.Received(), ">T");  // the forgotten press stays forgotten
        EXPECT_EQ(g_measureCount, 0);
    }
    SimProcess device({"--com", "2"});
    ASSERT_TRUE(device.Ok()) << device.Error();
    device.UseAsComDir();
    ClickTool(kSearchToolId);
    ASSERT_EQ(Status(), "COM2");  // COM1 is not there
    ClickTool(kMeasureToolId);
    ASSERT_TRUE(PumpUntil([] { return Status() == "COM2  OK"; }, 10000)) << Status();
    ASSERT_TRUE(WaitRows(1));
    EXPECT_EQ(device.Received(), std::string(">T>T\0", 5));
    ExpectRowsAreSentReplies(device, 0);
}

TEST_F(LinkTest, MeasureWithoutLinkDoesNothing) {
    ClickTool(kMeasureToolId);
    PumpFor(100);
    EXPECT_EQ(WindowLink().Buffers().fillPos.load(), WindowLink().Buffers().sendPos.load());
    EXPECT_EQ(g_measureCount, 0);
}

TEST_F(LinkTest, NoDeviceEndsWithNotConnected) {
    const ScratchDir scratch("celsiva-empty");
    ASSERT_TRUE(scratch.Ok());
    const char* dir = scratch.Path().c_str();
    const char* old = std::getenv("CELSIVA_COM_DIR");
    const std::string saved = old ? old : "";
    setenv("CELSIVA_COM_DIR", dir, 1);

    SearchAndExpect("COM nie podłączony");
    EXPECT_EQ(WindowEngine().Port(), 255);
    EXPECT_FALSE(WindowEngine().Linked());
    EXPECT_FALSE(g_searchTimer->IsRunning());
    EXPECT_EQ(WindowLink().ThreadsAlive(), 0);
    ClickTool(kMeasureToolId);
    EXPECT_EQ(WindowLink().Buffers().fillPos.load(), WindowLink().Buffers().sendPos.load());

    if (old) setenv("CELSIVA_COM_DIR", saved.c_str(), 1);
    else unsetenv("CELSIVA_COM_DIR");
}

// A port held by someone else is passed over: the search ends with the status
// it always had, and a message box tells the user which port, the device
// behind it and why, in Polish; missing ports are not mentioned. Standard
// error gets the same, in Polish, from the window, and nothing from the engine.
TEST_F(LinkTest, BusyPortIsNamedInAMessageBox) {
    SimProcess sim({"--com", "2"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const int holder = TtyOpen(ComDevicePath(2), TtyLineSettings());
    ASSERT_GE(holder, 0);

    const wxString text = wxString::FromUTF8(
        "Nie znaleziono termometru. Tych portów szeregowych nie udało się otworzyć:\nCOM2 (" + ComDevicePath(2) +
        "): port jest zajęty – używa go inny program (np. okno Celsiva lub celsiva-logger)");
    testing::internal::CaptureStderr();
    wxTEST_DIALOG(SearchAndExpect("COM nie podłączony"),
                  ExpectMessage(text, wxString::FromUTF8("BŁĄD"), wxOK | wxICON_ERROR, wxID_OK));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Status(), "COM nie podłączony");
    TtyClose(holder);
    EXPECT_EQ(err, "celsiva: porty szeregowe, których nie udało się otworzyć: COM2 (" + ComDevicePath(2) +
                       "): port jest zajęty – używa go inny program (np. okno Celsiva lub celsiva-logger)\n");
    EXPECT_EQ(sim.Received(), "");

    // Once the port is free the next search finds the thermometer, without a box.
    SearchAndExpect("COM2  OK");
}

// A port the user may not open: the box says so and how to join the group
// dialout. The open is a real one refused by the system: run as root, the
// window searches with the effective ids of nobody (root opens anything);
// run as a user, the terminal is made unreadable.
TEST_F(LinkTest, PortWithoutPermissionIsNamedWithTheDialoutAdvice) {
    SimProcess sim({"--com", "2"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const std::string node = LinkTarget(sim.LinkPath());
    const bool root = ::geteuid() == 0;
    struct stat before {};
    ASSERT_EQ(::stat(node.c_str(), &before), 0);
    if (root) {
        ASSERT_EQ(::chmod(sim.Dir().c_str(), 0755), 0);  // nobody may look for the links
        ASSERT_EQ(before.st_mode & 07, 0u) << "the terminal is open to others";
    } else {
        ASSERT_EQ(::chmod(node.c_str(), 0), 0);
    }

    const wxString text = wxString::FromUTF8(
        "Nie znaleziono termometru. Tych portów szeregowych nie udało się otworzyć:\nCOM2 (" + ComDevicePath(2) +
        "): brak uprawnień – użytkownik musi należeć do grupy dialout: sudo usermod -aG dialout $USER, potem "
        "wylogować się i zalogować ponownie");
    // Back to root (or the terminal's mode) whatever the search does.
    struct Restore {
        bool root;
        std::string node;
        mode_t mode;
        ~Restore() {
            if (!root) {
                ::chmod(node.c_str(), mode);
            } else if (::seteuid(0) != 0 || ::setegid(0) != 0) {
                std::abort();  // the rest of the tests must not run as nobody
            }
        }
    };
    testing::internal::CaptureStderr();
    {
        const Restore restore{root, node, static_cast<mode_t>(before.st_mode & 07777)};
        if (root) {
            ASSERT_EQ(::setegid(65534), 0);
            ASSERT_EQ(::seteuid(65534), 0);
        }
        wxTEST_DIALOG(SearchAndExpect("COM nie podłączony"),
                      ExpectMessage(text, wxString::FromUTF8("BŁĄD"), wxOK | wxICON_ERROR, wxID_OK));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sim.Received(), "");

    SearchAndExpect("COM2  OK");
}

TEST_F(LinkTest, LowerCaseTimeAnswerIsNotTheDevice) {
    SimProcess notDevice({"--com", "1", "--probe-reply", "time"});
    SimProcess device({"--com", "2"});
    ASSERT_TRUE(notDevice.Ok()) << notDevice.Error();
    ASSERT_TRUE(device.Ok()) << device.Error();
    // Both ports in one directory: COM2 of the device beside COM1.
    const std::string com2 = notDevice.Dir() + "/COM2";
    ASSERT_EQ(symlink(LinkTarget(device.LinkPath()).c_str(), com2.c_str()), 0);
    notDevice.UseAsComDir();

    ClickTool(kSearchToolId);
    EXPECT_EQ(Status(), "COM1");  // probed, waited out, passed over
    EXPECT_FALSE(WindowEngine().Linked());
    EXPECT_TRUE(g_searchTimer->IsRunning());
    ASSERT_TRUE(PumpUntil([] { return Status() == "COM2  OK"; }, 10000)) << Status();
    EXPECT_EQ(notDevice.Received(), ">T");
    EXPECT_EQ(device.Received(), ">T");
    unlink(com2.c_str());
}

TEST_F(LinkTest, SecondSearchEndsTheFirstLink) {
    SimProcess sim({"--com", "2"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM2  OK");
    ASSERT_TRUE(PumpUntil([&] { return DescriptorsOn(LinkTarget(sim.LinkPath())) > 0; }, 5000));
    MyThread_UART_Rx* first = WindowLink().RxThread();

    // The second search could only probe COM2 again because the first link's
    // thread had given the port back.
    SearchAndExpect("COM2  OK");
    EXPECT_NE(WindowLink().RxThread(), first);
    EXPECT_EQ(WindowLink().ThreadsAlive(), 1);
    EXPECT_EQ(sim.Received(), ">T>T");

    ClickTool(kMeasureToolId);
    ASSERT_TRUE(WaitRows(1));
    EXPECT_EQ(sim.Received(), std::string(">T>T>T\0", 7));
}

// A stop right after the start, before the new thread may have run at all,
// still ends it, and nothing raises the link-active flag again.
TEST_F(LinkTest, StopBeforeFirstPassEndsTheThread) {
    SimProcess sim({"--com", "1"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const std::string device = LinkTarget(sim.LinkPath());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(WindowEngine().StartLinkOn(1, 4));
        WindowEngine().EndLink();
    }
    ASSERT_TRUE(WindowLink().WaitForThreads(5000));
    PumpFor(100);
    EXPECT_FALSE(WindowEngine().Linked());
    EXPECT_EQ(DescriptorsOn(device), 0);
    // The port is free for the next owner.
    SearchAndExpect("COM1  OK");
}

// Size of this process's address space in bytes, 0 when unknown.
std::size_t AddressSpaceInUse() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    std::size_t kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmSize: %zu kB", &kb) == 1) break;
    std::fclose(f);
    return kb * 1024;
}

TEST_F(LinkTest, ReceiveThreadThatCannotStartIsNoSuccess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space; the limit below would stop them";
#endif
    SimProcess sim({"--com", "2"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    PumpFor(300);  // the toolkit's own start-up allocations are done
    // Leave too little address space for a new thread's stack, so that
    // creating the receive thread fails as it would on an exhausted system.
    // Stacks of threads that have ended are kept for reuse (ctest turns that
    // cache off for this program); occupy any that are there anyway.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread> holders;
    for (int i = 0; i < 8; ++i)
        holders.emplace_back([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
        });
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    const std::size_t inUse = AddressSpaceInUse();
    ASSERT_GT(inUse, 0u);
    rlimit tight = saved;
    tight.rlim_cur = inUse + 2 * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    ClickTool(kSearchToolId);
    // The probe's answer is taken on later ticks of the search timer.
    const bool decided = PumpUntil([] { return Status() != "COM2"; }, 10000);
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_TRUE(decided);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (std::thread& t : holders) t.join();

    EXPECT_EQ(Status(), "COM2: błąd – nie można uruchomić odbioru danych");
    EXPECT_EQ(Status().find("OK"), std::string::npos);
    EXPECT_FALSE(WindowEngine().Linked());
    EXPECT_EQ(WindowLink().ThreadsAlive(), 0);
    EXPECT_FALSE(g_drainTimer->IsRunning());
    ClickTool(kMeasureToolId);  // no link: nothing is queued
    EXPECT_EQ(WindowLink().Buffers().fillPos.load(), WindowLink().Buffers().sendPos.load());

    // With room again, the next search starts the link.
    SearchAndExpect("COM2  OK");
    EXPECT_TRUE(WindowEngine().Linked());
}

TEST_F(LinkTest, ClosingDuringLinkLeavesNoThreadAndNoPort) {
    SimProcess sim({"--com", "1", "--auto-ms", "50"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const std::string device = LinkTarget(sim.LinkPath());
    SearchAndExpect("COM1  OK");
    ASSERT_TRUE(WaitRows(2));
    EXPECT_GT(DescriptorsOn(device), 0);
    const long tid = WindowLink().RxThread()->KernelThreadId();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    ASSERT_GT(tid, 0);
    EXPECT_EQ(access(task.c_str(), F_OK), 0);

    frame->Close(true);  // the close handler waits for the link to end

    EXPECT_FALSE(WindowEngine().Linked());
    EXPECT_EQ(WindowLink().ThreadsAlive(), 0);
    EXPECT_EQ(DescriptorsOn(device), 0);
    EXPECT_TRUE(WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }, 5000));
    EXPECT_FALSE(g_drainTimer->IsRunning());
}

TEST_F(LinkTest, UnplugAndReplugResumesReadings) {
    SimProcess sim({"--com", "1", "--auto-ms", "100", "--hangup-after", "20", "--replug-ms", "600"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM1  OK");

    ASSERT_TRUE(PumpUntil([&] { return sim.CountEvents("hangup") == 1; }, 10000));
    PumpFor(200);
    const int before = g_measureCount;
    ASSERT_GE(before, 3);  // the reply on the line at the moment of the unplug may be lost
    std::vector<std::vector<std::string>> kept;
    for (int r = 0; r < before; ++r) kept.push_back(RowCells(r));
    EXPECT_TRUE(WindowEngine().Linked());

    ASSERT_TRUE(WaitRows(before + 3, 15000));
    for (int r = 0; r < before; ++r) EXPECT_EQ(RowCells(r), kept[r]) << "row " << r;
    EXPECT_GT(RowNumber(before), RowNumber(before - 1));
    ExpectRowsAreSentReplies(sim, before);
    EXPECT_EQ(WindowLink().ThreadsAlive(), 1);
}

// Answers the clear question with Yes and notes the last reading in the table
// at that moment.
class ExpectClearQuestion : public wxExpectModalBase<wxMessageDialog, ExpectClearQuestion> {
public:
    explicit ExpectClearQuestion(long* lastNumber) : lastNumber_(lastNumber) {}

protected:
    int OnInvoked(wxMessageDialog* dlg) const override {
        EXPECT_EQ(dlg->GetCaption(), "Pytanie");
        *lastNumber_ = g_measureCount > 0 ? RowNumber(g_measureCount - 1) : -1;
        return wxID_YES;
    }

private:
    long* lastNumber_;
};

TEST_F(LinkTest, ClearingTheTableDuringLinkLosesNoLaterReply) {
    SimProcess sim({"--com", "1", "--auto-ms", "40"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM1  OK");
    ASSERT_TRUE(WaitRows(5));

    long lastBeforeClear = -1;
    wxTEST_DIALOG(ClickTool(kRefreshToolId), ExpectClearQuestion(&lastBeforeClear));
    ASSERT_GT(lastBeforeClear, 0);
    ASSERT_TRUE(WaitRows(8));
    EXPECT_EQ(RowNumber(0), lastBeforeClear + 1);
    ExpectRowsAreSentReplies(sim, 0);
}

// A directory dialog answered only after more readings have come in, as a
// user who takes their time: the link must go on meanwhile.
class ExpectDirAfterReadings : public wxExpectModalBase<wxDirDialog, ExpectDirAfterReadings> {
public:
    ExpectDirAfterReadings(const wxString& choose, int readings) : choose_(choose), readings_(readings) {}

protected:
    int OnInvoked(wxDirDialog* dlg) const override {
        EXPECT_TRUE(PumpUntil([&] { return g_measureCount >= readings_; }, 10000))
            << "no readings while the save dialogs are open";
        AcceptDirectory(dlg, choose_);
        return wxID_OK;
    }

private:
    wxString choose_;
    int readings_;
};

TEST_F(LinkTest, SavingDuringLinkKeepsMeasuringAndSavesTheTableOfTheMoment) {
    SimProcess sim({"--com", "1", "--auto-ms", "40"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM1  OK");
    ASSERT_TRUE(WaitRows(3));
    const wxString dir = sim.Dir();

    // A successful save holds the readings of the moment of the command, while
    // replies that come during the dialogs still become rows.
    const int atCommand = g_measureCount;
    const wxString good = dir + "/good.txt";
    wxTEST_DIALOG(ClickTool(kSaveToolId), ExpectDirAfterReadings(dir, atCommand + 4),
                  ExpectFile(true, dir, good, wxID_OK));
    const std::string saved = ReadFileText(good);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), ';'), 10 * atCommand);
    EXPECT_EQ(saved.compare(0, 2, "N:"), 0);
    EXPECT_GE(g_measureCount, atCommand + 4);

    // A target that cannot be written: the error is shown, the old file stays,
    // and the link goes on measuring.
    const wxString locked = dir + "/locked.txt";
    const std::string old = "old;";
    {
        FILE* f = std::fopen(locked.fn_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(old.c_str(), f);
        std::fclose(f);
    }
    ASSERT_EQ(::chmod(locked.fn_str(), 0444), 0);
    if (::geteuid() == 0) {
        ASSERT_TRUE(SetImmutable(locked, true)) << "cannot make a file immutable here";
    }
    wxTEST_DIALOG(ClickTool(kSaveToolId), ExpectDir(g_lastUsedDir, dir, wxID_OK),
                  ExpectFile(true, dir, locked, wxID_OK),
                  ExpectMessage(wxString::FromUTF8("Nie udało się zapisać pliku\n") + locked + "\n",
                                wxString::FromUTF8("BŁĄD"), wxOK | wxICON_ERROR, wxID_OK)
                      .Prefix());
    if (::geteuid() == 0) SetImmutable(locked, false);
    EXPECT_EQ(ReadFileText(locked), old);
    const int afterFailure = g_measureCount;
    EXPECT_TRUE(WaitRows(afterFailure + 3));
    ExpectRowsAreSentReplies(sim, 0);
}

TEST_F(LinkTest, OpenDuringLinkAsksAndYesStopsLinkAndAutoRefresh) {
    SimProcess sim({"--com", "1", "--auto-ms", "40"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    SearchAndExpect("COM1  OK");
    ASSERT_TRUE(WaitRows(3));
    wxCommandEvent click(wxEVT_COMMAND_BUTTON_CLICKED, frame->AutoRefreshButton()->GetId());
    click.SetEventObject(frame->AutoRefreshButton());
    frame->AutoRefreshButton()->GetEventHandler()->ProcessEvent(click);
    ASSERT_EQ(frame->AutoRefreshButton()->GetLabel(), wxString::FromUTF8("WYŁĄCZ"));

    const wxString question = wxString::FromUTF8(
        "Odczyt pliku spowoduje przerwanie bieżących pomiarów\ni usunięcie dotychczasowych wyników. Czy kontynuować?");
    const long style = wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION;

    // No: everything goes on as before.
    wxTEST_DIALOG(ClickTool(kOpenToolId), ExpectMessage(question, "Pytanie", style, wxID_NO));
    EXPECT_TRUE(WindowEngine().Linked());
    EXPECT_TRUE(g_chartTimer->IsRunning());
    EXPECT_EQ(frame->AutoRefreshButton()->GetLabel(), wxString::FromUTF8("WYŁĄCZ"));
    const int afterNo = g_measureCount;
    EXPECT_TRUE(WaitRows(afterNo + 3));

    // Yes, then cancel the file dialog: link and automatic refresh are off, the
    // readings taken so far are still there, and no more arrive.
    wxTEST_DIALOG(ClickTool(kOpenToolId), ExpectMessage(question, "Pytanie", style, wxID_YES),
                  ExpectFile(false, g_startupDir, wxString(), wxID_CANCEL));
    EXPECT_FALSE(WindowEngine().Linked());
    EXPECT_FALSE(g_chartTimer->IsRunning());
    EXPECT_FALSE(g_drainTimer->IsRunning());
    EXPECT_EQ(frame->AutoRefreshButton()->GetLabel(), wxString::FromUTF8("WŁĄCZ"));
    EXPECT_TRUE(WindowLink().WaitForThreads(3000));
    EXPECT_EQ(DescriptorsOn(LinkTarget(sim.LinkPath())), 0);
    const int kept = g_measureCount;
    EXPECT_GT(kept, afterNo);
    ExpectRowsAreSentReplies(sim, 0);
    PumpFor(300);
    EXPECT_EQ(g_measureCount, kept);
}

// The drain's parsing of what the ring holds: every complete reply, in order;
// the unfinished rest is kept; text hidden behind a zero byte is given up.
TEST_F(FrameTest, CollectedBytesYieldEveryCompleteReply) {
    const std::string r1 = "N:1 Time:10:00:01 T1=+20.1C T2=+20.2C T3=+20.3C T4=+20.4C T5=+20.5C T6=+20.6C "
                           "T7=+20.7C T8=+20.8C";
    const std::string r2 = "N:2\r\nTime:10:00:02\r\nT1=+21.1C\r\nT2=+21.2C\r\nT3=+21.3C\r\nT4=+21.4C\r\n"
                           "T5=+21.5C\r\nT6=+21.6C\r\nT7=+21.7C\r\nT8=+21.8C";
    const std::string part = "N:3 Time:10:00:03 T1=+22.1C T2=";
    const std::vector<std::string> r2Cells = FieldsOf(
        "N:2 Time:10:00:02 T1=+21.1C T2=+21.2C T3=+21.3C T4=+21.4C T5=+21.5C T6=+21.6C T7=+21.7C T8=+21.8C");
    const std::string z(1, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t used;
        std::vector<std::string> numbers;
    } cases[] = {
        {"two replies back to back", r1 + "\r\n" + r2 + "\r\n", r1.size() + 2 + r2.size(), {"N:1", "N:2"}},
        {"a reply, then the start of the next", r1 + "\r\n" + part, r1.size(), {"N:1"}},
        {"only the start of a reply", part, 0, {}},
        {"noise without tags", "\x01\x7f abc\r\n", 0, {}},
        {"zero byte between replies", r1 + "\r\n\x05" + z + r2, r1.size() + 4 + r2.size(), {"N:1", "N:2"}},
        {"zero byte cuts a reply short", part + z + r2, part.size() + 1 + r2.size(), {"N:2"}},
        {"zero byte after a reply's start", r1 + " " + part + z, r1.size() + 1 + part.size() + 1, {"N:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_resultsTable->ClearGrid();
        SetReadings(0);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(ParseCollectedReplies(bytes, c.bytes.size()), c.used);
        ASSERT_EQ(g_measureCount, static_cast<int>(c.numbers.size()));
        for (std::size_t i = 0; i < c.numbers.size(); ++i)
            EXPECT_EQ(g_resultsTable->GetCellValue(static_cast<int>(i), 0).utf8_string(), c.numbers[i]);
        if (c.numbers.size() == 2) {
            EXPECT_EQ(RowCells(1), r2Cells);
        }
    }
}

}  // namespace
