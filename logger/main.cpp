// celsiva-logger: the engine without a window. It finds the thermometer (or
// opens the port it is given), records every reading as the window does,
// hands the readings to the outputs that are switched on, and answers to
// systemd (readiness, watchdog, SIGTERM, SIGHUP). Several thermometers
// ([thermometer.NAME], --port given more than once) run in one process: one
// engine each, with its own receive thread, recordings, outputs and log
// prefix, all driven from the one loop.
#include <malloc.h>
#include <poll.h>
#include <unistd.h>
#include <wx/init.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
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
#include "outputs/mqtt_settings_from_config.h"
#include "outputs/output_http.h"
#include "outputs/output_set.h"
#include "platform/os_layer.h"

namespace {

// The loop waits for a signal, a drain or the next thing due; at most this
// long, so that a clock that jumps cannot hold anything up for longer.
constexpr int kLoopStepMs = 60000;
// After a search that found nothing, or a named port that could not be
// opened, the next try comes this much later.
constexpr int kRetryAfterMs = 10000;
// SIGTERM: the port is let go within kStopLinkMs, the recording syncs what
// it holds (the engine bounds that to 1.5 s) and the outputs, all together,
// get what systemd's deadline leaves.
constexpr int kStopLinkMs = 50;
constexpr int kStopOutputsMs = 1200;

void Log(LogLevel level, const std::string& text) { LogLine(level, text); }

// The outputs' and the recording's lines, which carry the program's name for the window's
// standard error: here the journal names the program, and a line that says
// a connection is (back) up is news, not a warning.
void OutputLogWith(const std::string& prefix, const std::string& line) {
    const std::string text = prefix + (line.compare(0, 9, "celsiva: ") == 0 ? line.substr(9) : line);
    const bool good = text.find("połączono z") != std::string::npos || text.find("znów zapisany") != std::string::npos ||
                      text.find("znów działa") != std::string::npos ||
                      text.find("znów zapisywana") != std::string::npos ||
                      text.find("uzupełniono z nagrań") != std::string::npos ||
                      text.find("historia: usunięto przedziały") != std::string::npos ||
                      (text.find("historia: baza ") != std::string::npos && text.find(" otwarta") != std::string::npos);
    LogLine(good ? LogLevel::kNotice : LogLevel::kWarning, text);
}

void OutputLog(const std::string& line) { OutputLogWith(std::string(), line); }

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

// What the process keeps for its thermometers: systemd's readiness, which
// comes once every one has been tried.
class ThermometerHost {
public:
    virtual ~ThermometerHost() = default;
    // Thermometer index has (again) a status: READY goes out once every one has.
    virtual void Told(std::size_t index, const std::string& status) = 0;
};

// One thermometer: its engine, driven by its loop, its recording and its
// outputs, its log lines behind its prefix.
class Thermometer : public EngineObserver {
public:
    Thermometer(ThermometerHost& host, std::size_t index, const LoggerOptions& options,
                const ThermometerConfig& thermometer, std::string recordingsDir)
        : host_(host), index_(index), options_(options), config_(thermometer.config), name_(thermometer.name),
          prefix_(thermometer.logPrefix), recordingsDir_(std::move(recordingsDir)),
          outputs_(Context(recordingsDir_, prefix_)) {}

    // Starts the recording, the outputs (its view of the process's web
    // server, when there is one) and the link.
    void Start(HttpServer* web);
    // What the web view shows of it; alone: the only thermometer of the process.
    HttpThermometer WebView(bool alone) const;
    const CelsivaConfig& Config() const { return config_; }
    // The longest the loop may wait for what this thermometer has due.
    int MsUntilDue(std::uint64_t now) const;
    // After each wake-up of the loop: requests, retries, retention, silence.
    void AfterWake(std::uint64_t now);
    // The link's state changed inside the loop's wait.
    bool TakeWake() {
        const bool w = wake_;
        wake_ = false;
        return w;
    }
    // SIGTERM: the link ends (its thread lets the port go meanwhile), then
    // the wait for that, the recording synced, the outputs get what is left
    // of ms (all together).
    void EndLink() { engine_.EndLink(); }
    void StopLink();
    void CloseOutputs(int ms);
    // SIGHUP, with this thermometer's fresh settings.
    void Reload(const ThermometerConfig& fresh, const RecordingsDirChoice& dir);
    std::uint64_t Readings() const { return readings_; }
    PlainEngineLoop& Loop() { return loop_; }
    const std::string& Name() const { return name_; }

