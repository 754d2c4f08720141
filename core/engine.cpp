#include "core/engine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <time.h>

#include "core/alarm_command.h"
#include "core/engine_state.h"
#include "core/framing.h"
#include "serial/ccomm.h"
#include "serial/link.h"
#include "platform/os_layer.h"

namespace {

// Closing is not held up for long: what is still queued is written and synced
// on the way out of the process, within this.
constexpr int kExitWaitMs = 1500;
constexpr int kLinkBaudIndex = 4;  // 19200 bit/s

// The measurement request: ">T" and a zero byte.
constexpr unsigned char kMeasureRequest[3] = {0x3E, 0x54, 0x00};

// What a full ring of noise keeps: more than one whole reply (about 110 bytes).
constexpr std::size_t kKeptOfFullRing = 256;

std::int64_t ClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// COM number whose device is path (the same device), 0 when none is.
int ComNumberOf(const std::string& path) {
    const std::string device = RealDevicePath(path);
    if (device.empty()) return 0;
    for (int n = 1; n <= 255; ++n) {
        const std::string com = ComDevicePath(n);
        if (!com.empty() && RealDevicePath(com) == device) return n;
    }
    return 0;
}

// Sensors with a low, high or missing alarm running.
unsigned SensorsInAlarm(const AlarmEvaluator& evaluator) {
    unsigned sensors = 0;
    for (int k = 1; k <= kSensorCount; ++k)
        if (evaluator.Active(k, AlarmKind::kLow) || evaluator.Active(k, AlarmKind::kHigh) ||
            evaluator.Active(k, AlarmKind::kMissing))
            sensors |= 1u << (k - 1);
    return sensors;
}

}  // namespace

LinkHold& LinkHold::operator=(LinkHold&& other) noexcept {
    if (this != &other) {
        Release();
        engine_ = other.engine_;
        other.engine_ = nullptr;
    }
    return *this;
}

void LinkHold::Release() {
    if (engine_ == nullptr) return;
    Engine* const engine = engine_;
    engine_ = nullptr;
    engine->ReleaseHold();
}

Engine::Engine() : s_(std::make_unique<State>()) {}

Engine::~Engine() {
    observer_ = nullptr;
    timers_ = nullptr;
    CancelSearchProbe();
    s_->link.End();
    FinishRecording();
}

Engine& Engine::Instance() {
    static Engine* const engine = new Engine;  // the receive thread may outlive exit-time destructors
    return *engine;
}

Link& Engine::GetLink() { return s_->link; }

void Engine::ClearPort() {
    s_->portNumber = 0;
    s_->baudIndex = 0;
}

void Engine::Attach(EngineObserver* observer, EngineTimers* timers) {
    observer_ = observer;
    timers_ = timers;
}

// Recording.

void Engine::StartRecordingLink() {
    State::RecordingState& state = s_->rec;
    if (!state.enabled) return;
    if (state.recording == nullptr) {
        Recording::Config config = state.haveConfig ? state.config : Recording::Config{};
        if (!state.haveConfig) config.dir = RecordingsDirectory();
        // The writer thread may report after the engine has gone (a close
        // that timed out): it holds the list it reports into.
        config.onFailure = [mutex = state.failedMutex, failed = state.failed](const RecordingFailure& failure) {
            std::lock_guard<std::mutex> lock(*mutex);
            failed->push_back(failure);
        };
        state.recording = new Recording(config);
        state.filesTold = 0;
    }
    state.recording->StartLink();
}

const RecordPosition& Engine::RecordReading(const Reading& reading) {
    State::RecordingState& state = s_->rec;
    if (!state.enabled || state.recording == nullptr) {
        state.position.file.clear();
        return state.position;
    }
    state.bytes.clear();
    AppendRecordBytes(reading, state.bytes);
    state.recording->Append(state.bytes.data(), state.bytes.size(), &state.position);
    return state.position;
}

// Tells the observer of the recording's failures and new files since the last tick.
void Engine::TellRecordingNews() {
    State::RecordingState& state = s_->rec;
    if (state.recording == nullptr || observer_ == nullptr) return;
    std::vector<RecordingFailure> failed;
    {
        std::lock_guard<std::mutex> lock(*state.failedMutex);
        failed.swap(*state.failed);
    }
    for (const RecordingFailure& f : failed) observer_->OnRecordingFailed(f);
    const std::vector<std::string> files = state.recording->Files();
    for (; state.filesTold < files.size(); ++state.filesTold) observer_->OnRecordingFile(files[state.filesTold]);
}

