// The window "Historia" over a small store its own writer filled, as the
// window records: Ctrl+H opens it, the presets and the from–to choice set the
// range, the legend switches sensors, PNG and CSV exports of the view.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/grid.h>
#include <wx/image.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "core/sensor_value.h"
#include "app/history_frame.h"
#include "app/shared_state.h"
#include "app/window_feeds.h"
#include "chart/wykresy.h"
#include "app/recording_ui.h"
#include "dialog_expect.h"
#include "gui_harness.h"
#include "outputs/history_output.h"
#include "support/scratch_dir.h"

namespace {

constexpr std::int64_t kHourMs = 3600 * 1000;
constexpr std::int64_t kStepMs = 60 * 1000;   // a reading a minute
// 4320 readings. The number divides by three, so each day holds exactly 1440 and the gap of sensor
// 2 is one full day.
constexpr int kReadings = 3 * 24 * 60;        // over the last three days

// Points the process-wide feeds at a scratch directory for each test, so the history store starts
// empty. A test calls FillStore when it needs readings; now_ and first_ stay 0 until then.
class HistoryWindowTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        ASSERT_TRUE(scratch_.Ok());
        dir_ = scratch_.Path();
        CelsivaConfig config;
        config.recordings.directory = dir_;
        WindowFeeds::Get().Use(config);
        ASSERT_NE(WindowFeeds::Get().History(), nullptr);
        EXPECT_EQ(WindowFeeds::Get().HistoryPath(), dir_ + "/history.sqlite");
    }
    void TearDown() override {
        // The history window goes first and the pump lets the toolkit delete it, while the feeds
        // still have the store it shows. Only then are the feeds and the recording settings, which
        // outlive this fixture, put back to their defaults for the next test.
        if (HistoryFrame* h = OpenHistoryFrame()) h->Destroy();
        PumpFor(20);
        WindowFeeds::Get().Use(CelsivaConfig{});
        ConfigureProcessRecording(DefaultRecordingConfig());
        FrameTest::TearDown();
    }
    // Readings handed to the window's feeds as the engine hands recorded ones:
    // the last at now, one a minute, sensor 1 a slow wave, sensor 2 absent for the middle day.
    void FillStore() {
        now_ = HistoryNowMs();
        // There are kReadings - 1 steps between the first and the last reading, so the last one
        // falls exactly on now_.
        first_ = now_ - (kReadings - 1) * kStepMs;
        for (int i = 0; i < kReadings; ++i) {
            Reading r;
            r.cells[0] = "N:" + std::to_string(i);
            r.cells[1] = "Time:" + std::to_string(i);
            char t[32];
            // i / 60 is a whole number, so the value changes once an hour: 20.0 in the first hour,
            // 0.25 more in each later one up to 22.75 in the twelfth, then back to 20.0. The CSV
            // test relies on the first ten readings all being 20.
            std::snprintf(t, sizeof t, "T1=+%.1fC", 20.0 + 3.0 * ((i / 60) % 12) / 12.0);
            r.cells[2] = t;
            // Leaves the cell empty for i from 1440 to 2879.
            if (i < kReadings / 3 || i >= 2 * kReadings / 3) r.cells[3] = "T2=+15.0C";
            r.receivedNs = (first_ + i * kStepMs) * 1000000;
            // Decodes the temperatures from the cell texts, so it has to come after the cells are
            // filled.
            DecodeTemperatures(r);
            RecordPosition p;
            p.file = "celsiva-20270101-000000.txt";
            p.index = static_cast<std::uint32_t>(i);
            WindowFeeds::Get().OnReading(r, p);
        }
        // The tests query the store right after this, so the rows must be written by then. A
        // failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(WindowFeeds::Get().History()->WaitWritten(30000));
    }
    // Returns null if no window came up, so callers must check. An ASSERT cannot be used here
    // because the function returns a value.
    HistoryFrame* OpenWithCtrlH() {
        // The simulator types into whatever has the keyboard focus, so the frame is raised, the
        // table focused and the events pumped before the key is sent.
        frame->Raise();
        g_resultsTable->SetFocus();
        PumpFor(50);
        wxUIActionSimulator sim;
        sim.Char('h', wxMOD_CONTROL);
        EXPECT_TRUE(PumpUntil([] { return OpenHistoryFrame() != nullptr; }, 5000));
        HistoryFrame* h = OpenHistoryFrame();
        if (h != nullptr) PumpUntil([h] { return h->IsShownOnScreen(); }, 5000);
        return h;
    }
    template <class T>
    T* Find(HistoryFrame* h, const char* name) {
        // Gives null both when no window below h has this name and when it is of another class
        // than T.
        return dynamic_cast<T*>(wxWindow::FindWindowByName(name, h));
    }

    ScratchDir scratch_{"celsiva-history"};
    std::string dir_;
    std::int64_t now_ = 0, first_ = 0;
};