    // EngineObserver
    void OnReading(const Reading& reading, const RecordPosition& recorded) override {
        ++readings_;
        lastHeardUs_ = MonotonicUs();
        if (silent_) {
            silent_ = false;
            Say(LogLevel::kNotice, "łącze znów odpowiada: termometr przysłał odczyt");
            outputs_.OnLinkUp();
        }
        if (LogEnabled(LogLevel::kDebug)) {
            std::string line = "odczyt";
            for (const std::string& cell : reading.cells) line += " " + cell;
            Say(LogLevel::kDebug, line);
        }
        outputs_.OnReading(reading, recorded);
    }
    void OnReadingsDone() override { movedReadings_ = true; }
    void OnSearchProbe(int com) override { Say(LogLevel::kDebug, "wyszukiwanie: próba COM" + std::to_string(com)); }
    void OnLinkUp(int com, const std::string& devicePath) override {
        std::string where = com > 0 ? "COM" + std::to_string(com) : std::string();
        if (!devicePath.empty()) where += (where.empty() ? "" : " ") + ("(" + devicePath + ")");
        Say(LogLevel::kNotice, "łącze nawiązane: " + where);
        devicePath_ = devicePath;
        linked_ = true;
        lineDown_ = false;
        silent_ = false;
        lastHeardUs_ = MonotonicUs();
        failedAtUs_ = 0;
        wake_ = true;  // the first request goes out now, not when the loop's wait ends
        const std::string device = DeviceIdFor(config_, devicePath_);
        outputs_.Apply(config_, device, devicePath_);
        outputs_.OnDevice(device);
        outputs_.OnLinkUp();
        ApplyRetentionNow();
        Ready("łącze nawiązane: " + where);
    }
    void OnNotFound() override {
        Say(LogLevel::kWarning, "wyszukiwanie: brak termometru na COM1 do COM254; kolejna próba za " +
                                    std::to_string(kRetryAfterMs / 1000) + " s");
        failedAtUs_ = MonotonicUs();
        wake_ = true;
        Ready("termometr jeszcze nie znaleziony");
    }
    void OnLinkFailed(const PortOpenFailure& failure) override {
        Say(LogLevel::kError, "nie można otworzyć " + PortOpenFailureText(failure) + "; kolejna próba za " +
                                  std::to_string(kRetryAfterMs / 1000) + " s");
        failedAtUs_ = MonotonicUs();
        wake_ = true;
        Ready("nie można otworzyć " + PortOpenFailureName(failure));
    }
    void OnLineDown() override {
        lineDown_ = true;
        silent_ = false;
        Say(LogLevel::kWarning, "łącze utracone: adapter odłączony; oczekiwanie na jego powrót");
        outputs_.OnUnplugged();
    }
    void OnLineUp() override {
        lineDown_ = false;
        lastHeardUs_ = MonotonicUs();
        Say(LogLevel::kNotice, "łącze przywrócone: adapter znów podłączony");
        outputs_.OnLinkUp();
    }
    void OnLinkEnded() override {
        if (!linked_) return;
        linked_ = false;
        silent_ = false;
        Say(LogLevel::kNotice, "łącze zakończone");
        outputs_.OnLinkDown();
    }
    void OnRecordingFile(const std::string& path) override {
        runningFile_ = path;
        Say(LogLevel::kNotice, "nagrywanie do pliku " + path);
        outputs_.OnRecordingFile(path);
    }
    void OnRecordingFailed(const RecordingFailure& failure) override {
        Say(LogLevel::kError, "nie można nagrywać do " + failure.path + ": " + failure.reason + "; pomiary trwają dalej");
    }
    void OnAlarm(const AlarmEvent& event) override {
        Say(LogLevel::kWarning, AlarmEventText(event));
        outputs_.OnAlarm(event);
    }
    // Permission and busy are what a user can put right: warnings; the rest
    // (a UART without hardware answers every open with EIO) for whoever asks.
    void OnPortsUnopened(const std::vector<PortOpenFailure>& ports) override {
        std::vector<PortOpenFailure> fixable, other;
        for (const PortOpenFailure& p : ports) {
            const PortOpenProblem problem = ClassifyPortOpenError(p.error);
            (problem == PortOpenProblem::kPermission || problem == PortOpenProblem::kBusy ? fixable : other).push_back(p);
        }
        const auto say = [this](LogLevel level, const std::vector<PortOpenFailure>& list) {
            if (list.empty()) return;
            std::string line = "wyszukiwanie: nie udało się otworzyć";
            for (const std::string& part : PortsUnopenedByReason(list)) line += " " + part + ";";
            line.pop_back();
            Say(level, line);
        };
        say(LogLevel::kWarning, fixable);
        say(LogLevel::kInfo, other);
    }

private:
    static OutputContext Context(const std::string& recordingsDir, const std::string& prefix) {
        OutputContext c;
        c.recordingsDir = recordingsDir;
        c.originName = "celsiva-logger";
        c.swVersion = ProgramVersion();
        c.lineProtocolFd = STDOUT_FILENO;
        c.log = [prefix](const std::string& line) { OutputLogWith(prefix, line); };
        c.info = [prefix](const std::string& line) { Log(LogLevel::kInfo, prefix + line); };
        return c;
    }
    void Say(LogLevel level, const std::string& text) const { Log(level, prefix_ + text); }
    std::function<void(const std::string&)> LineLog() const {
        const std::string prefix = prefix_;
        return [prefix](const std::string& line) { OutputLogWith(prefix, line); };
    }
    void StartLink();
    // The device id as far as it is known before a link: configured, or the
    // adapter's name of the configured port (empty for a search).
    std::string DeviceIdBeforeLink() const;
    std::string PortPathBeforeLink() const;
    // The outputs under the settings now in use; the kinds started or stopped.
    std::vector<OutputKind> RestartOutputs();
    void CheckSilence(std::uint64_t now);
    RetentionResult ApplyRetentionNow();
    void Ready(const std::string& status) { host_.Told(index_, status); }

