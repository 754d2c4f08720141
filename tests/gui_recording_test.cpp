// The recording of readings from the line, end to end against the simulator:
// the program killed at line rate keeps all but its last second on disk, a
// recording opens with the open tool and saves back byte for byte, and a
// recording that cannot be written shows one box while the link goes on.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/grid.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include "app/shared_state.h"
#include "data/measurement_file.h"
#include "app/recording_ui.h"
#include "dialog_expect.h"
#include "gui_harness.h"
#include "support/link_test_util.h"
#include "serial/link.h"
#include "support/sim_process.h"
#include "support/table_rows.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/wait.h"
#include "support/scratch_dir.h"

#ifndef CELSIVA_RECORDING_DRIVER
#error "CELSIVA_RECORDING_DRIVER must name the recording_driver binary"
#endif

namespace {

std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The complete readings of a measurement file, cells joined by single spaces
// as the simulator's log writes a reply.
std::vector<std::string> RowsOf(const std::string& bytes) {
    int complete = 0;
    const std::vector<LoadedCell> cells = ReadMeasurementText(bytes.data(), bytes.size(), &complete);
    std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(complete), std::vector<std::string>(10));
    for (const LoadedCell& c : cells)
        if (c.row < complete) rows[static_cast<std::size_t>(c.row)][static_cast<std::size_t>(c.column)] = c.text;
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string text;
        for (std::size_t k = 0; k < row.size(); ++k) text += (k > 0 ? " " : "") + row[k];
        out.push_back(text);
    }
    return out;
}

// Bytes up to the end of the last complete reading (its "T8=" field and ";").
std::size_t CompletePrefix(const std::string& bytes) {
    std::size_t end = 0;
    ForEachMeasurementField(bytes.data(), bytes.size(), 0, [&](const MeasurementField& f) {
        if (f.column == kFieldCount - 1) end = f.consumed;
    });
    return end;
}