TEST_F(HistoryWindowTest, CtrlHOpensItAndThePresetsSetTheRange) {
    FillStore();
    HistoryFrame* h = OpenWithCtrlH();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->GetTitle(), "Historia");
    ASSERT_TRUE(h->HasHistory());
    // It opens on the last 24 hours.
    EXPECT_EQ(h->View().toMs - h->View().fromMs, 24 * kHourMs);
    // Only a lower bound can be checked: the clock has moved on since FillStore took now_.
    EXPECT_GE(h->View().toMs, now_);
    wxChoice* preset = Find<wxChoice>(h, "historyPreset");
    ASSERT_NE(preset, nullptr);
    struct Case {
        const char* name;
        std::int64_t spanMs;  // 0: from the first reading
    } const cases[] = {{"ostatnia godzina", kHourMs}, {"7 dni", 7 * 24 * kHourMs}, {"30 dni", 30 * 24 * kHourMs},
                       {"wszystko", 0}, {"24 godziny", 24 * kHourMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = preset->FindString(wxString::FromUTF8(c.name));
        ASSERT_NE(n, wxNOT_FOUND);
        preset->SetSelection(n);
        // SetSelection sends no event, so the choice event a user would cause is built and sent by
        // hand. ProcessEvent returns after the handler has run, and the view can be checked at
        // once.
        wxCommandEvent ev(wxEVT_CHOICE, preset->GetId());
        ev.SetEventObject(preset);
        ev.SetInt(n);
        preset->GetEventHandler()->ProcessEvent(ev);
        if (c.spanMs > 0)
            EXPECT_EQ(h->View().toMs - h->View().fromMs, c.spanMs);
        else
            EXPECT_EQ(h->View().fromMs, first_);
        EXPECT_GE(h->View().toMs, now_);
        // The fields show the range: from its start, to now (empty).
        EXPECT_EQ(Find<wxTextCtrl>(h, "historyFrom")->GetValue().utf8_string(), HistoryFieldText(h->View().fromMs));
        EXPECT_TRUE(Find<wxTextCtrl>(h, "historyTo")->GetValue().empty());
    }
    // From a local day's start to now (an empty "do").
    const std::time_t day = static_cast<std::time_t>((now_ - 24 * kHourMs) / 1000);
    std::tm tm{};
    localtime_r(&day, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // -1 lets mktime find out whether daylight saving time holds at that midnight; the flag taken
    // over from the time of day could be wrong on a changeover day.
    tm.tm_isdst = -1;
    const std::int64_t midnight = static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
    // ChangeValue sends no event, so the range is taken from the fields only when the button is
    // clicked below. The date has no time of day and is expected to mean local midnight.
    Find<wxTextCtrl>(h, "historyFrom")->ChangeValue(text);
    Find<wxTextCtrl>(h, "historyTo")->ChangeValue("");
    wxButton* show = Find<wxButton>(h, "historyShow");
    wxCommandEvent click(wxEVT_BUTTON, show->GetId());
    click.SetEventObject(show);
    show->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(h->View().fromMs, midnight);
    EXPECT_GE(h->View().toMs, now_);
    // Escape: the whole range.
    h->Raise();
    Find<wxWindow>(h, "historyPlot")->SetFocus();
    PumpFor(50);
    wxUIActionSimulator sim;
    sim.Char(WXK_ESCAPE);
    // The simulated key arrives through the event loop, so the result is waited for and not
    // checked directly.
    EXPECT_TRUE(PumpUntil([&] { return h->View().fromMs == first_; }, 5000));
}

TEST_F(HistoryWindowTest, TheWheelZoomsAtThePointerAndADragPans) {
    FillStore();
    HistoryFrame* h = OpenWithCtrlH();
    ASSERT_NE(h, nullptr);
    wxWindow* plot = Find<wxWindow>(h, "historyPlot");
    ASSERT_NE(plot, nullptr);
    // Sends one mouse event straight to the plot at half its height, without moving the real
    // pointer. With a delta of 120, a rotation of 120 is one notch of the wheel.
    const auto mouse = [&](wxEventType type, int x, int wheel = 0, bool left = false) {
        wxMouseEvent e(type);
        e.SetEventObject(plot);
        e.m_x = x;
        e.m_y = plot->GetClientSize().y / 2;
        e.m_wheelRotation = wheel;
        e.m_wheelDelta = 120;
        e.m_leftDown = left;
        plot->GetEventHandler()->ProcessEvent(e);
    };
    h->ShowPreset(HistoryPreset::kDay);
    const HistoryView day = h->View();
    const int x = plot->GetClientSize().x / 2;
    mouse(wxEVT_MOUSEWHEEL, x, 120);
    const HistoryView in = h->View();
    // One notch forward leaves 0.8 of the span: 86,400,000 ms become 69,120,000. The 2 ms allow
    // for rounding the two ends.
    EXPECT_NEAR(static_cast<double>(in.toMs - in.fromMs), 0.8 * static_cast<double>(day.toMs - day.fromMs), 2);
    EXPECT_GT(in.fromMs, day.fromMs);
    EXPECT_LT(in.toMs, day.toMs);  // zoomed in around the middle: no longer ends now
    // A drag to the right by a tenth of the plot shows earlier times.
    mouse(wxEVT_LEFT_DOWN, x, 0, true);
    mouse(wxEVT_MOTION, x + 100, 0, true);
    mouse(wxEVT_LEFT_UP, x + 100);
    EXPECT_LT(h->View().fromMs, in.fromMs);
    // Panning moves both ends by the same amount, so the span must match to the millisecond.
    EXPECT_EQ(h->View().toMs - h->View().fromMs, in.toMs - in.fromMs);
    // A double click: everything.
    mouse(wxEVT_LEFT_DCLICK, x);
    EXPECT_EQ(h->View().fromMs, first_);
}

// Answers the file dialog in place of a user: checks its message, picks the filter and the path,
// and makes the dialog return OK. wxTEST_DIALOG calls OnInvoked instead of showing the dialog.
class ExpectSave : public wxExpectModalBase<wxFileDialog, ExpectSave> {
public:
    ExpectSave(const wxString& message, const wxString& path, int filter = 0)
        : m_message(message), m_path(path), m_filter(filter) {}

protected:
    int OnInvoked(wxFileDialog* dlg) const override {
        EXPECT_EQ(dlg->GetMessage(), m_message);
        dlg->SetFilterIndex(m_filter);
        ChooseFile(dlg, m_path);
        return wxID_OK;
    }

private:
    wxString m_message, m_path;
    int m_filter;
};

// Pixels of exactly a colour.
int CountColour(const wxImage& image, const wxColour& c) {
    int n = 0;
    // The image data is three bytes a pixel, red, green and blue, without padding between rows.
    // Blended pixels at the edge of a smoothed line do not match and are not counted.
    const unsigned char* p = image.GetData();
    for (int i = 0; i < image.GetWidth() * image.GetHeight(); ++i, p += 3)
        n += p[0] == c.Red() && p[1] == c.Green() && p[2] == c.Blue();
    return n;
}

TEST_F(HistoryWindowTest, PngExportWritesTheViewAndTheLegendSwitchesSensors) {
    FillStore();
    HistoryFrame* h = OpenWithCtrlH();
    ASSERT_NE(h, nullptr);
    wxButton* png = Find<wxButton>(h, "historyPng");
    ASSERT_NE(png, nullptr);
    // The name is given to the dialog without an extension and the file is read back with ".png",
    // so this also checks that the export adds it. If loading fails, the returned image is not
    // valid.
    const auto save = [&](const std::string& name) {
        wxCommandEvent click(wxEVT_BUTTON, png->GetId());
        click.SetEventObject(png);
        wxTEST_DIALOG(png->GetEventHandler()->ProcessEvent(click),
                      ExpectSave(wxString::FromUTF8("Zapis historii do pliku PNG"), dir_ + "/" + name));
        wxImage image;
        EXPECT_TRUE(image.LoadFile(dir_ + "/" + name + ".png", wxBITMAP_TYPE_PNG)) << name;
        return image;
    };
    const wxImage both = save("historia");
    ASSERT_TRUE(both.IsOk());
    const wxSize plot = Find<wxWindow>(h, "historyPlot")->GetClientSize();
    // The picture is as wide as the plot on screen, but at least 400 pixels.
    EXPECT_EQ(both.GetWidth(), std::max(plot.x, 400));
    EXPECT_GT(CountColour(both, CurveColour(0)), 100);
    EXPECT_GT(CountColour(both, CurveColour(1)), 100);
    // Sensor 2 switched off: its curve goes, sensor 1's stays.
    wxCheckBox* box = Find<wxCheckBox>(h, "historySensor2");
    ASSERT_NE(box, nullptr);
    // SetValue changes the box without an event, so the click is sent by hand; the 0 in it is the
    // unticked state the handler can read.
    box->SetValue(false);
    wxCommandEvent ev(wxEVT_CHECKBOX, box->GetId());
    ev.SetEventObject(box);
    ev.SetInt(0);
    box->GetEventHandler()->ProcessEvent(ev);
    const wxImage one = save("jeden");
    EXPECT_GT(CountColour(one, CurveColour(0)), 100);
    // Zero, not just fewer: nothing else in the picture may use the colour of a sensor that is
    // switched off.
    EXPECT_EQ(CountColour(one, CurveColour(1)), 0);
}

TEST_F(HistoryWindowTest, CsvOfTheReadingsAndOfTheBucketsInView) {
    FillStore();
    HistoryFrame* h = OpenWithCtrlH();
    ASSERT_NE(h, nullptr);
    // The end of the range is not part of it: the reading at exactly first_ + 10 minutes is left
    // out, which gives ten readings and, with the header, eleven lines.
    h->ShowRange({first_, first_ + 10 * kStepMs});  // the first ten readings
    std::string error;
    ASSERT_TRUE(h->SaveCsv(dir_ + "/odczyty.csv", false, true, &error)) << error;
    std::ifstream in(dir_ + "/odczyty.csv");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "czas;numer;czujnik1;czujnik2;czujnik3;czujnik4;czujnik5;czujnik6;czujnik7;czujnik8\r");
    // The line starts with a time that differs from run to run, so only the rest is looked for:
    // number 0, 20 and 15 degrees, then six empty fields for the sensors without a value. Lines
    // end in "\r\n" and getline leaves the "\r".
    EXPECT_NE(lines[1].find(";0;20;15;;;;;;\r"), std::string::npos) << lines[1];
    EXPECT_NE(lines[10].find(";9;20;15;;;;;;\r"), std::string::npos) << lines[10];
    // The buckets of the whole range: per sensor, counts that add up to the readings.
    h->ShowPreset(HistoryPreset::kAll);
    ASSERT_TRUE(h->SaveCsv(dir_ + "/przedzialy.csv", true, false, &error)) << error;
    std::ifstream buckets(dir_ + "/przedzialy.csv");
    ASSERT_TRUE(std::getline(buckets, line));
    EXPECT_EQ(line, "początek,czujnik,min,max,średnia,liczba\r");
    // Indexed by the sensor number 1 to 8; element 0 stays unused.
    long counts[9] = {};
    while (std::getline(buckets, line)) {
        const std::size_t a = line.find(",czujnik");
        ASSERT_NE(a, std::string::npos) << line;
        // ",czujnik" is eight characters long, so the sensor's digit stands at a + 8.
        const int sensor = line[a + 8] - '0';
        ASSERT_TRUE(sensor >= 1 && sensor <= 8) << line;
        // The count is the last field, after the last comma; atol stops at the "\r" behind it.
        counts[sensor] += std::atol(line.substr(line.rfind(',') + 1).c_str());
    }
    EXPECT_EQ(counts[1], kReadings);
    // Sensor 2 lacks the middle day: 4320 - (2880 - 1440) = 2880 readings.
    EXPECT_EQ(counts[2], kReadings - (2 * kReadings / 3 - kReadings / 3));
}