    ThermometerHost& host_;
    const std::size_t index_;
    LoggerOptions options_;
    CelsivaConfig config_;
    std::string name_;  // the thermometer's NAME; empty for the one of a file without [thermometer.*]
    std::string prefix_;  // before each of its log lines: "NAME: ", or ""
    std::string recordingsDir_;
    Engine engine_;
    PlainEngineLoop loop_{engine_};
    // Every output: the history (from the start: it catches up before the
    // first reading), the web view (from the start: it shows the search too)
    // and the configured ones under the device id.
    OutputSet outputs_;
    HistoryOutput* history_ = nullptr;  // in outputs_
    bool http_ = false;                 // the web view is this thermometer's
    std::string devicePath_;
    std::string runningFile_;
    std::uint64_t readings_ = 0;
    bool linked_ = false;
    bool lineDown_ = false;  // the adapter is unplugged
    bool silent_ = false;    // the link is open, the thermometer has not sent anything for a while
    std::uint64_t lastHeardUs_ = 0;  // the last reading, or the link (or its line) coming up
    bool movedReadings_ = false;
    std::uint64_t nextRequestUs_ = 0;
    // The link's state changed inside the loop's wait: what is due is planned anew.
    bool wake_ = false;
    std::uint64_t failedAtUs_ = 0;  // when the last search or open failed; 0: none pending
    RetentionSchedule retention_;
};

std::string Thermometer::DeviceIdBeforeLink() const {
    if (!config_.link.name.empty() || !config_.mqtt.device.empty()) return DeviceIdFor(config_, "");
    const PortSetting& port = config_.link.port;
    if (port.kind == PortSetting::Kind::kSearch) return "";
    return DeviceIdFor(config_, PortPathBeforeLink());
}

std::string Thermometer::PortPathBeforeLink() const {
    const PortSetting& port = config_.link.port;
    if (port.kind == PortSetting::Kind::kSearch) return "";
    return port.kind == PortSetting::Kind::kCom ? ComDevicePath(port.com) : port.path;
}

std::vector<OutputKind> Thermometer::RestartOutputs() {
    // A reload may also have given the thermometer another name.
    const std::string device = linked_ ? DeviceIdFor(config_, devicePath_) : DeviceIdBeforeLink();
    if (device.empty()) return {};  // a search still running: the link starts them
    return outputs_.Apply(config_, device, linked_ ? devicePath_ : PortPathBeforeLink());
}

void Thermometer::CheckSilence(std::uint64_t now) {
    const int silentMs = SilentAfterMs(config_.link);
    if (silentMs <= 0 || !linked_ || lineDown_ || silent_) return;
    if (now - lastHeardUs_ < static_cast<std::uint64_t>(silentMs) * 1000) return;
    silent_ = true;
    std::string line = "łącze milczy: termometr nie przysłał odczytu od " + SecondsText(silentMs) + " s";
    if (config_.link.intervalMs > 0)
        line += " (prośby o odczyt co " + SecondsText(config_.link.intervalMs) + " s pozostają bez odpowiedzi)";
    Say(LogLevel::kWarning, line);
    outputs_.OnLinkSilent();
}

RetentionResult Thermometer::ApplyRetentionNow() {
    // Counted even without limits: the start-up line reports the total.
    RetentionResult r = retention_.Run(static_cast<std::int64_t>(MonotonicUs() / 1000), recordingsDir_, runningFile_,
                                       config_.recordings, true);
    for (const std::string& name : r.deleted) Say(LogLevel::kInfo, "retencja: usunięto " + name);
    // Their raw readings leave the history with them; its tiers keep them.
    if (history_) history_->ForgetFiles(r.deleted);
    // The tiers have a bound of their own ([history] keep_days; 0: for ever).
    if (history_ && config_.history.keepDays > 0)
        history_->ForgetTiersBefore(HistoryNowMs() - static_cast<std::int64_t>(config_.history.keepDays) * 86400000);
    for (const std::string& error : r.errors) Say(LogLevel::kWarning, "retencja: " + error);
    return r;
}

void Thermometer::StartLink() {
    const PortSetting& port = config_.link.port;
    failedAtUs_ = 0;
    if (port.kind == PortSetting::Kind::kSearch) {
        Say(LogLevel::kInfo, "wyszukiwanie termometru na COM1 do COM254");
        engine_.StartSearch();
    } else {
        engine_.OpenPort(PortName(port));
    }
}

void Thermometer::Reload(const ThermometerConfig& thermometer, const RecordingsDirChoice& dir) {
    const CelsivaConfig& fresh = thermometer.config;
    const bool relink = !(fresh.link.port == config_.link.port);
    const HttpConfig& a = fresh.http;
    const HttpConfig& b = config_.http;
    if (http_ && (a.listen != b.listen || a.tokenFile != b.tokenFile || a.allowAnonymous != b.allowAnonymous ||
                  a.tlsCert != b.tlsCert || a.tlsKey != b.tlsKey))
        Say(LogLevel::kWarning, "[http]: zmiany zaczną działać po ponownym uruchomieniu rejestratora");
    const std::string freshDir = thermometer.RecordingsDir(dir.path);
    config_.link = fresh.link;
    config_.mqtt = fresh.mqtt;
    config_.lineProtocol = fresh.lineProtocol;
    config_.prometheus = fresh.prometheus;
    config_.recordings.keepDays = fresh.recordings.keepDays;
    config_.recordings.keepMb = fresh.recordings.keepMb;
    config_.history = fresh.history;
    config_.alarms = fresh.alarms;
    std::copy(std::begin(fresh.sensorAlarms), std::end(fresh.sensorAlarms), std::begin(config_.sensorAlarms));
    engine_.SetAlarms(AlarmSettingsFrom(config_), config_.alarms.command);
    if (freshDir != recordingsDir_)
        Say(LogLevel::kWarning, "zmiana katalogu nagrań na " + freshDir +
                                    " zadziała dopiero po ponownym uruchomieniu; nagrania trafiają nadal do " +
                                    recordingsDir_);
    std::string restarted;
    for (const OutputKind kind : RestartOutputs())
        restarted += std::string(restarted.empty() ? "" : ", ") + OutputKindName(kind);
    if (!restarted.empty()) Say(LogLevel::kNotice, "nowe ustawienia zastosowane: " + restarted);
    if (relink) StartLink();
}
HttpThermometer Thermometer::WebView(bool alone) const {
    HttpThermometer web;
    // One thermometer keeps the names it always had.
    if (!alone) web.name = name_;
    web.historyKey = kDefaultThermometer;
    web.recordingsDir = recordingsDir_;
    web.historyPath = recordingsDir_ + "/" + kHistoryFileName;
    web.device = DeviceIdFor(config_, std::string());
    return web;
}

void Thermometer::Start(HttpServer* web) {
    Engine& engine = engine_;
    engine.Attach(this, &loop_);
    Recording::Config rc;
    rc.dir = recordingsDir_;
    rc.log = LineLog();
    engine.SetRecording(rc);
    engine.SetAlarms(AlarmSettingsFrom(config_), config_.alarms.command);
    HistorySettings hs;
    hs.path = recordingsDir_ + "/" + kHistoryFileName;
    hs.recordingsDir = recordingsDir_;
    hs.log = LineLog();
    auto history = std::make_unique<HistoryOutput>(hs);
    history_ = history.get();
    outputs_.Add(std::move(history));
    if (web != nullptr) {
        http_ = index_ == 0;  // its [http] is the process's
        outputs_.Add(web->View(index_));
    }

    // The total the retention leaves is what the start-up line reports.
    Say(LogLevel::kInfo, RetentionSummary(recordingsDir_, ApplyRetentionNow()));
    // A backlog from an earlier run goes out from the start, thermometer or
    // not, when the device id needs no link to be known.
    const std::string early = DeviceIdBeforeLink();
    if (!early.empty()) outputs_.Apply(config_, early, PortPathBeforeLink());
    StartLink();
}

int Thermometer::MsUntilDue(std::uint64_t now) const {
    // Milliseconds from now to at (0 when due), for the loop's wait.
    const auto until = [now](std::uint64_t at) {
        return at <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((at - now + 999) / 1000, kLoopStepMs));
    };
    int step = kLoopStepMs;
    if (config_.link.intervalMs > 0 && engine_.Linked()) step = std::min(step, until(nextRequestUs_));
    if (SilentAfterMs(config_.link) > 0 && linked_ && !lineDown_ && !silent_)
        step = std::min(step, until(lastHeardUs_ + static_cast<std::uint64_t>(SilentAfterMs(config_.link)) * 1000));
    if (failedAtUs_ != 0 && !engine_.Searching() && !engine_.Linked())
        step = std::min(step, until(failedAtUs_ + static_cast<std::uint64_t>(kRetryAfterMs) * 1000));
    step = std::min(step, static_cast<int>(std::min<std::int64_t>(
                              retention_.MsUntilDue(static_cast<std::int64_t>(now / 1000)), kLoopStepMs)));
    return step;
}

