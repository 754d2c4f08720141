// The program itself, end to end, for the tests that run it on Linux and
// under Wine against the simulator: the real application object and window,
// which presses the search tool once it is up, asks for readings with the
// measurement tool until the table holds CELSIVA_DRIVER_READINGS of them
// (default 5), saves the table to CELSIVA_SAVE_TO through the save tool's own
// dialogs, and closes the window. The process then ends as the program's does;
// it exits with 2 when a step does not come within a minute.
#include <cstdio>
#ifdef __linux__
#include <dlfcn.h>
#endif
#include <cstdlib>
#include <functional>

#include <wx/dirdlg.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/testing.h>
#include <wx/timer.h>
#include <wx/toolbar.h>

#include "app/celsiva_app.h"
#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "core/engine.h"
#include "app/obsluga_uart.h"
#include "platform/os_layer.h"
#include "ui/gui_frame.h"

namespace {

// Runs the event loop until done() holds, at most ms milliseconds.
bool PumpUntil(const std::function<bool()>& done, int ms) {
    const std::uint32_t start = TickCount();
    while (!done()) {
        if (TickCount() - start >= static_cast<std::uint32_t>(ms)) return done();
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        while (loop != nullptr && loop->Pending()) loop->Dispatch();
        wxTheApp->ProcessPendingEvents();
        SleepMs(2);
    }
    return true;
}

#ifdef __WXGTK__
// Whether GTK's chooser has loaded its folder (before that it drops a choice
// and has no file name to accept). Its toolkit is already in the process.
bool ChooserReady(wxDialog* dialog) {
    using GetFolder = char* (*)(void*);
    using Free = void (*)(void*);
    static const auto getFolder = reinterpret_cast<GetFolder>(dlsym(RTLD_DEFAULT, "gtk_file_chooser_get_current_folder"));
    static const auto freeText = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "g_free"));
    if (getFolder == nullptr || freeText == nullptr) return true;
    char* folder = getFolder(dialog->m_widget);
    freeText(folder);
    return folder != nullptr;
}
#endif

// The dialogs take a path as the user gives it. GTK's native ones load the
// folder in the background and read the choice when accepted, so the choice
// is made again until it holds; Windows' take it at once.
class ChooseDir : public wxExpectModalBase<wxDirDialog, ChooseDir> {
public:
    explicit ChooseDir(const wxString& dir) : dir_(dir) {}

protected:
    int OnInvoked(wxDirDialog* dialog) const override {
#ifdef __WXGTK__
        PumpUntil([&] { return ChooserReady(dialog); }, 5000);
        dialog->SetPath(dir_);
        PumpUntil([&] { dialog->GTKOnAccept(); return dialog->GetPath() == dir_; }, 5000);
#else
        dialog->SetPath(dir_);
#endif
        return dialog->GetPath() == dir_ ? wxID_OK : wxID_CANCEL;
    }

private:
    wxString dir_;
};

class ChooseFile : public wxExpectModalBase<wxFileDialog, ChooseFile> {
public:
    explicit ChooseFile(const wxString& path) : path_(path) {}

protected:
    int OnInvoked(wxFileDialog* dialog) const override {
#ifdef __WXGTK__
        PumpUntil([&] { return ChooserReady(dialog); }, 5000);
#endif
        int tries = 0;
        PumpUntil([&] {
            if (tries++ % 50 == 0) dialog->SetPath(path_);
            return dialog->GetPath() == path_;
        }, 5000);
        return dialog->GetPath() == path_ ? wxID_OK : wxID_CANCEL;
    }

private:
    wxString path_;
};

void Say(const char* what) {
    std::fprintf(stderr, "save_driver: %s\n", what);
    std::fflush(stderr);
}

class DriverApp : public CelsivaApp {
public:
    bool OnInit() override {
        if (!CelsivaApp::OnInit()) return false;
        const char* to = std::getenv("CELSIVA_SAVE_TO");
        const char* n = std::getenv("CELSIVA_DRIVER_READINGS");
        if (to == nullptr || *to == '\0') {
            Say("CELSIVA_SAVE_TO is not set");
            return false;
        }
        saveTo_ = wxString::FromUTF8(to);
        wanted_ = n != nullptr ? std::atoi(n) : 5;
        CallAfter([this] { Press(kSearchToolId); });
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Step(); });
        timer_.Start(50);
        return true;
    }

private:
    CelsivaFrame* Frame() const { return dynamic_cast<CelsivaFrame*>(GetTopWindow()); }

    void Press(int tool) {
        CelsivaFrame* frame = Frame();
        if (frame == nullptr) return;
        wxCommandEvent ev(wxEVT_COMMAND_TOOL_CLICKED, tool);
        ev.SetEventObject(frame->MainToolbar());
        frame->GetEventHandler()->ProcessEvent(ev);
    }

    void Step() {
        if (++ticks_ > 60 * 20) {
            Say("the readings did not come within a minute");
            std::fflush(nullptr);
            std::_Exit(2);
        }
        // Once the search has found the thermometer, each press of the
        // measurement tool asks for one reading more.
        if (!Engine::Instance().Linked()) return;
        if (g_measureCount < wanted_) {
            if (g_measureCount != askedAt_) {
                askedAt_ = g_measureCount;
                Press(kMeasureToolId);
            }
            return;
        }
        timer_.Stop();
        Say("readings in the table; saving");
        wxFileName file(saveTo_);
        wxTEST_DIALOG(ObslugaUART().SaveMeasurementFile(file.GetPath()), ChooseDir(file.GetPath()),
                      ChooseFile(file.GetFullPath()));
        if (!wxFileName::FileExists(saveTo_)) {
            Say("the save wrote no file");
            std::_Exit(2);
        }
        Say("saved; closing the window");
        Frame()->Close();
    }

    wxTimer timer_;
    wxString saveTo_;
    int wanted_ = 5;
    int askedAt_ = -1;
    int ticks_ = 0;
};

}  // namespace

wxIMPLEMENT_APP(DriverApp);
