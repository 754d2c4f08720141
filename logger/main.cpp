// celsiva-logger: the engine without a window. It finds the thermometer (or
// opens the port it is given), records every reading as the window does,
// hands the readings to the outputs that are switched on, and answers to
// systemd (readiness, watchdog, SIGTERM, SIGHUP).
#include <poll.h>
#include <unistd.h>
#include <wx/init.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/alarm_command.h"
#include "core/device_id.h"
#include "core/engine.h"
#include "core/plain_loop.h"
#include "core/recording.h"
#include "logger/command_line.h"
#include "logger/history_command.h"
#include "logger/log.h"
#include "logger/recordings_dir.h"
#include "logger/signals.h"
#include "logger/systemd_notify.h"
#include "outputs/history_output.h"
#include "outputs/output_http.h"
#include "outputs/output_line_protocol.h"
#include "outputs/mqtt_settings_from_config.h"
#include "outputs/output_mqtt.h"
#include "outputs/output_prometheus.h"
#include "serial/os_layer.h"

namespace {

// The loop waits for a signal, a drain or the next thing due; at most this
// long, so that a clock that jumps cannot hold anything up for longer.
constexpr int kLoopStepMs = 60000;
// After a search that found nothing, or a named port that could not be
// opened, the next try comes this much later.
constexpr int kRetryAfterMs = 10000;
// Retention runs when a link starts and then once a day.
constexpr std::int64_t kRetentionEveryUs = 24LL * 3600 * 1000000;
// SIGTERM: the port is let go within kStopLinkMs, the recording syncs what
// it holds (the engine bounds that to 1.5 s) and the outputs get the rest of
// the two seconds systemd is promised.
constexpr int kStopLinkMs = 50;
constexpr int kStopOutputsMs = 300;

void Log(LogLevel level, const std::string& text) { LogLine(level, text); }

// The outputs' and the recording's lines, which carry the program's name for the window's
// standard error: here the journal names the program, and a line that says
// a connection is (back) up is news, not a warning.
void OutputLog(const std::string& line) {
    const std::string text = line.compare(0, 9, "celsiva: ") == 0 ? line.substr(9) : line;
    const bool good = text.find("połączono z") != std::string::npos || text.find("znów zapisany") != std::string::npos ||
                      text.find("znów działa") != std::string::npos ||
                      text.find("znów zapisywana") != std::string::npos ||
                      text.find("uzupełniono z nagrań") != std::string::npos ||
                      text.find("historia: usunięto przedziały") != std::string::npos ||
                      (text.find("historia: baza ") != std::string::npos && text.find(" otwarta") != std::string::npos);
    LogLine(good ? LogLevel::kNotice : LogLevel::kWarning, text);
}

std::string PortName(const PortSetting& port) {
    return port.kind == PortSetting::Kind::kCom ? "COM" + std::to_string(port.com) : port.path;
}

// Milliseconds as seconds for the log: "5", "0.5", "2.25".
std::string SecondsText(int ms) {
    std::string out = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string frac = std::to_string(1000 + ms % 1000).substr(1);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out;
}

// The alarms the configuration sets, for the discovery: bit 0 the quiet
// alarm, bit k sensor k.
unsigned AlarmSensors(const CelsivaConfig& config) {
    unsigned bits = config.alarms.quietSeconds > 0 ? 1u : 0u;
    for (int k = 1; k <= kSensorCount; ++k) {
        const SensorAlarmConfig& a = config.sensorAlarms[k - 1];
        if (a.low || a.high || a.missingReadings > 0) bits |= 1u << k;
    }
    return bits;
}

class Logger : public EngineObserver {
public:
    Logger(const LoggerOptions& options, CelsivaConfig config, std::string recordingsDir)
        : options_(options), config_(std::move(config)), recordingsDir_(std::move(recordingsDir)) {}

    int Run(SignalWatch& signals);

