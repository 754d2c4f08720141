// A normal session under a window manager, as on a desktop: start, search
// against the simulator, the chart page and close. The toolkit must have
// nothing to complain about on standard error along the way.
// Runs through own_display.sh --wm (see tests/CMakeLists.txt).
//
// Saving and loading are left out here: their file choosers, never shown under
// wxTEST_DIALOG, complain under a window manager about their own unrealized
// file list, which a chooser a user sees and answers does not.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "app/shared_state.h"
#include "gui_harness.h"
#include "serial/link.h"
#include "support/sim_process.h"
#include "support/files.h"

namespace {

// Sends everything written to standard error (fd 2, where GLib's log writer
// and wx's own log go) into a file until Stop(), then hands the text back.
class StderrCapture {
public:
    StderrCapture() {
        char tmpl[] = "/tmp/celsiva-stderr-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) return;
        path_ = tmpl;
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() {
        Stop();
        if (!path_.empty()) unlink(path_.c_str());
    }
    bool Ok() const { return saved_ >= 0; }
    std::string Stop() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            text_ = ReadFileText(path_);
        }
        return text_;
    }

private:
    std::string path_, text_;
    int saved_ = -1;
};

// The toolkit's complaints: "(prog:123): Gtk-WARNING **: ...", "GLib-GObject-CRITICAL **", ...
bool HasToolkitComplaint(const std::string& text) {
    static const std::regex complaint(R"((Gtk|Gdk|GLib(-[A-Za-z]+)?|Pango|GdkPixbuf)-(WARNING|CRITICAL) \*\*)");
    return std::regex_search(text, complaint);
}

std::string Status() { return g_statusText->GetValue().utf8_string(); }

}  // namespace

TEST(ToolkitComplaint, PatternsAreRecognised) {
    struct Case {
        const char* line;
        bool complaint;
    };
    const Case cases[] = {
        {"(celsiva:26095): Gtk-WARNING **: 05:08:54.308: Negative content width -5 (allocation 2, extents 4x3)", true},
        {"(celsiva:1): Gtk-CRITICAL **: 05:08:54.308: gtk_box_gadget_distribute: assertion 'size >= 0' failed", true},
        {"(celsiva:1): GLib-GObject-CRITICAL **: 10:00:00.000: g_object_unref: assertion failed", true},
        {"(celsiva:1): GLib-CRITICAL **: 10:00:00.000: g_source_remove: assertion failed", true},
        {"(celsiva:1): Gdk-WARNING **: 10:00:00.000: GdkWindow unexpectedly destroyed", true},
        {"port COM1: /dev/ttyS0: permission denied", false},
        {"Gtk-WARNING without the marks of a log line", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HasToolkitComplaint(c.line), c.complaint) << c.line;
}

TEST(QuietStart, StartSearchChartCloseWriteNoToolkitWarnings) {
    SimProcess sim({"--com", "3", "--auto-ms", "200"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();

    StderrCapture capture;
    ASSERT_TRUE(capture.Ok());
    ResetSharedState();
    CelsivaFrame* frame = new CelsivaFrame(nullptr);
    frame->Show(true);
    frame->DoStartupWork();
    // Shown as on a desktop: a window manager has put its frame around it.
    EXPECT_TRUE(PumpUntil([&] { return frame->GetSize().y > frame->GetClientSize().y; }, 5000))
        << "no window manager decorates the frame; run the test through own_display.sh --wm";
    PumpFor(300);

    {
        wxCommandEvent click(wxEVT_COMMAND_TOOL_CLICKED, kSearchToolId);
        click.SetEventObject(frame->MainToolbar());
        frame->GetEventHandler()->ProcessEvent(click);
    }
    EXPECT_TRUE(PumpUntil([] { return Status() == "COM3  OK"; }, 20000)) << Status();
    EXPECT_TRUE(PumpUntil([] { return g_measureCount >= 3; }, 10000));

    g_pageNotebook->SetSelection(1);
    for (int n = 0; n < 8; ++n) {  // every curve on
        wxCommandEvent click(wxEVT_COMMAND_TOOL_CLICKED, kSensor1ToolId + n);
        click.SetEventObject(frame->SensorToolbar());
        frame->GetEventHandler()->ProcessEvent(click);
    }
    EXPECT_EQ(g_sensorMask, 0xFF);
    PumpFor(500);

    // Closed the way the title bar's close button does it.
    frame->Close();
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.IsEmpty(); }, 5000));
    PumpFor(100);
    const std::string text = capture.Stop();
    ResetSharedState();

    EXPECT_FALSE(HasToolkitComplaint(text)) << "standard error:\n" << text;
}