// The program (the real application object) started as its own process,
// searching at once, against the simulator's directory, recording into data.
pid_t StartProgram(const std::string& comDir, const std::string& data) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        setenv("CELSIVA_COM_DIR", comDir.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        const int log = open((data + "/program.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execl(CELSIVA_RECORDING_DRIVER, CELSIVA_RECORDING_DRIVER, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

class RecordingTest : public FrameTest {
protected:
    void TearDown() override {
        FrameTest::TearDown();
        ConfigureProcessRecording(DefaultRecordingConfig());
    }
};

// kill -9 at line rate: every reading whose reply ended on the line more than
// a second before the kill is in the recording, in order, each exactly as
// sent; then the recording opens with the open tool and saves back unchanged.
TEST_F(RecordingTest, KillAtLineRateLosesAtMostTheLastSecondAndTheRecordingOpens) {
    // The probe gets an answer that is no reading, so every row is a reply sent.
    SimProcess sim({"--com", "1", "--line-rate", "--probe-reply", "TIME"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    LogClock clock(sim.Dir() + "/sent.log");
    const ScratchDir scratch("celsiva-grec");
    ASSERT_TRUE(scratch.Ok());
    const std::string data = scratch.Path();
    const std::string dir = data + "/celsiva/recordings";
    const pid_t program = StartProgram(sim.Dir(), data);
    ASSERT_GT(program, 0);

    // Readings flow into the recording; let them run for a few seconds more.
    const bool recording = WaitUntil(
        [&] {
            const std::vector<std::string> files = Files(dir);
            return files.size() == 1 && RowsOf(ReadFileText(files[0])).size() >= 20;
        },
        30000);
    if (!recording) {
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
        FAIL() << "no recording; the program said:\n" << ReadFileText(data + "/program.log");
    }
    WaitUntil([] { return false; }, 2500);
    const double killedAt = NowMs();
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    const std::vector<LogClock::Line> sent = clock.Lines();

    const std::vector<std::string> files = Files(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string bytes = ReadFileText(files[0]);
    const std::vector<std::string> rows = RowsOf(bytes);
    ASSERT_FALSE(rows.empty());

    // Each row is a reply sent, the replies in the order sent, none twice.
    std::size_t next = 0;
    std::size_t first = sent.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::size_t i = next;
        while (i < sent.size() && sent[i].text != rows[r]) ++i;
        // Opening the line may cut into a reply: its tail, without number and
        // time, is the first row then.
        if (r == 0 && i == sent.size() && rows[r].compare(0, 2, "  ") == 0) continue;
        ASSERT_LT(i, sent.size()) << "row " << r << " is no reply sent after the previous row: " << rows[r];
        if (first < sent.size()) EXPECT_EQ(i, next) << "replies missing before row " << r << ": " << rows[r];
        else first = i;
        next = i + 1;
    }
    // Every reply after the last one recorded that is missing must have ended
    // on the line less than a second before the kill.
    double oldestLostMs = 0;
    std::size_t lost = 0;
    for (std::size_t i = next; i < sent.size() && sent[i].seenMs <= killedAt; ++i) {
        ++lost;
        oldestLostMs = std::max(oldestLostMs, killedAt - sent[i].seenMs);
    }
    std::printf("  recorded %zu readings (replies %zu to %zu); lost at the kill: %zu, the oldest %.0f ms old\n",
                rows.size(), first + 1, next, lost, oldestLostMs);
    EXPECT_LE(oldestLostMs, 1000.0);

    // A torn last reading is what the loader drops anyway; everything before
    // it loads, and saves back byte for byte.
    const std::size_t whole = CompletePrefix(bytes);
    EXPECT_GE(whole + 200, bytes.size());
    const wxString path = wxString::FromUTF8(files[0]);
    wxTEST_DIALOG(ClickTool(kOpenToolId), ExpectFile(false, g_startupDir, path, wxID_OK));
    ASSERT_EQ(g_measureCount, static_cast<int>(rows.size()));
    const wxString back = wxString::FromUTF8(data + "/back.txt");
    wxTEST_DIALOG(ClickTool(kSaveToolId), ExpectDir(wxString::FromUTF8(dir), wxString::FromUTF8(data), wxID_OK),
                  ExpectFile(true, wxString::FromUTF8(data), back, wxID_OK));
    EXPECT_EQ(ReadFileText(data + "/back.txt"), bytes.substr(0, whole));
}

// The recording cannot be written: one box for the link, the table goes on
// filling, and once the directory can be made every reading of the link is
// in the recording, those that waited included. A new search is a new file.
TEST_F(RecordingTest, FailureShowsOneBoxTheLinkGoesOnAndTheRecordingCatchesUp) {
    const ScratchDir scratch("celsiva-grec");
    ASSERT_TRUE(scratch.Ok());
    const std::string data = scratch.Path();
    const std::string blocker = data + "/blocker";
    std::ofstream(blocker) << "x";
    Recording::Config config = DefaultRecordingConfig();
    config.dir = blocker + "/recordings";
    ConfigureProcessRecording(config);

    SimProcess sim({"--com", "1", "--auto-ms", "40"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    int rowsAtBox = 0;
    wxTEST_DIALOG(
        {
            ClickTool(kSearchToolId);
            ASSERT_TRUE(PumpUntil([] { return g_statusText->GetValue() == "COM1  OK"; }, 20000));
            ASSERT_TRUE(PumpUntil([] { return ProcessRecording() != nullptr && ProcessRecording()->Stats().failing; },
                                  10000));
            PumpFor(300);  // the box comes up now
            rowsAtBox = g_measureCount;
            // More readings fail to be written too; no second box for this link.
            EXPECT_TRUE(PumpUntil([&] { return g_measureCount >= rowsAtBox + 15; }, 10000));
            PumpFor(200);
        },
        ExpectMessage(RecordingFailureText({config.dir, std::strerror(ENOTDIR)}), wxString::FromUTF8("BŁĄD"),
                      wxOK | wxICON_ERROR, wxID_OK));
    EXPECT_GT(ProcessRecording()->Stats().queuedReadings, 0u);

    unlink(blocker.c_str());
    const int rowsWritable = g_measureCount;
    ASSERT_TRUE(PumpUntil([&] { return g_measureCount >= rowsWritable + 5; }, 10000));
    WindowEngine().EndLink();
    WindowLink().WaitForThreads(3000);
    ASSERT_TRUE(ProcessRecording()->WaitWritten(5000));
    std::vector<std::string> files = ProcessRecording()->Files();
    ASSERT_EQ(files.size(), 1u);
    // Every reading of the link, in the table's order, as a save writes them.
    EXPECT_EQ(ReadFileText(files[0]), BuildMeasurementText(*g_resultsTable));

    ClickTool(kSearchToolId);
    ASSERT_TRUE(PumpUntil([] { return g_statusText->GetValue() == "COM1  OK"; }, 20000));
    const int rowsBefore = g_measureCount;
    ASSERT_TRUE(PumpUntil([&] { return g_measureCount >= rowsBefore + 3; }, 10000));
    ASSERT_TRUE(PumpUntil([] { return ProcessRecording()->Files().size() == 2; }, 5000));
    WindowEngine().EndLink();
    WindowLink().WaitForThreads(3000);
    ASSERT_TRUE(ProcessRecording()->WaitWritten(5000));
    files = ProcessRecording()->Files();
    EXPECT_EQ(RowsOf(ReadFileText(files[1])).size(), static_cast<std::size_t>(g_measureCount - rowsBefore));

    ConfigureProcessRecording(DefaultRecordingConfig());
}

}  // namespace
