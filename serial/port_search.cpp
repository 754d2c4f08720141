// The search for the thermometer over COM1 to COM254, one probe per step.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/link_state.h"
#include "serial/ccomm.h"
#include "serial/link.h"
#include "platform/os_layer.h"

namespace {

constexpr int kHighestPort = 254;
constexpr std::uint32_t kSearchBaud = 19200;
constexpr std::uint32_t kProbeTimeoutMs = 2000;
constexpr int kRetryAfterNoAnswerMs = 110;
constexpr int kRetryAfterReopenFailMs = 100;
// Bytes of the answer looked at, and how often the search looks for them.
constexpr std::uint32_t kProbeAnswerBytes = 20;
constexpr std::uint32_t kProbePollMs = 20;
// How long a new search waits (without blocking) for the thread of the link it
// ended to give its port back: longer than a stalled write takes to give up.
constexpr std::uint32_t kOldLinkPatienceMs = 7000;
constexpr int kLinkBaudIndex = 4;  // 19200 bit/s

// Any one of these in the answer to the probe identifies the device.
constexpr const char* kDeviceTokens[] = {"T1=", "T2=", "T3=", "T4=", "T5=", "T6=", "T7=", "T8=", "N:", "TIME"};

// Ports of the current search that exist but could not be opened, with the
// reason, for the front end when the search ends. Driving thread only.
std::vector<PortOpenFailure> s_unopenedPorts;

// Remembers a port whose open failed for any reason other than not existing.
void NoteOpenFailure(int port) {
    const int err = LastOpenErrno();
    if (err == 0 || err == ENOENT || err == ENODEV) return;
    s_unopenedPorts.push_back(PortOpenFailure{port, ComDevicePath(port), err});
}

EngineObserver* Observer() { return Engine::Instance().Observer(); }

// Tells the front end why ports a user expected were passed over (wrong
// group, another program holding them).
void ReportUnopenedPorts() {
    if (s_unopenedPorts.empty()) return;
    const std::vector<PortOpenFailure> ports = std::move(s_unopenedPorts);
    s_unopenedPorts.clear();
    if (EngineObserver* const observer = Observer()) observer->OnPortsUnopened(ports);
}

bool HasDeviceToken(const char* reply) {
    for (const char* token : kDeviceTokens)
        if (std::strstr(reply, token) != nullptr) return true;
    return false;
}

// The search's own port while a probe waits for its answer, and that wait.
// The answer is collected by short polls from the search timer's ticks, so
// the window goes on answering while a silent port uses up its two seconds.
// Driving thread only.
enum class SearchPhase { kIdle, kEndingLink, kProbing };
SearchPhase s_phase = SearchPhase::kIdle;
std::uint32_t s_phaseStart = 0;
CComm s_probe;
char s_reply[100] = {};
std::uint16_t s_replyLength = 0;
// The measurement tool was pressed while the search ran: the request goes
// out once the link is up. Driving thread only.
bool s_measureWanted = false;

void Rearm(std::uint32_t ms) {
    if (EngineTimers* const timers = Engine::Instance().Timers()) timers->ArmSearchTick(static_cast<int>(ms));
}

// Looks at what the probed port has answered so far. The probe is decided
// once 20 bytes have come, the time is up, or the line is gone; until then the
// search timer comes back for another look.
void PollProbe() {
    const std::uint32_t room = kProbeAnswerBytes - s_replyLength;
    if (room > 0) s_replyLength = static_cast<std::uint16_t>(s_replyLength + s_probe.ReadAvailable(s_reply + s_replyLength, room));
    const std::uint32_t spent = TickCount() - s_phaseStart;
    const bool lineGone = s_probe.WaitInput(0) == CComm::kHangUp;
    if (s_replyLength < kProbeAnswerBytes && spent < kProbeTimeoutMs && !lineGone) {
        Rearm(std::min(kProbePollMs, kProbeTimeoutMs - spent));
        return;
    }
    s_phase = SearchPhase::kIdle;

    if (s_replyLength > 0 && HasDeviceToken(s_reply)) {
        s_probe.Close();  // the receive thread opens it again itself
        g_baudIndex = kLinkBaudIndex;
        const auto port = static_cast<std::uint8_t>(g_portNumber & 0xFF);
        ReportUnopenedPorts();
        if (StartLink(port, g_baudIndex)) {
            if (EngineObserver* const observer = Observer()) observer->OnLinkUp(g_portNumber, ComDevicePath(g_portNumber));
            if (s_measureWanted) QueueMeasurementRequest();
        } else if (EngineObserver* const observer = Observer()) {
            observer->OnLinkFailed(PortOpenFailure{g_portNumber, ComDevicePath(g_portNumber), 0});
        }
        s_measureWanted = false;
        return;
    }

    s_probe.Close();
    ++g_portNumber;
    Rearm(kRetryAfterNoAnswerMs);
}

}  // namespace

bool SearchRunning() {
    const EngineTimers* const timers = Engine::Instance().Timers();
    return s_phase != SearchPhase::kIdle || (timers != nullptr && timers->SearchTickPending());
}

void MeasureWhenLinked() { s_measureWanted = true; }

void CancelSearchProbe() {
    s_probe.Close();
    s_phase = SearchPhase::kIdle;
}

void SearchStep() {
    if (s_phase == SearchPhase::kProbing) {
        PollProbe();
        return;
    }
    if (s_phase == SearchPhase::kEndingLink) {
        // The earlier link's thread is stuck in a slow call and still holds
        // its port; probing now would find that port busy.
        if (g_rxThreadsAlive.load() > 0 && TickCount() - s_phaseStart < kOldLinkPatienceMs) {
            Rearm(kRetryAfterReopenFailMs);
            return;
        }
        s_phase = SearchPhase::kIdle;
    } else if (g_portNumber == 1) {
        // A new search ends the running link first; its thread must have given
        // the port back before the probe may open it.
        if (EngineTimers* const timers = Engine::Instance().Timers()) timers->StopDrainTicks();
        s_unopenedPorts.clear();
        if (!EndLinkAndWait(200, 0)) {
            s_phase = SearchPhase::kEndingLink;
            s_phaseStart = TickCount();
            Rearm(kRetryAfterReopenFailMs);
            return;
        }
    }

    CComm& comm = s_probe;
    while (g_portNumber <= kHighestPort) {
        const auto port = static_cast<std::uint8_t>(g_portNumber & 0xFF);
        if (!comm.Open(port, kSearchBaud, 8, 0, 0, 0)) {
            NoteOpenFailure(g_portNumber);
            ++g_portNumber;
            continue;
        }
        if (EngineObserver* const observer = Observer()) observer->OnSearchProbe(g_portNumber);
        comm.Close();

        if (!comm.Open(port, kSearchBaud, 8, 0, 0, 0)) {
            NoteOpenFailure(g_portNumber);
            Rearm(kRetryAfterReopenFailMs);
            ++g_portNumber;
            return;
        }

        g_writePos = g_ringStart.load();  // whatever an earlier link left is dropped
        comm.Write(kMeasureRequest, kProbeLength);  // the probe is ">T" without the zero byte

        std::memset(s_reply, 0, sizeof s_reply);
        s_replyLength = 0;
        s_phase = SearchPhase::kProbing;
        s_phaseStart = TickCount();
        PollProbe();
        return;
    }

    s_measureWanted = false;
    ReportUnopenedPorts();
    if (EngineObserver* const observer = Observer()) observer->OnNotFound();
}
