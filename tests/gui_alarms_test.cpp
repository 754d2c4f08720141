// Alarms in the window against the simulator: a sensor's temperature leaves
// its range and comes back; its cells on the rows that came meanwhile are on
// red, the title carries the mark meanwhile, and a notification for the start
// and for the end reaches a real notification server (notification-daemon)
// on this test's own D-Bus session (the program runs under dbus-run-session),
// watched by dbus-monitor. Also the "Alarmy" dialog writing the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <wx/grid.h>
#include <wx/testing.h>

#include "app/alarm_dialog.h"
#include "app/shared_state.h"
#include "app/window_feeds.h"
#include "core/engine.h"
#include "data/results_grid_table.h"
#include "dialog_expect.h"
#include "gui_harness.h"
#include "support/sim_process.h"
#include "support/files.h"
#include "support/wait.h"
#include "support/scratch_dir.h"

namespace {

// A helper program for the whole test run, its output in a file.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& out) {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// The notification server and the bus monitor on this session's bus.
class NotificationBus {
public:
    static NotificationBus& Get() {
        static NotificationBus* const bus = new NotificationBus;  // lives until exit (the children die with us)
        return *bus;
    }
    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    std::string Monitored() const { return ReadFileText(monitorOut_); }

    // The Notify calls seen so far: their wall-clock time (s) and strings.
    struct Call {
        double time = 0;
        std::vector<std::string> strings;  // app name, icon, summary, body
    };
    std::vector<Call> Calls() const {
        std::vector<Call> calls;
        std::istringstream in(Monitored());
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 12, "method call ") == 0) {
                if (line.find("member=Notify") == std::string::npos) continue;
                Call c;
                c.time = std::atof(line.c_str() + line.find("time=") + 5);
                calls.push_back(c);
            } else if (!calls.empty() && line.compare(0, 11, "   string \"") == 0 && calls.back().strings.size() < 4) {
                calls.back().strings.push_back(line.substr(11, line.size() - 12));
            }
        }
        return calls;
    }

private:
    NotificationBus() {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            why_ = "no D-Bus session: run this test under dbus-run-session (as ctest does)";
            return;
        }
        dir_ = scratch_.Path();
        monitorOut_ = dir_ + "/monitor.txt";
        monitor_ = new Child({"/usr/bin/dbus-monitor", "--session",
                              "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"},
                             monitorOut_);
        // It watches once it has given up its own name.
        if (!WaitUntil([this] { return Monitored().find("member=NameLost") != std::string::npos; }, 10000, 20)) {
            why_ = "dbus-monitor did not start: " + Monitored();
            return;
        }
        server_ = new Child({"/usr/lib/notification-daemon/notification-daemon"}, dir_ + "/daemon.txt");
        const bool owned = WaitUntil(
            [] {
                return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                   "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications "
                                   "2>/dev/null | grep -q 'boolean true'") == 0;
            },
            10000, 20);
        if (!owned) {
            why_ = "notification-daemon did not take org.freedesktop.Notifications: " + ReadFileText(dir_ + "/daemon.txt");
            return;
        }
        ready_ = true;
    }

    ScratchDir scratch_{"celsiva-alarm-bus"};  // kept: the bus lives until exit
    std::string dir_, monitorOut_, why_;
    Child* monitor_ = nullptr;
    Child* server_ = nullptr;
    bool ready_ = false;
};

// Passes everything on to the window's front end and keeps the alarms told.
class AlarmRecorder : public EngineObserver {
public:
    explicit AlarmRecorder(EngineObserver* inner) : inner_(inner) {
        timers_ = Engine::Instance().Timers();
        Engine::Instance().Attach(this, timers_);
    }
    ~AlarmRecorder() override { Engine::Instance().Attach(inner_, timers_); }