    // EngineObserver
    void OnReading(const Reading& reading, const RecordPosition& recorded) override {
        ++readings_;
        lastHeardUs_ = MonotonicUs();
        if (silent_) {
            silent_ = false;
            Log(LogLevel::kNotice, "łącze znów odpowiada: termometr przysłał odczyt");
            for (auto& output : outputs_) output->OnLinkUp();
        }
        if (LogEnabled(LogLevel::kDebug)) {
            std::string line = "odczyt";
            for (const std::string& cell : reading.cells) line += " " + cell;
            Log(LogLevel::kDebug, line);
        }
        if (history_) history_->OnReading(reading, recorded);
        if (http_) http_->OnReading(reading, recorded);
        for (auto& output : outputs_) output->OnReading(reading, recorded);
    }
    void OnReadingsDone() override { movedReadings_ = true; }
    void OnSearchProbe(int com) override { Log(LogLevel::kDebug, "wyszukiwanie: próba COM" + std::to_string(com)); }
    void OnLinkUp(int com, const std::string& devicePath) override {
        std::string where = com > 0 ? "COM" + std::to_string(com) : std::string();
        if (!devicePath.empty()) where += (where.empty() ? "" : " ") + ("(" + devicePath + ")");
        Log(LogLevel::kNotice, "łącze nawiązane: " + where);
        devicePath_ = devicePath;
        linked_ = true;
        lineDown_ = false;
        silent_ = false;
        lastHeardUs_ = MonotonicUs();
        failedAtUs_ = 0;
        wake_ = true;  // the first request goes out now, not when the loop's wait ends
        StartOutputs(DeviceIdFor(config_, devicePath_), devicePath_);
        if (http_) {
            http_->SetDevice(DeviceIdFor(config_, devicePath_));
            http_->OnLinkUp();
        }
        for (auto& output : outputs_) output->OnLinkUp();
        ApplyRetentionNow();
        Ready("łącze nawiązane: " + where);
    }
    void OnNotFound() override {
        Log(LogLevel::kWarning, "wyszukiwanie: brak termometru na COM1 do COM254; kolejna próba za " +
                                    std::to_string(kRetryAfterMs / 1000) + " s");
        failedAtUs_ = MonotonicUs();
        wake_ = true;
        Ready("termometr jeszcze nie znaleziony");
    }
    void OnLinkFailed(const PortOpenFailure& failure) override {
        Log(LogLevel::kError, "nie można otworzyć " + PortOpenFailureText(failure) + "; kolejna próba za " +
                                  std::to_string(kRetryAfterMs / 1000) + " s");
        failedAtUs_ = MonotonicUs();
        wake_ = true;
        Ready("nie można otworzyć " + PortOpenFailureName(failure));
    }
    void OnLineDown() override {
        lineDown_ = true;
        silent_ = false;
        Log(LogLevel::kWarning, "łącze utracone: adapter odłączony; oczekiwanie na jego powrót");
        if (http_) http_->OnUnplugged();
        for (auto& output : outputs_) output->OnLinkDown();
    }
    void OnLineUp() override {
        lineDown_ = false;
        lastHeardUs_ = MonotonicUs();
        Log(LogLevel::kNotice, "łącze przywrócone: adapter znów podłączony");
        if (http_) http_->OnLinkUp();
        for (auto& output : outputs_) output->OnLinkUp();
    }
    void OnLinkEnded() override {
        if (!linked_) return;
        linked_ = false;
        silent_ = false;
        Log(LogLevel::kNotice, "łącze zakończone");
        if (http_) http_->OnLinkDown();
        for (auto& output : outputs_) output->OnLinkDown();
    }
    void OnRecordingFile(const std::string& path) override {
        runningFile_ = path;
        Log(LogLevel::kNotice, "nagrywanie do pliku " + path);
        if (http_) http_->OnRecordingFile(path);
    }
    void OnRecordingFailed(const RecordingFailure& failure) override {
        Log(LogLevel::kError, "nie można nagrywać do " + failure.path + ": " + failure.reason + "; pomiary trwają dalej");
    }
    void OnAlarm(const AlarmEvent& event) override {
        Log(LogLevel::kWarning, AlarmEventText(event));
        if (http_) http_->OnAlarm(event);
        for (auto& output : outputs_) output->OnAlarm(event);
    }
    // Permission and busy are what a user can put right: warnings; the rest
    // (a UART without hardware answers every open with EIO) for whoever asks.
    void OnPortsUnopened(const std::vector<PortOpenFailure>& ports) override {
        std::vector<PortOpenFailure> fixable, other;
        for (const PortOpenFailure& p : ports) {
            const PortOpenProblem problem = ClassifyPortOpenError(p.error);
            (problem == PortOpenProblem::kPermission || problem == PortOpenProblem::kBusy ? fixable : other).push_back(p);
        }
        const auto say = [](LogLevel level, const std::vector<PortOpenFailure>& list) {
            if (list.empty()) return;
            std::string line = "wyszukiwanie: nie udało się otworzyć";
            for (const std::string& part : PortsUnopenedByReason(list)) line += " " + part + ";";
            line.pop_back();
            Log(level, line);
        };
        say(LogLevel::kWarning, fixable);
        say(LogLevel::kInfo, other);
    }

private:
    void StartLink();
    // The outputs under this device id; running under another, they start again under this one.
    void StartOutputs(const std::string& device, const std::string& devicePath);
    // The device id as far as it is known before a link: configured, or the
    // adapter's name of the configured port (empty for a search).
    std::string DeviceIdBeforeLink() const;
    std::string PortPathBeforeLink() const;
    void StopOutputs();
    void RestartOutputs(bool mqtt, bool lineProtocol, bool prometheus);
    void CheckSilence(std::uint64_t now);
    RetentionResult ApplyRetentionNow();
    void Ready(const std::string& status) {
        if (!ready_) {
            ready_ = true;
            notifier_.Ready(status);
        } else {
            notifier_.Status(status);
        }
    }
    void Reload();

