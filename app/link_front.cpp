#include "app/link_front.h"

#include <wx/textctrl.h>
#include <wx/timer.h>

#include <cstdio>

#include "app/alarm_display.h"
#include "app/message_boxes.h"
#include "app/reading_into_table.h"
#include "app/shared_state.h"
#include "app/timery.h"
#include "app/window_feeds.h"
#include "app/recording_ui.h"
#include "data/results_grid_table.h"

namespace {

void ShowStatus(const wxString& text) {
    if (g_statusText == nullptr) return;
    g_statusText->Clear();
    g_statusText->WriteText(text);
}

}  // namespace

WindowLinkFront::WindowLinkFront() = default;
WindowLinkFront::~WindowLinkFront() = default;

void WindowLinkFront::OnReading(const Reading& reading, const RecordPosition& recorded) {
    if (!batch_) batch_ = std::make_unique<ResultsUpdate>(ResultsModel());
    StoreReading(reading);
    WindowFeeds::Get().OnReading(reading, recorded);
}

void WindowLinkFront::OnReadingsDone() {
    batch_.reset();
    WindowFeeds::Get().OnReadingsDone();
}

void WindowLinkFront::OnSearchProbe(int comNumber) { ShowStatus(wxString::Format("COM%i", comNumber)); }

// The whole text, not "  OK" appended: the user may have clicked or selected
// in it while the probe waited.
void WindowLinkFront::OnLinkUp(int comNumber, const std::string& devicePath) {
    linkPort_ = comNumber;
    unopened_.clear();
    ShowStatus(wxString::Format("COM%i  OK", comNumber));
    WindowFeeds::Get().OnLinkUp(devicePath);
}

// The status stays what it always was; a user whose thermometer may be on a
// port that could not be opened also learns which port and why.
void WindowLinkFront::OnNotFound() {
    ShowStatus(wxString::FromUTF8("COM nie podłączony"));
    if (unopened_.empty()) return;
    const std::vector<PortOpenFailure> ports = std::move(unopened_);
    unopened_.clear();
    std::string text = "Nie znaleziono termometru. Tych portów szeregowych nie udało się otworzyć:";
    for (const std::string& line : PortsUnopenedByReason(ports)) text += "\n" + line;
    ShowErrorBox(wxString::FromUTF8(text));
}

void WindowLinkFront::OnLinkFailed(const PortOpenFailure& failure) {
    if (failure.error == 0) {
        ShowStatus(wxString::Format(wxString::FromUTF8("COM%i: błąd – nie można uruchomić odbioru danych"),
                                    failure.comNumber));
        return;
    }
    ShowStatus(wxString::FromUTF8("COM nie podłączony"));
    ShowErrorBox(wxString::FromUTF8("Nie udało się otworzyć portu " + PortOpenFailureText(failure)));
}

// Every port passed over goes to standard error; the ones the user can put
// right (permission, another program holding it) also to the message box of
// a search that found nothing.
void WindowLinkFront::OnPortsUnopened(const std::vector<PortOpenFailure>& ports) {
    std::string line = "celsiva: porty szeregowe, których nie udało się otworzyć:";
    for (const std::string& part : PortsUnopenedByReason(ports)) line += " " + part + ";";
    line.back() = '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    unopened_.clear();
    for (const PortOpenFailure& p : ports) {
        const PortOpenProblem problem = ClassifyPortOpenError(p.error);
        if (problem == PortOpenProblem::kPermission || problem == PortOpenProblem::kBusy) unopened_.push_back(p);
    }
}

void WindowLinkFront::OnLineDown() {
    ShowLineState(true);
    WindowFeeds::Get().OnLinkDown();
}
void WindowLinkFront::OnLineUp() {
    ShowLineState(false);
    WindowFeeds::Get().OnLineUp();
}

// Nothing is watched once the link ends (stopped, a file loaded, a new
// search): its alarms end with it, and a later link starts clean.
void WindowLinkFront::OnLinkEnded() {
    WindowFeeds::Get().OnLinkDown();
    Engine::Instance().EndAlarms();
}

// The status text follows the line: "rozłączony" while the adapter is gone,
// "OK" again once the port is open. Only a status text the link wrote is
// changed.
void WindowLinkFront::ShowLineState(bool down) {
    if (g_statusText == nullptr) return;
    const wxString ok = wxString::Format("COM%i  OK", linkPort_);
    const wxString gone = wxString::Format(wxString::FromUTF8("COM%i  rozłączony"), linkPort_);
    if (g_statusText->GetValue() != (down ? ok : gone)) return;
    ShowStatus(down ? gone : ok);
}

void WindowLinkFront::OnRecordingFailed(const RecordingFailure& failure) { ShowRecordingFailure(failure); }

void WindowLinkFront::OnAlarm(const AlarmEvent& event) { AlarmDisplay::Get().OnAlarm(event); }

void WindowLinkFront::ArmSearchTick(int ms) {
    Timery timers;
    timers.StopSearchTimer();
    timers.StartSearchTimer(ms);
}

void WindowLinkFront::CancelSearchTick() { Timery().StopSearchTimer(); }

bool WindowLinkFront::SearchTickPending() const { return g_searchTimer != nullptr && g_searchTimer->IsRunning(); }

void WindowLinkFront::StartDrainTicks(int ms) { Timery().StartDrainTimer(ms); }

void WindowLinkFront::StopDrainTicks() { Timery().StopDrainTimer(); }

void AttachWindowToEngine() {
    // Lives as long as the engine; the configuration is read once, before the first link.
    static WindowLinkFront* const front = [] {
        WindowFeeds::Get().Load();
        return new WindowLinkFront;
    }();
    Engine::Instance().Attach(front, front);
}