TEST_F(HistoryWindowTest, TheTablesAndTheChartsMenuItemOpensIt) {
    // The same command is sent to the table and to the chart, each of which must open the window
    // by itself.
    for (wxWindow* on : {static_cast<wxWindow*>(g_resultsTable), static_cast<wxWindow*>(g_chartPanel)}) {
        ASSERT_NE(on, nullptr);
        ASSERT_EQ(OpenHistoryFrame(), nullptr);
        wxCommandEvent menu(wxEVT_MENU, kHistoryWindowId);
        menu.SetEventObject(on);
        on->GetEventHandler()->ProcessEvent(menu);
        ASSERT_NE(OpenHistoryFrame(), nullptr);
        EXPECT_TRUE(OpenHistoryFrame()->IsShown());
        // A second time brings the same window forward.
        HistoryFrame* first = OpenHistoryFrame();
        on->GetEventHandler()->ProcessEvent(menu);
        EXPECT_EQ(OpenHistoryFrame(), first);
        first->Close();
        // The window goes away only while events are pumped. Without the wait the next round would
        // still find it open and fail its first check.
        PumpUntil([] { return OpenHistoryFrame() == nullptr; }, 2000);
    }
}

TEST_F(HistoryWindowTest, WithoutHistoryItSaysHowItFills) {
    HistoryFrame* h = OpenWithCtrlH();
    ASSERT_NE(h, nullptr);
    // SetUp has already made sure that a store exists, so this is about readings in it, not about
    // the store itself.
    EXPECT_FALSE(h->HasHistory());
    // Readings come: the live timer finds them.
    FillStore();
    // Nothing is clicked in between: the open window has to notice the new readings on its own.
    EXPECT_TRUE(PumpUntil([h] { return h->HasHistory(); }, 15000));
}

}  // namespace
