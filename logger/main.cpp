// celsiva-logger: the engine without a window. It finds the thermometer (or
// opens the port it is given), records every reading as the window does,
// hands the readings to the outputs that are switched on, and answers to
// systemd (readiness, watchdog, SIGTERM, SIGHUP).
#include <poll.h>
#include <unistd.h>
#include <wx/init.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/alarm_command.h"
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

const char kDialoutHint[] = " (użytkownik musi należeć do grupy 'dialout')";

// The outputs' and the recording's lines, which carry the program's name for the window's
// standard error: here the journal names the program, and a line that says
// a connection is (back) up is news, not a warning.
void OutputLog(const std::string& line) {
    const std::string text = line.compare(0, 9, "celsiva: ") == 0 ? line.substr(9) : line;
    const bool good = text.find("połączono z") != std::string::npos || text.find("znów zapisany") != std::string::npos ||
                      text.find("znów działa") != std::string::npos ||
                      text.find("znów zapisywana") != std::string::npos;
    LogLine(good ? LogLevel::kNotice : LogLevel::kWarning, text);
}

std::string PortName(const PortSetting& port) {
    return port.kind == PortSetting::Kind::kCom ? "COM" + std::to_string(port.com) : port.path;
}

class Logger : public EngineObserver {
public:
    Logger(const LoggerOptions& options, CelsivaConfig config, std::string recordingsDir)
        : options_(options), config_(std::move(config)), recordingsDir_(std::move(recordingsDir)) {}

    int Run(SignalWatch& signals);

    // EngineObserver
    void OnReading(const Reading& reading, const RecordPosition& recorded) override {
        ++readings_;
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
        failedAtUs_ = 0;
        StartOutputs();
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
        Ready("termometr jeszcze nie znaleziony");
    }
    void OnLinkFailed(int com, const std::string& reason) override {
        const std::string port = options_.port || config_.link.port.kind != PortSetting::Kind::kSearch
                                     ? PortName(config_.link.port)
                                     : "COM" + std::to_string(com);
        std::string line = "nie można otworzyć " + port + ": " + reason;
        if (reason.find("ermission") != std::string::npos) line += kDialoutHint;
        Log(LogLevel::kError, line + "; kolejna próba za " + std::to_string(kRetryAfterMs / 1000) + " s");
        failedAtUs_ = MonotonicUs();
        Ready("nie można otworzyć " + port);
    }
    void OnLineDown() override {
        Log(LogLevel::kWarning, "łącze utracone: adapter odłączony; oczekiwanie na jego powrót");
        if (http_) http_->OnUnplugged();
        for (auto& output : outputs_) output->OnLinkDown();
    }
    void OnLineUp() override {
        Log(LogLevel::kNotice, "łącze przywrócone: adapter znów podłączony");
        if (http_) http_->OnLinkUp();
        for (auto& output : outputs_) output->OnLinkUp();
    }
    void OnLinkEnded() override {
        if (!linked_) return;
        linked_ = false;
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
    void OnPortsUnopened(const std::string& list) override {
        std::string line = "porty szeregowe, których nie udało się otworzyć: " + list;
        if (list.find("permission denied") != std::string::npos) line += kDialoutHint;
        Log(LogLevel::kWarning, line);
    }

private:
    void StartLink();
    void StartOutputs();
    void StopOutputs();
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
    std::unique_ptr<HistoryOutput> history_;  // from the start: it catches up before the first reading
    std::unique_ptr<HttpOutput> http_;  // from the start: it shows the search too
    MqttOutput* mqtt_ = nullptr;
    LineProtocolOutput* lineProtocol_ = nullptr;
    PrometheusOutput* prometheus_ = nullptr;
    std::string devicePath_;
    std::string runningFile_;
    std::uint64_t readings_ = 0;
    bool linked_ = false;
    bool ready_ = false;
    bool movedReadings_ = false;
    std::uint64_t failedAtUs_ = 0;  // when the last search or open failed; 0: none pending
    std::uint64_t lastRetentionUs_ = 0;
};

void Logger::StartOutputs() {
    if (!outputs_.empty()) return;  // a replug keeps the outputs and their device id
    const std::string device = DeviceIdFor(config_, devicePath_);
    if (!config_.mqtt.host.empty()) {
        MqttSettings s = MqttSettingsFrom(config_.mqtt, device);
        s.recordingsDir = recordingsDir_;  // the outbox beyond memory, and across restarts
        s.log = OutputLog;
        auto mqtt = std::make_unique<MqttOutput>(s);
        mqtt_ = mqtt.get();
        outputs_.push_back(std::move(mqtt));
        Log(LogLevel::kInfo, "mqtt: publikowanie do " + s.host + ":" + std::to_string(s.port) + " jako celsiva/" + device);
    }
    if (options_.output == OutputFormat::kLineProtocol) {
        LineProtocolSettings s;
        s.device = device;
        s.log = OutputLog;
        auto lp = std::make_unique<LineProtocolOutput>(STDOUT_FILENO, s);
        lineProtocol_ = lp.get();
        outputs_.push_back(std::move(lp));
    }
    if (!options_.prometheusTextfile.empty()) {
        PrometheusSettings s;
        s.path = options_.prometheusTextfile;
        s.device = device;
        s.log = OutputLog;
        auto prom = std::make_unique<PrometheusOutput>(s);
        prometheus_ = prom.get();
        outputs_.push_back(std::move(prom));
    }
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
        config_.link = fresh.link;
        config_.recordings.keepDays = fresh.recordings.keepDays;
        config_.recordings.keepMb = fresh.recordings.keepMb;
        config_.alarms = fresh.alarms;
        std::copy(std::begin(fresh.sensorAlarms), std::end(fresh.sensorAlarms), std::begin(config_.sensorAlarms));
        Engine::Instance().SetAlarms(AlarmSettingsFrom(config_), config_.alarms.command);
        Log(LogLevel::kNotice, "konfiguracja wczytana ponownie" + (load.path.empty() ? std::string() : " z " + load.path));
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
        if (failedAtUs_ != 0 && !engine.Searching() && !engine.Linked())
            step = std::min(step, until(now, failedAtUs_ + static_cast<std::uint64_t>(kRetryAfterMs) * 1000));
        step = std::min(step, until(now, lastRetentionUs_ + static_cast<std::uint64_t>(kRetentionEveryUs)));
        loop_.RunFor(step);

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
    // A reader of the store: no engine, no threads, signals as usual (Ctrl+C stops a long listing).
    if (IsHistoryCommand(argc, argv)) return RunHistoryCommand(argc, argv, stdout, stderr);
    // Before any thread starts, so that every thread has these signals blocked.
    SignalWatch signals;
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
        ChooseRecordingsDirectory(cl.options.recordings, config.recordings.directory, RecordingsDirectory());
    std::string error;
    if (!MakeRecordingsDirectory(dir.path, error)) {
        Log(LogLevel::kError, error);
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