    LoggerOptions options_;
    CelsivaConfig config_;
    std::string recordingsDir_;
    SystemdNotifier notifier_;
    PlainEngineLoop loop_;
    std::vector<std::unique_ptr<Output>> outputs_;
    std::vector<std::unique_ptr<Output>> retired_;  // outputs a reload replaced
    std::unique_ptr<HistoryOutput> history_;  // from the start: it catches up before the first reading
    std::unique_ptr<HttpOutput> http_;  // from the start: it shows the search too
    MqttOutput* mqtt_ = nullptr;
    LineProtocolOutput* lineProtocol_ = nullptr;
    PrometheusOutput* prometheus_ = nullptr;
    std::string devicePath_;
    std::string device_;  // the outputs' device id
    std::string runningFile_;
    std::uint64_t readings_ = 0;
    bool linked_ = false;
    bool lineDown_ = false;  // the adapter is unplugged
    bool silent_ = false;    // the link is open, the thermometer has not sent anything for a while
    std::uint64_t lastHeardUs_ = 0;  // the last reading, or the link (or its line) coming up
    bool ready_ = false;
    bool movedReadings_ = false;
    // The link's state changed inside the loop's wait: what is due is planned anew.
    bool wake_ = false;
    std::uint64_t failedAtUs_ = 0;  // when the last search or open failed; 0: none pending
    std::uint64_t lastRetentionUs_ = 0;
};

std::string Logger::DeviceIdBeforeLink() const {
    if (!config_.link.name.empty() || !config_.mqtt.device.empty()) return DeviceIdFor(config_, "");
    const PortSetting& port = config_.link.port;
    if (port.kind == PortSetting::Kind::kSearch) return "";
    return DeviceIdFor(config_, PortPathBeforeLink());
}

std::string Logger::PortPathBeforeLink() const {
    const PortSetting& port = config_.link.port;
    if (port.kind == PortSetting::Kind::kSearch) return "";
    return port.kind == PortSetting::Kind::kCom ? ComDevicePath(port.com) : port.path;
}

void Logger::StartOutputs(const std::string& device, const std::string& devicePath) {
    if (!outputs_.empty() && device != device_) {
        // Begun before the link under the name the port gave then: the
        // adapter the link found is another. Kept, not destroyed (a writer
        // may still be stuck); they end with the process.
        Log(LogLevel::kInfo, "wyjścia: urządzenie " + device + " zamiast " + device_);
        if (mqtt_ != nullptr) mqtt_->Close(kStopOutputsMs);
        if (lineProtocol_ != nullptr) lineProtocol_->Close(kStopOutputsMs);
        if (prometheus_ != nullptr) prometheus_->Close(kStopOutputsMs);
        for (auto& output : outputs_) retired_.push_back(std::move(output));
        outputs_.clear();
        mqtt_ = nullptr;
        lineProtocol_ = nullptr;
        prometheus_ = nullptr;
    }
    device_ = device;
    // A replug keeps the outputs and their device id; a reload starts again
    // those whose settings changed (their pointer is null then).
    if (!config_.mqtt.host.empty() && mqtt_ == nullptr) {
        MqttSettings s = MqttSettingsFrom(config_.mqtt, device);
        s.recordingsDir = recordingsDir_;  // the outbox beyond memory, and across restarts
        s.log = OutputLog;
        s.expireAfterSeconds = (SilentAfterMs(config_.link) + 999) / 1000;
        s.serialNumber = AdapterSerial(devicePath);
        s.swVersion = ProgramVersion();
        s.originName = "celsiva-logger";
        s.alarmSensors = AlarmSensors(config_);
        auto mqtt = std::make_unique<MqttOutput>(s);
        mqtt_ = mqtt.get();
        outputs_.push_back(std::move(mqtt));
        Log(LogLevel::kInfo, "mqtt: publikowanie do " + s.host + ":" + std::to_string(s.port) + " jako celsiva/" + device);
    }
    if (options_.output == OutputFormat::kLineProtocol && lineProtocol_ == nullptr) {
        LineProtocolSettings s;
        s.device = device;
        s.precision = config_.lineProtocol.precision;
        s.log = OutputLog;
        auto lp = std::make_unique<LineProtocolOutput>(STDOUT_FILENO, s);
        lineProtocol_ = lp.get();
        outputs_.push_back(std::move(lp));
    }
    if (!options_.prometheusTextfile.empty() && prometheus_ == nullptr) {
        PrometheusSettings s;
        s.path = options_.prometheusTextfile;
        s.device = device;
        s.log = OutputLog;
        auto prom = std::make_unique<PrometheusOutput>(s);
        prometheus_ = prom.get();
        outputs_.push_back(std::move(prom));
    }
}

void Logger::RestartOutputs(bool mqtt, bool lineProtocol, bool prometheus) {
    std::vector<Output*> gone;
    if (mqtt && mqtt_ != nullptr) {
        mqtt_->Close(kStopOutputsMs);
        gone.push_back(mqtt_);
        mqtt_ = nullptr;
    }
    if (lineProtocol && lineProtocol_ != nullptr) {
        lineProtocol_->Close(kStopOutputsMs);
        gone.push_back(lineProtocol_);
        lineProtocol_ = nullptr;
    }
    if (prometheus && prometheus_ != nullptr) {
        prometheus_->Close(kStopOutputsMs);
        gone.push_back(prometheus_);
        prometheus_ = nullptr;
    }
    // Kept, not destroyed: one whose writer is still stuck (a reader that
    // stopped reading) must stay alive; it ends with the process.
    for (auto it = outputs_.begin(); it != outputs_.end();) {
        if (std::find(gone.begin(), gone.end(), it->get()) != gone.end()) {
            retired_.push_back(std::move(*it));
            it = outputs_.erase(it);
        } else {
            ++it;
        }
    }
    // A reload may also have given the thermometer another name.
    const std::string device = linked_ ? DeviceIdFor(config_, devicePath_) : DeviceIdBeforeLink();
    if (device.empty()) return;  // a search still running: the link starts them
    const std::size_t kept = device == device_ ? outputs_.size() : 0;
    StartOutputs(device, linked_ ? devicePath_ : PortPathBeforeLink());
    // The new ones hear the link's state as the old ones had it.
    for (std::size_t i = kept; linked_ && i < outputs_.size(); ++i) {
        if (lineDown_) outputs_[i]->OnLinkDown();
        else if (silent_) outputs_[i]->OnLinkSilent();
        else outputs_[i]->OnLinkUp();
    }
}

void Logger::CheckSilence(std::uint64_t now) {
    const int silentMs = SilentAfterMs(config_.link);
    if (silentMs <= 0 || !linked_ || lineDown_ || silent_) return;
    if (now - lastHeardUs_ < static_cast<std::uint64_t>(silentMs) * 1000) return;
    silent_ = true;
    std::string line = "łącze milczy: termometr nie przysłał odczytu od " + SecondsText(silentMs) + " s";
    if (config_.link.intervalMs > 0)
        line += " (prośby o odczyt co " + SecondsText(config_.link.intervalMs) + " s pozostają bez odpowiedzi)";
    Log(LogLevel::kWarning, line);
    for (auto& output : outputs_) output->OnLinkSilent();
}

void Logger::StopOutputs() {
    if (http_) http_->Stop();
    if (history_) history_->Close(kStopOutputsMs);
    if (mqtt_ != nullptr) mqtt_->Close(kStopOutputsMs);
    if (lineProtocol_ != nullptr) lineProtocol_->Close(kStopOutputsMs);
    if (prometheus_ != nullptr) prometheus_->Close(kStopOutputsMs);
}

RetentionResult Logger::ApplyRetentionNow() {
    lastRetentionUs_ = MonotonicUs();
    RetentionResult r = ApplyRetention(recordingsDir_, runningFile_, std::time(nullptr), config_.recordings);
    for (const std::string& name : r.deleted) Log(LogLevel::kInfo, "retencja: usunięto " + name);
    // Their raw readings leave the history with them; its tiers keep them.
    if (history_) history_->ForgetFiles(r.deleted);
    // The tiers have a bound of their own ([history] keep_days; 0: for ever).
    if (history_ && config_.history.keepDays > 0)
        history_->ForgetTiersBefore(HistoryNowMs() - static_cast<std::int64_t>(config_.history.keepDays) * 86400000);
    for (const std::string& error : r.errors) Log(LogLevel::kWarning, "retencja: " + error);
    return r;
}

void Logger::StartLink() {
    const PortSetting& port = config_.link.port;
    failedAtUs_ = 0;
    if (port.kind == PortSetting::Kind::kSearch) {
        Log(LogLevel::kInfo, "wyszukiwanie termometru na COM1 do COM254");
        Engine::Instance().StartSearch();
    } else {
        Engine::Instance().OpenPort(PortName(port));
    }
}

void Logger::Reload() {
    notifier_.Reloading();
    std::string error;
    if (!options_.logFile.empty() && !LogReopen(error)) Log(LogLevel::kError, error);
    CelsivaConfig fresh;
    const ConfigLoad load = LoadLoggerConfig(options_, fresh);
    for (const std::string& w : load.warnings) Log(LogLevel::kWarning, w);
    if (!load.ok) {
        Log(LogLevel::kError, load.error + "; zostaje dotychczasowa konfiguracja");
    } else {
        const bool relink = !(fresh.link.port == config_.link.port);
        const HttpConfig& a = fresh.http;
        const HttpConfig& b = config_.http;
        if (a.listen != b.listen || a.tokenFile != b.tokenFile || a.allowAnonymous != b.allowAnonymous ||
            a.tlsCert != b.tlsCert || a.tlsKey != b.tlsKey)
            Log(LogLevel::kWarning, "[http]: zmiany zaczną działać po ponownym uruchomieniu rejestratora");
        const bool nameChanged = fresh.link.name != config_.link.name || fresh.mqtt.device != config_.mqtt.device;
        const bool mqttChanged = nameChanged || !(fresh.mqtt == config_.mqtt) ||
                                 SilentAfterMs(fresh.link) != SilentAfterMs(config_.link) ||
                                 AlarmSensors(fresh) != AlarmSensors(config_);
        const bool lineProtocolChanged = nameChanged || fresh.lineProtocol.precision != config_.lineProtocol.precision;
        const std::string freshDir =
            ChooseRecordingsDirectory(options_.recordings, fresh.recordings.directory, RecordingsDirectory()).path;
        config_.link = fresh.link;
        config_.mqtt = fresh.mqtt;
        config_.lineProtocol = fresh.lineProtocol;
        config_.recordings.keepDays = fresh.recordings.keepDays;
        config_.recordings.keepMb = fresh.recordings.keepMb;
        config_.history = fresh.history;
        config_.alarms = fresh.alarms;
        std::copy(std::begin(fresh.sensorAlarms), std::end(fresh.sensorAlarms), std::begin(config_.sensorAlarms));
        Engine::Instance().SetAlarms(AlarmSettingsFrom(config_), config_.alarms.command);
        Log(LogLevel::kNotice, "konfiguracja wczytana ponownie" + (load.path.empty() ? std::string() : " z " + load.path));
        if (freshDir != recordingsDir_)
            Log(LogLevel::kWarning, "zmiana katalogu nagrań na " + freshDir +
                                        " zadziała dopiero po ponownym uruchomieniu; nagrania trafiają nadal do " +
                                        recordingsDir_);
        const bool mqttRuns = mqtt_ != nullptr, lineProtocolRuns = lineProtocol_ != nullptr,
                   prometheusRuns = prometheus_ != nullptr;
        RestartOutputs(mqttChanged, lineProtocolChanged, nameChanged);
        std::string restarted;
        const auto say = [&](bool changed, bool was, bool is, const char* name) {
            if (changed && (was || is)) restarted += std::string(restarted.empty() ? "" : ", ") + name;
        };
        say(mqttChanged, mqttRuns, mqtt_ != nullptr, "mqtt");
        say(lineProtocolChanged, lineProtocolRuns, lineProtocol_ != nullptr, "line protocol");
        say(nameChanged, prometheusRuns, prometheus_ != nullptr, "prometheus");
        if (!restarted.empty()) Log(LogLevel::kNotice, "nowe ustawienia zastosowane: " + restarted);
        if (relink) StartLink();
    }
    notifier_.Ready("działa");
}

int Logger::Run(SignalWatch& signals) {
    Engine& engine = Engine::Instance();
    engine.Attach(this, &loop_);
    Recording::Config rc;
    rc.dir = recordingsDir_;
    rc.log = OutputLog;
    engine.SetRecording(rc);
    SetAlarmCommandLog(OutputLog);
    engine.SetAlarms(AlarmSettingsFrom(config_), config_.alarms.command);
    HistorySettings hs;
    hs.path = recordingsDir_ + "/" + kHistoryFileName;
    hs.recordingsDir = recordingsDir_;
    hs.log = OutputLog;
    history_ = std::make_unique<HistoryOutput>(hs);
    if (!config_.http.listen.empty()) {
        HttpSettings web;
        web.config = config_.http;
        web.recordingsDir = recordingsDir_;
        web.historyPath = hs.path;
        web.thermometer = hs.thermometer;
        web.device = DeviceIdFor(config_, std::string());
        web.log = OutputLog;
        http_ = std::make_unique<HttpOutput>(web);
        std::string error;
        bool configError = false;
        if (!http_->Start(&error, &configError)) {
            Log(LogLevel::kError, error);
            history_->Close(kStopOutputsMs);
            engine.Attach(nullptr, nullptr);
            return configError ? kExitUsage : kExitFailure;
        }
        Log(LogLevel::kInfo, std::string("http: podgląd pod ") + (config_.http.tlsCert.empty() ? "http://" : "https://") +
                                 config_.http.listen + "/");
    }

    // The total the retention leaves is what the start-up line reports.
    Log(LogLevel::kInfo, RetentionSummary(recordingsDir_, ApplyRetentionNow()));
    // A backlog from an earlier run goes out from the start, thermometer or
    // not, when the device id needs no link to be known.
    const std::string early = DeviceIdBeforeLink();
    if (!early.empty()) StartOutputs(early, PortPathBeforeLink());
    StartLink();

    std::uint64_t nextRequestUs = 0;
    bool stop = false;
    loop_.WatchFd(signals.Fd());
    // Milliseconds from now to at (0 when due), for the loop's wait.
    const auto until = [](std::uint64_t now, std::uint64_t at) {
        return at <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((at - now + 999) / 1000, kLoopStepMs));
    };
    while (!stop) {
        const std::uint64_t now = MonotonicUs();
        int step = kLoopStepMs;
        const int keepAlive = notifier_.MsUntilKeepAlive(now);
        if (keepAlive >= 0 && keepAlive < step) step = keepAlive;
        if (config_.link.intervalMs > 0 && engine.Linked()) step = std::min(step, until(now, nextRequestUs));
        if (SilentAfterMs(config_.link) > 0 && linked_ && !lineDown_ && !silent_)
            step = std::min(step, until(now, lastHeardUs_ + static_cast<std::uint64_t>(SilentAfterMs(config_.link)) * 1000));
        if (failedAtUs_ != 0 && !engine.Searching() && !engine.Linked())
            step = std::min(step, until(now, failedAtUs_ + static_cast<std::uint64_t>(kRetryAfterMs) * 1000));
        step = std::min(step, until(now, lastRetentionUs_ + static_cast<std::uint64_t>(kRetentionEveryUs)));
        loop_.RunUntil([this] { return wake_; }, step);
        wake_ = false;

        const std::uint64_t after = MonotonicUs();
        // The watchdog hears from the loop that moves the readings: a drain
        // tick that never returns stops these and systemd restarts the logger.
        notifier_.KeepAlive(after);

        if (config_.link.intervalMs > 0 && engine.Linked() && after >= nextRequestUs) {
            engine.RequestMeasurement();
            nextRequestUs = after + static_cast<std::uint64_t>(config_.link.intervalMs) * 1000;
        }
        if (failedAtUs_ != 0 && !engine.Searching() && !engine.Linked() &&
            after - failedAtUs_ >= static_cast<std::uint64_t>(kRetryAfterMs) * 1000)
            StartLink();
        if (after - lastRetentionUs_ >= static_cast<std::uint64_t>(kRetentionEveryUs)) ApplyRetentionNow();
        CheckSilence(after);

        pollfd pfd{signals.Fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0) {
            for (int sig : signals.Take()) {
                if (sig == SIGHUP) {
                    Reload();
                } else {
                    Log(LogLevel::kNotice, std::string("koniec pracy (") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                               "), odczytów w tym przebiegu: " + std::to_string(readings_));
                    stop = true;
                }
            }
        }
    }
    notifier_.Stopping();
    engine.Stop(kStopLinkMs);
    engine.FinishRecording();
    StopOutputs();
    engine.Attach(nullptr, nullptr);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // A process that runs for months: the C library's threshold for giving
    // large blocks their own mapping moves up to the largest block freed so
    // far, and the memory of every later burst (a backlog read, a queue that
    // grew while the disk was slow) then stays with the thread for good.
    // Fixed at its default, a large block goes back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    // A reader of the store: no engine, no threads, signals as usual (Ctrl+C stops a long listing).
    if (IsHistoryCommand(argc, argv)) return RunHistoryCommand(argc, argv, stdout, stderr);
    // Before any thread starts, so that every thread has these signals blocked.
    SignalWatch signals;
    // A reader of the log or of the line protocol that goes away gives EPIPE,
    // not the end of the recording (the alarm command gets SIGPIPE back).
    std::signal(SIGPIPE, SIG_IGN);
    const CommandLine cl = ParseCommandLine(argc, argv);
    switch (cl.action) {
        case CommandLineAction::kHelp:
            std::fputs(UsageText().c_str(), stdout);
            return kExitOk;
        case CommandLineAction::kVersion:
            std::fputs(VersionText().c_str(), stdout);
            return kExitOk;
        case CommandLineAction::kUsageError:
            std::fputs(UsageErrorText(cl.error).c_str(), stderr);
            return kExitUsage;
        case CommandLineAction::kRun:
            break;
    }
    LogSetVerbosity(cl.options.verbosity);
    LogSetPriorities(cl.options.logPriorities || StderrIsJournal());
    if (!cl.options.logFile.empty()) {
        std::string error;
        if (!LogOpenFile(cl.options.logFile, error)) {
            Log(LogLevel::kError, error);
            return kExitFailure;
        }
    }
    if (!signals.Ok()) {
        Log(LogLevel::kError, signals.Error());
        return kExitFailure;
    }
    CelsivaConfig config;
    const ConfigLoad load = LoadLoggerConfig(cl.options, config);
    for (const std::string& w : load.warnings) Log(LogLevel::kWarning, w);
    if (!load.ok) {
        Log(LogLevel::kError, load.error);
        return kExitUsage;
    }
    if (!load.path.empty()) Log(LogLevel::kInfo, "konfiguracja: " + load.path);

    const RecordingsDirChoice dir =
        ChooseRecordingsDirectory(cl.options.recordings, config.recordings.directory, LoggerRecordingsDirectory());
    std::string error;
    if (!MakeRecordingsDirectory(dir.path, error)) {
        Log(LogLevel::kError, error);
        return kExitFailure;
    }
    // A second writer in the same directory would replay and delete the first one's files.
    if (!LockRecordingsDirectory(dir.path, error)) {
        Log(LogLevel::kError, "nie można użyć " + dir.path + " jako katalogu nagrań: " + error +
                                  " (--recordings albo [recordings] directory)");
        return kExitFailure;
    }
    Log(LogLevel::kInfo, "katalog nagrań: " + dir.path + " (źródło: " + dir.source + ")");

    // The engine's receive thread is a toolkit thread: the base library must be up.
    wxInitializer toolkit;
    if (!toolkit.IsOk()) {
        Log(LogLevel::kError, "nie można zainicjować biblioteki podstawowej wxWidgets");
        return kExitFailure;
    }
    Logger logger(cl.options, config, dir.path);
    return logger.Run(signals);
}