void Thermometer::AfterWake(std::uint64_t after) {
    if (config_.link.intervalMs > 0 && engine_.Linked() && after >= nextRequestUs_) {
        engine_.RequestMeasurement();
        nextRequestUs_ = after + static_cast<std::uint64_t>(config_.link.intervalMs) * 1000;
    }
    if (failedAtUs_ != 0 && !engine_.Searching() && !engine_.Linked() &&
        after - failedAtUs_ >= static_cast<std::uint64_t>(kRetryAfterMs) * 1000)
        StartLink();
    if (retention_.Due(static_cast<std::int64_t>(after / 1000))) ApplyRetentionNow();
    CheckSilence(after);
}

void Thermometer::StopLink() {
    engine_.Stop(0);
    engine_.FinishRecording();
}

void Thermometer::CloseOutputs(int ms) {
    outputs_.Close(ms);
    engine_.Attach(nullptr, nullptr);
}

// The process: its thermometers, one loop for all of their engines, systemd
// and the signals.
class Logger : public ThermometerHost {
public:
    Logger(const LoggerOptions& options, const std::vector<ThermometerConfig>& thermometers,
           const std::vector<std::string>& recordingsDirs)
        : options_(options), statuses_(thermometers.size()) {
        for (std::size_t i = 0; i < thermometers.size(); ++i)
            thermometers_.push_back(
                std::make_unique<Thermometer>(*this, i, options, thermometers[i], recordingsDirs[i]));
    }