    void OnReading(const Reading& r, const RecordPosition& at) override { inner_->OnReading(r, at); }
    void OnReadingsDone() override { inner_->OnReadingsDone(); }
    void OnSearchProbe(int com) override { inner_->OnSearchProbe(com); }
    void OnLinkUp(int com, const std::string& path) override { inner_->OnLinkUp(com, path); }
    void OnNotFound() override { inner_->OnNotFound(); }
    void OnLinkFailed(const PortOpenFailure& failure) override { inner_->OnLinkFailed(failure); }
    void OnLineDown() override { inner_->OnLineDown(); }
    void OnLineUp() override { inner_->OnLineUp(); }
    void OnLinkEnded() override { inner_->OnLinkEnded(); }
    void OnRecordingFile(const std::string& path) override { inner_->OnRecordingFile(path); }
    void OnRecordingFailed(const RecordingFailure& f) override { inner_->OnRecordingFailed(f); }
    void OnPortsUnopened(const std::vector<PortOpenFailure>& ports) override { inner_->OnPortsUnopened(ports); }
    void OnAlarm(const AlarmEvent& e) override {
        told.push_back(e);
        inner_->OnAlarm(e);
    }

    std::vector<AlarmEvent> told;

private:
    EngineObserver* inner_;
    EngineTimers* timers_;
};

class ExpectAlarmsDialog : public wxExpectModalBase<AlarmsDialog, ExpectAlarmsDialog> {
public:
    explicit ExpectAlarmsDialog(std::function<int(AlarmsDialog*)> answer) : answer_(std::move(answer)) {}

protected:
    int OnInvoked(AlarmsDialog* dialog) const override { return answer_(dialog); }

private:
    std::function<int(AlarmsDialog*)> answer_;
};

// The error box ("BŁĄD"); its whole text, which the toolkit shows as a
// heading (the first line) and the lines below it.
class ExpectErrorBox : public wxExpectModalBase<wxMessageDialog, ExpectErrorBox> {
public:
    explicit ExpectErrorBox(wxString* text) : text_(text) {}

protected:
    int OnInvoked(wxMessageDialog* dlg) const override {
        EXPECT_EQ(dlg->GetCaption(), wxString::FromUTF8("BŁĄD"));
        *text_ = dlg->GetExtendedMessage().empty() ? dlg->GetMessage()
                                                    : dlg->GetMessage() + "\n" + dlg->GetExtendedMessage();
        return wxID_OK;
    }

private:
    wxString* text_;
};

const wxString kTitle = "Celsiva";
const wxString kMarked = wxString::FromUTF8("ALARM – Celsiva");
constexpr int kT3Column = 4;

class AlarmsTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        ASSERT_TRUE(scratch_.Ok());
        configHome_ = scratch_.Path();
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
        std::filesystem::create_directories(configHome_ + "/celsiva");
    }
    void TearDown() override {
        FrameTest::TearDown();
        WindowFeeds::Get().Use(CelsivaConfig{});  // no alarms for the next test
        unsetenv("XDG_CONFIG_HOME");
    }
    std::string ConfigPath() const { return configHome_ + "/celsiva/celsiva.conf"; }
    void WriteConfig(const std::string& text, mode_t mode = 0644) {
        std::ofstream(ConfigPath()) << text;
        chmod(ConfigPath().c_str(), mode);
    }
    // The search finds the simulator on COM1 and at least n readings come.
    bool SearchAndRead(SimProcess& sim, int n, int timeoutMs = 15000) {
        sim.UseAsComDir();
        ClickTool(kSearchToolId);
        return PumpUntil([n] { return g_measureCount >= n; }, timeoutMs);
    }
    bool CellRed(int row, int col) const {
        return g_resultsTable->GetCellBackgroundColour(row, col) == AlarmCellColour();
    }

    ScratchDir scratch_{"celsiva-alarm-config"};
    std::string configHome_;
};

