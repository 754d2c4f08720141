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
#include "core/engine_parts.h"
#include "core/link_state.h"
#include "serial/ccomm.h"
#include "serial/link.h"
#include "platform/os_layer.h"

namespace {

// Closing is not held up for long: what is still queued is written and synced
// on the way out of the process, within this.
constexpr int kExitWaitMs = 1500;
constexpr int kLinkBaudIndex = 4;  // 19200 bit/s
constexpr std::uint32_t kLinkBaud = 19200;

// The process's recording: made at the first link, one file per link.
struct RecordingState {
    Recording* recording = nullptr;
    bool haveConfig = false;
    Recording::Config config;
    bool enabled = true;
    // Failures reported on the writer thread, told on the driving thread.
    std::mutex failedMutex;
    std::vector<RecordingFailure> failed;
    std::size_t filesTold = 0;

    ~RecordingState() { Finish(); }
    void Finish() {
        // A writer that does not finish in time keeps its object (and the
        // process exits under it).
        if (recording != nullptr && recording->Close(kExitWaitMs)) delete recording;
        recording = nullptr;
    }
};

RecordingState& Rec() {
    static RecordingState state;
    return state;
}

// Tells the observer of the recording's failures and new files since the last tick.
void TellRecordingNews() {
    RecordingState& state = Rec();
    EngineObserver* const observer = Engine::Instance().Observer();
    if (state.recording == nullptr || observer == nullptr) return;
    std::vector<RecordingFailure> failed;
    {
        std::lock_guard<std::mutex> lock(state.failedMutex);
        failed.swap(state.failed);
    }
    for (const RecordingFailure& f : failed) observer->OnRecordingFailed(f);
    const std::vector<std::string> files = state.recording->Files();
    for (; state.filesTold < files.size(); ++state.filesTold) observer->OnRecordingFile(files[state.filesTold]);
}

std::int64_t ClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The alarms: evaluated on the driving thread, told to the observer and
// handed to the command's own thread.
struct AlarmState {
    bool on = false;  // anything configured
    AlarmEvaluator evaluator;
    std::vector<AlarmEvent> events;  // of the reading or tick at hand
    std::string commandLine;
    std::unique_ptr<AlarmCommand> command;
};
AlarmState g_alarms;

void TellAlarmEvents() {
    EngineObserver* const observer = Engine::Instance().Observer();
    for (const AlarmEvent& e : g_alarms.events) {
        if (observer != nullptr) observer->OnAlarm(e);
        if (g_alarms.command != nullptr) g_alarms.command->Post(e);
    }
    g_alarms.events.clear();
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

}  // namespace

void EngineStartRecordingLink() {
    RecordingState& state = Rec();
    if (!state.enabled) return;
    if (state.recording == nullptr) {
        Recording::Config config = state.haveConfig ? state.config : Recording::Config{};
        if (!state.haveConfig) config.dir = RecordingsDirectory();
        config.onFailure = [](const RecordingFailure& failure) {
            std::lock_guard<std::mutex> lock(Rec().failedMutex);
            Rec().failed.push_back(failure);
        };
        state.recording = new Recording(config);
        state.filesTold = 0;
    }
    state.recording->StartLink();
}

const RecordPosition& EngineRecordReading(const Reading& reading) {
    static RecordPosition position;
    RecordingState& state = Rec();
    if (!state.enabled || state.recording == nullptr) {
        position.file.clear();
        return position;
    }
    static std::string bytes;
    bytes.clear();
    AppendRecordBytes(reading, bytes);
    state.recording->Append(bytes.data(), bytes.size(), &position);
    return position;
}

bool EngineEvaluateAlarms(const Reading& reading) {
    if (!g_alarms.on) return false;
    g_alarms.evaluator.OnReading(reading, g_alarms.events);
    return !g_alarms.events.empty();
}

void EngineTellAlarms() { TellAlarmEvents(); }

void EngineAlarmsLinkUp() { g_alarms.evaluator.OnLinkUp(ClockNs(CLOCK_MONOTONIC)); }

void EngineAlarmsLinkEnded() {
    g_alarms.evaluator.OnLinkEnded(ClockNs(CLOCK_REALTIME), g_alarms.events);
    TellAlarmEvents();
}

Engine& Engine::Instance() {
    static Engine* const engine = new Engine;  // the receive thread may outlive exit-time destructors
    return *engine;
}

void Engine::Attach(EngineObserver* observer, EngineTimers* timers) {
    observer_ = observer;
    timers_ = timers;
}

void Engine::SetRecording(const Recording::Config& config) {
    RecordingState& state = Rec();
    if (state.recording != nullptr) {
        state.recording->Close(-1);
        delete state.recording;
        state.recording = nullptr;
    }
    state.config = config;
    state.haveConfig = true;
}

void Engine::SetRecordingEnabled(bool on) { Rec().enabled = on; }

Recording* Engine::CurrentRecording() { return Rec().recording; }

void Engine::FinishRecording() { Rec().Finish(); }

void Engine::EndAlarms() {
    if (!g_alarms.on) return;
    g_alarms.evaluator.EndAll(ClockNs(CLOCK_REALTIME), g_alarms.events);
    TellAlarmEvents();
}

void Engine::SetAlarms(const AlarmSettings& settings, const std::string& command) {
    const bool wasOn = g_alarms.on;
    const int quietBefore = g_alarms.evaluator.Settings().quietSeconds;
    g_alarms.evaluator.Configure(settings);
    g_alarms.on = settings.Any();
    // Nothing left to watch: what runs ends now, not on a reading that is
    // no longer evaluated.
    if (!g_alarms.on) g_alarms.evaluator.EndAll(ClockNs(CLOCK_REALTIME), g_alarms.events);
    // Readings were not followed while the quiet alarm was off: its clock
    // starts now.
    else if (Linked() && (!wasOn || quietBefore <= 0)) g_alarms.evaluator.OnLinkUp(ClockNs(CLOCK_MONOTONIC));
    if (command != g_alarms.commandLine) {
        g_alarms.command.reset();
        g_alarms.commandLine = command;
        if (!command.empty()) {
            AlarmCommandSettings cs;
            cs.command = command;
            g_alarms.command = std::make_unique<AlarmCommand>(cs);
        }
    }
    TellAlarmEvents();
}

void Engine::StartSearch() {
    if (timers_ != nullptr) timers_->CancelSearchTick();
    CancelSearchProbe();
    g_portNumber = 1;
    SearchStep();
}

bool Engine::OpenPort(const std::string& name) {
    if (timers_ != nullptr) timers_->CancelSearchTick();
    CancelSearchProbe();
    if (timers_ != nullptr) timers_->StopDrainTicks();
    // A running link gives its port back first (the port may be this one).
    if (g_linkActive.load() || g_rxThreadsAlive.load() > 0) EndLinkAndWait(200);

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
    if (path.empty() || !probe.OpenPath(path.c_str(), kLinkBaud, 8, 0, 0, 0)) {
        PortOpenFailure failure;
        failure.comNumber = com;
        failure.device = path;
        failure.error = path.empty() ? ENODEV : LastOpenErrno();
        if (failure.error == 0) failure.error = EIO;  // the open failed, whatever it says
        if (observer_ != nullptr) observer_->OnLinkFailed(failure);
        return false;
    }
    probe.Close();  // the receive thread opens it again itself
    g_portNumber = com;
    g_baudIndex = kLinkBaudIndex;
    if (!StartLink(static_cast<std::uint8_t>(com & 0xFF), g_baudIndex, com > 0 ? std::string() : path)) {
        if (observer_ != nullptr) observer_->OnLinkFailed(PortOpenFailure{com, path, 0});
        return false;
    }
    if (observer_ != nullptr) observer_->OnLinkUp(com, path);
    return true;
}

void Engine::RequestMeasurement() {
    if (g_linkActive.load()) QueueMeasurementRequest();
    else if (SearchRunning()) MeasureWhenLinked();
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

int Engine::DrainWakeFd() {
    if (g_drainWakeFd.load() < 0) g_drainWakeFd = WakeFdOpen();
    return g_drainWakeFd.load();
}

void Engine::DrainTick() {
    DrainReceived();
    TellRecordingNews();
    if (g_alarms.on) {
        g_alarms.evaluator.OnTime(ClockNs(CLOCK_REALTIME), ClockNs(CLOCK_MONOTONIC), g_alarms.events);
        TellAlarmEvents();
    }
}

bool Engine::Searching() const { return SearchRunning(); }
bool Engine::Linked() const { return g_linkActive.load(); }
int Engine::Port() const { return g_portNumber; }