    int Run(SignalWatch& signals);
    void Told(std::size_t index, const std::string& status) override;

private:
    void Reload();
    void CloseAll(int ms);

    LoggerOptions options_;
    SystemdNotifier notifier_;
    // The web view of every thermometer (one address for the process);
    // before them, so that it outlives their views.
    std::unique_ptr<HttpServer> http_;
    std::vector<std::unique_ptr<Thermometer>> thermometers_;
    // Each thermometer's last status; empty: not tried yet.
    std::vector<std::string> statuses_;
    bool ready_ = false;
};

// READY once every thermometer has been tried (linked, or its port failed,
// or its search found nothing); the status names each one's.
void Logger::Told(std::size_t index, const std::string& status) {
    statuses_[index] = status;
    std::string all;
    for (std::size_t i = 0; i < statuses_.size(); ++i) {
        if (statuses_[i].empty()) return;  // not every port was tried yet
        const std::string& name = thermometers_[i]->Name();
        all += (all.empty() ? "" : "; ") + (name.empty() ? statuses_[i] : name + ": " + statuses_[i]);
    }
    if (!ready_) {
        ready_ = true;
        notifier_.Ready(all);
    } else {
        notifier_.Status(all);
    }
}

void Logger::Reload() {
    notifier_.Reloading();
    std::string error;
    if (!options_.logFile.empty() && !LogReopen(error)) Log(LogLevel::kError, error);
    CelsivaConfig fresh;
    std::vector<ThermometerConfig> thermometers;
    ConfigLoad load = LoadLoggerConfig(options_, fresh, &thermometers);
    for (const std::string& w : load.warnings) Log(LogLevel::kWarning, w);
    bool same = load.ok && thermometers.size() == thermometers_.size();
    for (std::size_t i = 0; same && i < thermometers.size(); ++i) same = thermometers[i].name == thermometers_[i]->Name();
    if (load.ok && !same) {
        load.ok = false;
        load.error = "inne termometry niż przy starcie zadziałają dopiero po ponownym uruchomieniu";
    }
    if (!load.ok) {
        Log(LogLevel::kError, load.error + "; zostaje dotychczasowa konfiguracja");
    } else {
        Log(LogLevel::kNotice, "konfiguracja wczytana ponownie" + (load.path.empty() ? std::string() : " z " + load.path));
        const RecordingsDirChoice dir =
            ChooseRecordingsDirectory(options_.recordings, fresh.recordings.directory, RecordingsDirectory());
        for (std::size_t i = 0; i < thermometers.size(); ++i) thermometers_[i]->Reload(thermometers[i], dir);
    }
    notifier_.Ready("działa");
}