void Engine::SetRecording(const Recording::Config& config) {
    State::RecordingState& state = s_->rec;
    if (state.recording != nullptr) {
        state.recording->Close(-1);
        delete state.recording;
        state.recording = nullptr;
    }
    state.config = config;
    state.haveConfig = true;
}

void Engine::SetRecordingEnabled(bool on) { s_->rec.enabled = on; }

Recording* Engine::CurrentRecording() { return s_->rec.recording; }

void Engine::FinishRecording() {
    State::RecordingState& state = s_->rec;
    // A writer that does not finish in time keeps its object (and the
    // process exits under it).
    if (state.recording != nullptr && state.recording->Close(kExitWaitMs)) delete state.recording;
    state.recording = nullptr;
}

// Alarms.

void Engine::TellAlarmEvents() {
    State::AlarmState& alarms = s_->alarms;
    for (const AlarmEvent& e : alarms.events) {
        if (observer_ != nullptr) observer_->OnAlarm(e);
        if (alarms.command != nullptr) alarms.command->Post(e);
    }
    alarms.events.clear();
}

void Engine::EndAlarms() {
    State::AlarmState& alarms = s_->alarms;
    if (!alarms.on) return;
    alarms.evaluator.EndAll(ClockNs(CLOCK_REALTIME), alarms.events);
    TellAlarmEvents();
}

void Engine::SetAlarms(const AlarmSettings& settings, const std::string& command) {
    State::AlarmState& alarms = s_->alarms;
    const bool wasOn = alarms.on;
    const int quietBefore = alarms.evaluator.Settings().quietSeconds;
    alarms.evaluator.Configure(settings);
    alarms.on = settings.Any();
    // Nothing left to watch: what runs ends now, not on a reading that is
    // no longer evaluated.
    if (!alarms.on) alarms.evaluator.EndAll(ClockNs(CLOCK_REALTIME), alarms.events);
    // Readings were not followed while the quiet alarm was off: its clock
    // starts now.
    else if (Linked() && (!wasOn || quietBefore <= 0)) alarms.evaluator.OnLinkUp(ClockNs(CLOCK_MONOTONIC));
    if (command != alarms.commandLine) {
        alarms.command.reset();
        alarms.commandLine = command;
        if (!command.empty()) {
            AlarmCommandSettings cs;
            cs.command = command;
            alarms.command = std::make_unique<AlarmCommand>(cs);
        }
    }
    TellAlarmEvents();
}

// The link.

bool Engine::StartLink(std::uint8_t port, int baudIndex, const std::string& devicePath) {
    StartRecordingLink();
    s_->pending.clear();
    s_->toldLineDown = false;
    if (timers_ != nullptr) timers_->StartDrainTicks(50);
    if (!s_->link.Start(port, kBaudRates[baudIndex & 7], devicePath)) {
        if (timers_ != nullptr) timers_->StopDrainTicks();
        return false;
    }
    s_->alarms.evaluator.OnLinkUp(ClockNs(CLOCK_MONOTONIC));
    return true;
}

bool Engine::StartLinkOn(int comNumber, int baudIndex) {
    s_->portNumber = comNumber;
    s_->baudIndex = baudIndex;
    return StartLink(static_cast<std::uint8_t>(comNumber & 0xFF), baudIndex, std::string());
}

void Engine::EndLink() {
    if (!s_->link.End()) return;
    if (observer_ != nullptr) observer_->OnLinkEnded();
    s_->alarms.evaluator.OnLinkEnded(ClockNs(CLOCK_REALTIME), s_->alarms.events);
    TellAlarmEvents();
}

bool Engine::EndLinkAndWait(int sleepMs, int waitMs) {
    EndLink();
    SleepMs(static_cast<std::uint32_t>(sleepMs));
    return s_->link.WaitForThreads(waitMs);
}

LinkHold Engine::HoldLink() { return s_->link.Pause() ? LinkHold(this) : LinkHold(); }

bool Engine::LinkHeld() const { return s_->link.HeldPaused(); }

void Engine::ReleaseHold() { s_->link.Resume(); }

void Engine::QueueMeasurementRequest() { s_->link.QueueRequest(kMeasureRequest, sizeof kMeasureRequest); }

