// The engine's search for the thermometer over COM1 to COM254, one probe per
// step.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/engine_state.h"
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

// The probe: ">T", the measurement request without its zero byte.
constexpr unsigned char kProbe[2] = {0x3E, 0x54};

// Any one of these in the answer to the probe identifies the device.
constexpr const char* kDeviceTokens[] = {"T1=", "T2=", "T3=", "T4=", "T5=", "T6=", "T7=", "T8=", "N:", "TIME"};

bool HasDeviceToken(const char* reply) {
    for (const char* token : kDeviceTokens)
        if (std::strstr(reply, token) != nullptr) return true;
    return false;
}

}  // namespace

// Remembers a port whose open failed for any reason other than not existing.
void Engine::NoteOpenFailure(int port) {
    const int err = LastOpenErrno();
    if (err == 0 || err == ENOENT || err == ENODEV) return;
    s_->unopenedPorts.push_back(PortOpenFailure{port, ComDevicePath(port), err});
}

// Tells the front end why ports a user expected were passed over (wrong
// group, another program holding them).
void Engine::ReportUnopenedPorts() {
    if (s_->unopenedPorts.empty()) return;
    const std::vector<PortOpenFailure> ports = std::move(s_->unopenedPorts);
    s_->unopenedPorts.clear();
    if (observer_ != nullptr) observer_->OnPortsUnopened(ports);
}

void Engine::Rearm(std::uint32_t ms) {
    if (timers_ != nullptr) timers_->ArmSearchTick(static_cast<int>(ms));
}

// Looks at what the probed port has answered so far. The probe is decided
// once 20 bytes have come, the time is up, or the line is gone; until then the
// search tick comes back for another look.
void Engine::PollProbe() {
    State& s = *s_;
    const std::uint32_t room = kProbeAnswerBytes - s.replyLength;
    if (room > 0) s.replyLength = static_cast<std::uint16_t>(s.replyLength + s.probe.ReadAvailable(s.reply + s.replyLength, room));
    const std::uint32_t spent = TickCount() - s.phaseStart;
    const bool lineGone = s.probe.WaitInput(0) == CComm::kHangUp;
    if (s.replyLength < kProbeAnswerBytes && spent < kProbeTimeoutMs && !lineGone) {
        Rearm(std::min(kProbePollMs, kProbeTimeoutMs - spent));
        return;
    }
    s.phase = State::SearchPhase::kIdle;

    if (s.replyLength > 0 && HasDeviceToken(s.reply)) {
        s.probe.Close();  // the receive thread opens it again itself
        s.baudIndex = kLinkBaudIndex;
        const auto port = static_cast<std::uint8_t>(s.portNumber & 0xFF);
        ReportUnopenedPorts();
        if (StartLink(port, s.baudIndex, std::string())) {
            if (observer_ != nullptr) observer_->OnLinkUp(s.portNumber, ComDevicePath(s.portNumber));
            if (s.measureWanted) QueueMeasurementRequest();
        } else if (observer_ != nullptr) {
            observer_->OnLinkFailed(PortOpenFailure{s.portNumber, ComDevicePath(s.portNumber), 0});
        }
        s.measureWanted = false;
        return;
    }

    s.probe.Close();
    ++s.portNumber;
    Rearm(kRetryAfterNoAnswerMs);
}

bool Engine::SearchRunning() const {
    return s_->phase != State::SearchPhase::kIdle || (timers_ != nullptr && timers_->SearchTickPending());
}

void Engine::CancelSearchProbe() {
    s_->probe.Close();
    s_->phase = State::SearchPhase::kIdle;
}

void Engine::StartSearch() {
    if (timers_ != nullptr) timers_->CancelSearchTick();
    CancelSearchProbe();
    s_->portNumber = 1;
    SearchStep();
}

// One step: the first (port number 1) ends a running link. Each step probes
// one port that exists and leaves its answer to later steps.
void Engine::SearchStep() {
    State& s = *s_;
    if (s.phase == State::SearchPhase::kProbing) {
        PollProbe();
        return;
    }
    if (s.phase == State::SearchPhase::kEndingLink) {
        // The earlier link's thread is stuck in a slow call and still holds
        // its port; probing now would find that port busy.
        if (s.link.ThreadsAlive() > 0 && TickCount() - s.phaseStart < kOldLinkPatienceMs) {
            Rearm(kRetryAfterReopenFailMs);
            return;
        }
        s.phase = State::SearchPhase::kIdle;
    } else if (s.portNumber == 1) {
        // A new search ends the running link first; its thread must have given
        // the port back before the probe may open it.
        if (timers_ != nullptr) timers_->StopDrainTicks();
        s.unopenedPorts.clear();
        if (!EndLinkAndWait(200, 0)) {
            s.phase = State::SearchPhase::kEndingLink;
            s.phaseStart = TickCount();
            Rearm(kRetryAfterReopenFailMs);
            return;
        }
    }

    CComm& comm = s.probe;
    while (s.portNumber <= kHighestPort) {
        const auto port = static_cast<std::uint8_t>(s.portNumber & 0xFF);
        if (!comm.Open(port, kSearchBaud, 8, 0, 0, 0)) {
            NoteOpenFailure(s.portNumber);
            ++s.portNumber;
            continue;
        }
        if (observer_ != nullptr) observer_->OnSearchProbe(s.portNumber);
        comm.Close();

        if (!comm.Open(port, kSearchBaud, 8, 0, 0, 0)) {
            NoteOpenFailure(s.portNumber);
            Rearm(kRetryAfterReopenFailMs);
            ++s.portNumber;
            return;
        }

        s.link.DropReceived();  // whatever an earlier link left is dropped
        comm.Write(kProbe, sizeof kProbe);

        std::memset(s.reply, 0, sizeof s.reply);
        s.replyLength = 0;
        s.phase = State::SearchPhase::kProbing;
        s.phaseStart = TickCount();
        PollProbe();
        return;
    }

    s.measureWanted = false;
    ReportUnopenedPorts();
    if (observer_ != nullptr) observer_->OnNotFound();
}