void Logger::CloseAll(int ms) {
    // The outputs of all get the time together, each what is left of it.
    const std::uint64_t end = MonotonicUs() + static_cast<std::uint64_t>(ms) * 1000;
    for (auto& t : thermometers_) {
        const std::uint64_t now = MonotonicUs();
        t->CloseOutputs(now >= end ? 0 : static_cast<int>((end - now) / 1000));
    }
    // The web view last: its streams end with every thermometer's state told.
    if (http_) http_->Stop();
}

int Logger::Run(SignalWatch& signals) {
    SetAlarmCommandLog(OutputLog);
    // One web view for the process, under the first thermometer's [http].
    const HttpConfig& web = thermometers_.front()->Config().http;
    if (!web.listen.empty()) {
        HttpSettings hs;
        hs.config = web;
        for (auto& t : thermometers_) hs.thermometers.push_back(t->WebView(thermometers_.size() == 1));
        hs.log = OutputLog;
        http_ = std::make_unique<HttpServer>(hs);
        std::string error;
        bool configError = false;
        if (!http_->Start(&error, &configError)) {
            Log(LogLevel::kError, error);
            return configError ? kExitUsage : kExitFailure;
        }
        Log(LogLevel::kInfo, std::string("http: podgląd pod ") + (web.tlsCert.empty() ? "http://" : "https://") +
                                 web.listen + "/");
    }
    for (auto& t : thermometers_) t->Start(http_.get());
    std::vector<PlainEngineLoop*> loops;
    for (auto& t : thermometers_) loops.push_back(&t->Loop());

    bool stop = false;
    while (!stop) {
        const std::uint64_t now = MonotonicUs();
        int step = kLoopStepMs;
        const int keepAlive = notifier_.MsUntilKeepAlive(now);
        if (keepAlive >= 0 && keepAlive < step) step = keepAlive;
        for (auto& t : thermometers_) step = std::min(step, t->MsUntilDue(now));
        bool woken = false;
        RunEngineLoops(
            loops,
            [&] {
                for (auto& t : thermometers_) woken = t->TakeWake() || woken;
                return woken;
            },
            step, signals.Fd());

        const std::uint64_t after = MonotonicUs();
        // The watchdog hears from the loop that moves every engine's
        // readings: a drain tick of any that never returns stops these and
        // systemd restarts the logger.
        notifier_.KeepAlive(after);
        for (auto& t : thermometers_) t->AfterWake(after);

        pollfd pfd{signals.Fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0) {
            for (int sig : signals.Take()) {
                if (sig == SIGHUP) {
                    Reload();
                } else {
                    std::uint64_t readings = 0;
                    for (auto& t : thermometers_) readings += t->Readings();
                    Log(LogLevel::kNotice, std::string("koniec pracy (") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                               "), odczytów w tym przebiegu: " + std::to_string(readings));
                    stop = true;
                }
            }
        }
    }
    notifier_.Stopping();
    // Every port is let go within the one sleep, not one after the other.
    for (auto& t : thermometers_) t->EndLink();
    SleepMs(kStopLinkMs);
    for (auto& t : thermometers_) t->StopLink();
    CloseAll(kStopOutputsMs);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Every thread that allocates would get a malloc arena of its own, a
    // megabyte and more of resident memory each, and a thermometer has three
    // threads; the logger's threads allocate little and seldom, so two do.
    mallopt(M_ARENA_MAX, 2);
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
    std::vector<ThermometerConfig> thermometers;
    const ConfigLoad load = LoadLoggerConfig(cl.options, config, &thermometers);
    for (const std::string& w : load.warnings) Log(LogLevel::kWarning, w);
    if (!load.ok) {
        Log(LogLevel::kError, load.error);
        return kExitUsage;
    }
    if (!load.path.empty()) Log(LogLevel::kInfo, "konfiguracja: " + load.path);
    const RecordingsDirChoice base =
        ChooseRecordingsDirectory(cl.options.recordings, config.recordings.directory, LoggerRecordingsDirectory());
    std::vector<std::string> dirs;
    for (const ThermometerConfig& thermometer : thermometers) {
        // Each thermometer in a directory of its own below the one chosen.
        const std::string path = thermometer.RecordingsDir(base.path);
        std::string error;
        if (!MakeRecordingsDirectory(path, error)) {
            Log(LogLevel::kError, thermometer.logPrefix + error);
            return kExitFailure;
        }
        // A second writer in the same directory would replay and delete the first one's files.
        if (!LockRecordingsDirectory(path, error)) {
            Log(LogLevel::kError, thermometer.logPrefix + "nie można użyć " + path + " jako katalogu nagrań: " + error +
                                      " (--recordings albo [recordings] directory)");
            return kExitFailure;
        }
        Log(LogLevel::kInfo, thermometer.logPrefix + "katalog nagrań: " + path + " (źródło: " + base.source + ")");
        dirs.push_back(path);
    }

    // The engine's receive thread is a toolkit thread: the base library must be up.
    wxInitializer toolkit;
    if (!toolkit.IsOk()) {
        Log(LogLevel::kError, "nie można zainicjować biblioteki podstawowej wxWidgets");
        return kExitFailure;
    }
    Logger logger(cl.options, thermometers, dirs);
    return logger.Run(signals);
}