bool Engine::OpenPort(const std::string& name) {
    if (timers_ != nullptr) timers_->CancelSearchTick();
    CancelSearchProbe();
    if (timers_ != nullptr) timers_->StopDrainTicks();
    // A running link gives its port back first (the port may be this one).
    if (s_->link.Active() || s_->link.ThreadsAlive() > 0) EndLinkAndWait(200);

    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    int com = 0;
    std::string path;
    if (upper.compare(0, 3, "COM") == 0 && upper.size() > 3 &&
        std::all_of(upper.begin() + 3, upper.end(), [](unsigned char c) { return std::isdigit(c); })) {
        com = std::atoi(upper.c_str() + 3);
        path = com >= 1 && com <= 255 ? ComDevicePath(com) : std::string();
    } else {
        path = name;
        com = ComNumberOf(path);
    }
    CComm probe;
    if (path.empty() || !probe.OpenPath(path.c_str(), kBaudRates[kLinkBaudIndex], 8, 0, 0, 0)) {
        PortOpenFailure failure;
        failure.comNumber = com;
        failure.device = path;
        failure.error = path.empty() ? ENODEV : LastOpenErrno();
        if (failure.error == 0) failure.error = EIO;  // the open failed, whatever it says
        if (observer_ != nullptr) observer_->OnLinkFailed(failure);
        return false;
    }
    probe.Close();  // the receive thread opens it again itself
    s_->portNumber = com;
    s_->baudIndex = kLinkBaudIndex;
    if (!StartLink(static_cast<std::uint8_t>(com & 0xFF), s_->baudIndex, com > 0 ? std::string() : path)) {
        if (observer_ != nullptr) observer_->OnLinkFailed(PortOpenFailure{com, path, 0});
        return false;
    }
    if (observer_ != nullptr) observer_->OnLinkUp(com, path);
    return true;
}

void Engine::RequestMeasurement() {
    if (s_->link.Active()) QueueMeasurementRequest();
    else if (SearchRunning()) s_->measureWanted = true;
}

bool Engine::Stop(int sleepMs) {
    if (timers_ != nullptr) {
        timers_->CancelSearchTick();
        timers_->StopDrainTicks();
    }
    CancelSearchProbe();
    return EndLinkAndWait(sleepMs);
}

void Engine::SearchTick() { SearchStep(); }

int Engine::DrainWakeFd() { return s_->link.DrainWakeFd(); }

void Engine::DrainTick() {
    DrainReceived();
    TellRecordingNews();
    State::AlarmState& alarms = s_->alarms;
    if (alarms.on) {
        alarms.evaluator.OnTime(ClockNs(CLOCK_REALTIME), ClockNs(CLOCK_MONOTONIC), alarms.events);
        TellAlarmEvents();
    }
}

// Tells the observer when the line went away or came back.
void Engine::TellLineState() {
    const bool down = s_->link.LineDown();
    if (down == s_->toldLineDown) return;
    s_->toldLineDown = down;
    if (observer_ == nullptr) return;
    if (down) observer_->OnLineDown();
    else observer_->OnLineUp();
}

// Takes what the receive thread has collected and turns every complete reply
// into a reading: recorded, evaluated for alarms, told to the observer.
void Engine::DrainReceived() {
    // The signal is taken back before the ring is: bytes that come after the
    // take signal again.
    Link& link = s_->link;
    link.ClearDrainWanted();
    if (!link.Active()) return;
    TellLineState();
    std::string& pending = s_->pending;
    if (!link.TakeReceived(pending)) return;

    const auto* const bytes = reinterpret_cast<const unsigned char*>(pending.data());
    const std::size_t count = pending.size();
    State::AlarmState& alarms = s_->alarms;
    bool any = false;
    std::size_t used = FrameReplies(bytes, count, [&](Reading& reading) {
        any = true;
        const RecordPosition& recorded = RecordReading(reading);
        bool told = false;
        if (alarms.on) {
            alarms.evaluator.OnReading(reading, alarms.events);
            told = !alarms.events.empty();
            // The reading carries the sensors in alarm it leaves behind, so
            // a front end marks the row it stores.
            reading.alarmSensors = SensorsInAlarm(alarms.evaluator);
        }
        if (observer_ != nullptr) observer_->OnReading(reading, recorded);
        if (told) TellAlarmEvents();
    });
    if (any && observer_ != nullptr) observer_->OnReadingsDone();
    // As many bytes as the ring holds without a complete reply are line
    // noise: give up all but the newest, where a reply may begin.
    if (used == 0 && count >= static_cast<std::size_t>(kRingCapacity)) used = count - kKeptOfFullRing;
    // Whatever follows the last complete reply is the beginning of the next
    // one, where the next tick goes on from.
    pending.erase(0, used);
}

bool Engine::Searching() const { return SearchRunning(); }
bool Engine::Linked() const { return s_->link.Active(); }
int Engine::Port() const { return s_->portNumber; }
int Engine::BaudIndex() const { return s_->baudIndex; }