// The configuration's alarm, read at start: T3 above 30 °C for a while.
TEST_F(AlarmsTest, ALimitCrossedAndBackShowsOnTheCellsTheTitleAndTheDesktop) {
    NotificationBus& bus = NotificationBus::Get();
    ASSERT_TRUE(bus.Ready()) << bus.Why();
    const std::size_t callsBefore = bus.Calls().size();
    WriteConfig("# the tank\n[alarm.t3]\nhigh = 30\n");
    WindowFeeds::Get().Load();
    AlarmRecorder recorder(Engine::Instance().Observer());

    SimProcess sim({"--com", "1", "--auto-ms", "100", "--temps", "3:20,20,20,20,20,20,40,40,40,40,40,40,40,40,20"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    ClickTool(kSearchToolId);
    ASSERT_TRUE(PumpUntil([&] { return frame->GetTitle() == kMarked; }, 15000)) << frame->GetTitle();
    ASSERT_TRUE(PumpUntil([&] { return frame->GetTitle() == kTitle; }, 15000)) << frame->GetTitle();
    ASSERT_TRUE(PumpUntil([] { return g_measureCount >= 20; }, 15000));

    // The cells of T3 on the rows with 40 °C are red; no other cell is.
    int red = 0;
    for (int row = 0; row < g_measureCount; ++row) {
        const bool hot = g_resultsTable->GetCellValue(row, kT3Column).Contains("+40.0");
        red += hot;
        for (int col = 0; col < 10; ++col)
            EXPECT_EQ(CellRed(row, col), hot && col == kT3Column) << "row " << row << " col " << col << ": "
                                                                 << g_resultsTable->GetCellValue(row, col);
    }
    EXPECT_GE(red, 6);

    ASSERT_EQ(recorder.told.size(), 2u);
    EXPECT_TRUE(recorder.told[0].active);
    EXPECT_FALSE(recorder.told[1].active);
    ASSERT_TRUE(PumpUntil([&] { return bus.Calls().size() >= callsBefore + 2; }, 5000)) << bus.Monitored();
    const std::vector<NotificationBus::Call> calls = bus.Calls();
    ASSERT_EQ(calls.size(), callsBefore + 2) << bus.Monitored();
    const NotificationBus::Call& start = calls[callsBefore];
    const NotificationBus::Call& end = calls[callsBefore + 1];
    ASSERT_EQ(start.strings.size(), 4u) << bus.Monitored();
    ASSERT_EQ(end.strings.size(), 4u) << bus.Monitored();
    EXPECT_EQ(start.strings[2], "Alarm T3: za wysoka temperatura");
    EXPECT_EQ(start.strings[3], "T3: 40 °C, górna granica 30 °C");
    EXPECT_EQ(end.strings[2], "Koniec alarmu T3: za wysoka temperatura");
    EXPECT_EQ(end.strings[3], "T3: 20 °C, górna granica 30 °C");

    // From the host's receipt of the reading that crossed the limit to the
    // Notify call on the bus (reported, not judged: the machine is shared).
    const double latencyMs = (start.time - recorder.told[0].timeNs / 1e9) * 1000;
    const double endLatencyMs = (end.time - recorder.told[1].timeNs / 1e9) * 1000;
    std::printf("alarm notification latency: start %.1f ms, end %.1f ms\n", latencyMs, endLatencyMs);
    RecordProperty("start_latency_us", static_cast<int>(latencyMs * 1000));
    EXPECT_GT(latencyMs, 0.0);
}

// The alarms end with the link: a new search or a file loaded ends the one
// that runs (the title is plain again at once), and the next link starts
// clean, so a temperature still too high starts its alarm again.
TEST_F(AlarmsTest, AlarmsEndWithTheLink) {
    WriteConfig("[alarm.t3]\nhigh = 30\n");
    WindowFeeds::Get().Load();
    AlarmRecorder recorder(Engine::Instance().Observer());
    SimProcess sim({"--com", "1", "--auto-ms", "100", "--temps", "3:40"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const auto starts = [&] {
        int n = 0;
        for (const AlarmEvent& e : recorder.told) n += e.active;
        return n;
    };

    struct Case {
        const char* name;
        std::function<void()> endLink;
    };
    const Case cases[] = {
        {"a new search", [&] { ClickTool(kSearchToolId); }},
        {"a file loaded",
         [&] {
             wxTEST_DIALOG(ClickTool(kOpenToolId), wxExpectModal<wxMessageDialog>(wxID_YES),
                           wxExpectModal<wxFileDialog>(wxString(), wxID_CANCEL));
         }},
    };
    ClickTool(kSearchToolId);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int startsBefore = starts();
        ASSERT_TRUE(PumpUntil([&] { return starts() == startsBefore + 1; }, 15000));
        ASSERT_EQ(frame->GetTitle(), kMarked);
        c.endLink();
        EXPECT_EQ(frame->GetTitle(), kTitle);
        ASSERT_FALSE(recorder.told.empty());
        EXPECT_FALSE(recorder.told.back().active);
        EXPECT_EQ(recorder.told.back().sensor, 3);
    }
    // The link after the file: its first hot reading is an alarm again.
    ClickTool(kSearchToolId);
    ASSERT_TRUE(PumpUntil([&] { return frame->GetTitle() == kMarked; }, 15000)) << frame->GetTitle();
    EXPECT_EQ(starts(), 3);
}

// A configuration file with an error is not used, so its alarms are off: the
// window says so at start, naming the file, the line and what is wrong; a
// file without one starts without a word.
TEST_F(AlarmsTest, AConfigurationErrorIsToldAtStart) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> told;  // in the message, in this order; none: no message
    };
    const Case cases[] = {
        {"an unknown key", "[alarm.t3]\nhigh = 30\n\n[recordings]\nkeep_day = 30\n",
         {"Plik konfiguracji zawiera błąd:\n" + ConfigPath() + "\nwiersz 5: nieznany klucz 'keep_day' w [recordings]",
          "\n\nDopóki nie zostanie poprawiony, alarmy są wyłączone"}},
        {"a value out of range", "[alarm.t1]\nhigh = abc\n", {"Plik konfiguracji zawiera błąd:\n" + ConfigPath() + "\nwiersz 2: ", "abc", "alarmy są wyłączone"}},
        {"no error", "[alarm.t3]\nhigh = 30\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(c.text);
        WindowFeeds::Get().Load();
        // The window as the program starts it, with this configuration.
        FrameTest::TearDown();
        if (c.told.empty()) {
            FrameTest::SetUp();  // a message box here would never be answered
            PumpFor(100);
            EXPECT_TRUE(WindowFeeds::Get().Config().sensorAlarms[2].high.has_value());
            continue;
        }
        wxString shown;
        wxTEST_DIALOG(
            {
                FrameTest::SetUp();
                PumpFor(100);
            },
            ExpectMessage(wxString::FromUTF8(c.told.front()), wxString::FromUTF8("Błąd w pliku konfiguracji"),
                          wxOK | wxICON_WARNING, wxID_OK)
                .Prefix());
        std::string text = ExpectMessage::lastMessage.utf8_string();
        std::size_t at = 0;
        for (const std::string& piece : c.told) {
            at = text.find(piece, at);
            EXPECT_NE(at, std::string::npos) << "“" << piece << "” in:\n" << text;
        }
        // Off indeed: nothing of the file is in use.
        for (const SensorAlarmConfig& a : WindowFeeds::Get().Config().sensorAlarms) EXPECT_FALSE(a.high.has_value());
    }
}

// Without alarms in the configuration the same run changes nothing.
TEST_F(AlarmsTest, WithoutAlarmsNothingShows) {
    NotificationBus& bus = NotificationBus::Get();
    ASSERT_TRUE(bus.Ready()) << bus.Why();
    const std::size_t callsBefore = bus.Calls().size();
    WriteConfig("[link]\nport = auto\n");
    WindowFeeds::Get().Load();
    SimProcess sim({"--com", "1", "--auto-ms", "50", "--temps", "3:20,40,40,40,20"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    ASSERT_TRUE(SearchAndRead(sim, 8));
    PumpFor(300);
    EXPECT_EQ(frame->GetTitle(), kTitle);
    for (int row = 0; row < g_measureCount; ++row) EXPECT_FALSE(CellRed(row, kT3Column)) << row;
    EXPECT_EQ(bus.Calls().size(), callsBefore);
}

// Ctrl+Shift+A opens the dialog; OK writes only the alarm keys into the
// file, which stays readable by its owner only, and the alarm holds at once.
TEST_F(AlarmsTest, TheDialogWritesTheFileAndTheAlarmHoldsAtOnce) {
    const std::string before = "# mine\n[link]\nport = COM1\n\n[mqtt]\npassword = sekret\n";
    WriteConfig(before, 0600);
    WindowFeeds::Get().Load();
    bool shown = false;
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = 'A';
    key.SetControlDown(true);
    key.SetShiftDown(true);
    key.SetEventObject(frame);
    wxTEST_DIALOG(frame->GetEventHandler()->ProcessEvent(key), ExpectAlarmsDialog([&](AlarmsDialog* d) {
                      shown = true;
                      EXPECT_EQ(d->GetTitle(), "Alarmy");
                      EXPECT_EQ(d->Field(5, AlarmField::kHysteresis)->GetValue(), "0,5");
                      d->Field(5, AlarmField::kLow)->SetValue("15");
                      d->Field(5, AlarmField::kHysteresis)->SetValue("1,5");
                      d->Field(0, AlarmField::kQuietSeconds)->SetValue("120");
                      EXPECT_TRUE(d->Accept());
                      return wxID_OK;
                  }));
    ASSERT_TRUE(shown);
    EXPECT_EQ(ReadFileText(ConfigPath()), before + "\n[alarms]\nquiet_seconds = 120\n\n[alarm.t5]\nlow = 15\nhysteresis = 1.5\n");
    struct stat st {};
    ASSERT_EQ(stat(ConfigPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(WindowFeeds::Get().Config().sensorAlarms[4].low, 15.0);

    SimProcess sim({"--com", "1", "--auto-ms", "100", "--temps", "5:20,20,10,10,10,10,10,10,10,10"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    ClickTool(kSearchToolId);
    EXPECT_TRUE(PumpUntil([&] { return frame->GetTitle() == kMarked; }, 15000)) << frame->GetTitle();
}

// The table's context menu item opens it too; what cannot be taken is told
// and nothing is written.
TEST_F(AlarmsTest, TheDialogRefusesWhatItCannotTake) {
    const std::string before = "[alarm.t2]\nhigh = 50\n";
    WriteConfig(before);
    WindowFeeds::Get().Load();
    wxString shownText;
    wxCommandEvent item(wxEVT_MENU, kAlarmsDialogId);
    item.SetEventObject(g_resultsTable);
    wxTEST_DIALOG(g_resultsTable->GetEventHandler()->ProcessEvent(item), ExpectAlarmsDialog([&](AlarmsDialog* d) {
                      EXPECT_EQ(d->Field(2, AlarmField::kHigh)->GetValue(), "50");
                      d->Field(2, AlarmField::kLow)->SetValue("60");
                      d->Field(7, AlarmField::kMissing)->SetValue(wxString::FromUTF8("dużo"));
                      EXPECT_FALSE(d->Accept());
                      return wxID_CANCEL;
                  }),
                  ExpectErrorBox(&shownText));
    EXPECT_EQ(shownText.utf8_string(), std::string("T2: dolna granica (60 °C) musi być niższa od górnej (50 °C).\n"
                                            "T7, brak temperatury: „dużo” nie jest liczbą całkowitą od 0 do 1000000."));
    EXPECT_EQ(ReadFileText(ConfigPath()), before);
}

}  // namespace
