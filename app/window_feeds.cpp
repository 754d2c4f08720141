#include "app/window_feeds.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <sys/stat.h>

#include "core/alarm_command.h"
#include "core/engine.h"
#include "core/retention.h"
#include "data/measurement_file.h"
#include "app/recording_ui.h"
#include "app/window_output.h"
#ifndef _WIN32
#include "outputs/history_catchup.h"
#include "outputs/history_output.h"
#endif

namespace {

// The retention schedule's clock.
std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A configuration file's text (they are small); false with the reason, and
// errno set, when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& text, std::string& reason) {
    text.clear();
    reason.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // strerror may change errno, so it is saved and put back: SaveAlarms tells a missing file
        // from other failures by it.
        const int err = errno;
        reason = std::strerror(err);
        errno = err;
        return false;
    }
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= (1u << 20)) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    // Taken before fclose, which may overwrite it.
    const int err = errno;
    std::fclose(f);
    // Reading stops once the text has passed 1 MiB, so it never holds more than 1048576 + 8192
    // bytes. A file of exactly 1 MiB is still accepted.
    if (failed || text.size() > (1u << 20)) {
        reason = failed ? std::strerror(err) : "plik jest większy niż 1 MiB";
        errno = failed ? err : EFBIG;
        return false;
    }
    return true;
}

// The outputs' lines carry their "celsiva: " already.
void LogToStderr(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The message box's text for a configuration file that is not used: the
// file, the line and what is wrong with it (as the configuration's reader
// words it), and what that means for the window.
std::string ProblemText(const ConfigLoad& load) {
    std::string head = "Plik konfiguracji zawiera błąd:\n" + load.path + "\n";
    std::string detail = load.error;
    const std::string atLine = load.path + ":";
    const std::string unreadable = "nie można odczytać " + load.path + ": ";
    if (!load.path.empty() && detail.compare(0, atLine.size(), atLine) == 0) {
        // "<file>:<line>: <what>"
        const std::size_t colon = detail.find(": ", atLine.size());
        if (colon != std::string::npos)
            detail = "wiersz " + detail.substr(atLine.size(), colon - atLine.size()) + ": " + detail.substr(colon + 2);
    } else if (!load.path.empty() && detail.compare(0, unreadable.size(), unreadable) == 0) {
        head = "Nie można odczytać pliku konfiguracji:\n" + load.path + "\n";
        detail = detail.substr(unreadable.size());
    } else {
        head = "Plik konfiguracji nie jest używany:\n";
    }
    return head + detail +
           "\n\nDopóki nie zostanie poprawiony, alarmy są wyłączone, a pozostałe ustawienia z tego pliku "
           "(nagrania, MQTT) nie są używane. Popraw plik i uruchom program ponownie.";
}

}  // namespace

WindowFeeds& WindowFeeds::Get() {
    static WindowFeeds* const feeds = new WindowFeeds;  // the output's thread may outlive exit-time destructors
    return *feeds;
}

void WindowFeeds::Load() {
    loadProblem_.clear();
    // The engine prints nothing itself: its lines come here. Before the first link.
    SetAlarmCommandLog(LogToStderr);
    ConfigureProcessRecording(DefaultRecordingConfig());
    CelsivaConfig config;
    const ConfigLoad load = LoadConfig("", config);
    for (const std::string& w : load.warnings) LogToStderr("celsiva: " + w);
    if (!load.ok) {
        LogToStderr("celsiva: " + load.error + "; plik konfiguracji nie jest używany");
        loadProblem_ = ProblemText(load);
        return;
    }
    loadedPath_ = load.path;
    Use(config);
}

std::string WindowFeeds::TakeLoadProblem() {
    std::string problem;
    problem.swap(loadProblem_);
    return problem;
}

void WindowFeeds::Use(const CelsivaConfig& config) {
    loadProblem_.clear();
    // Another broker (or none) from now on: the old one hears "offline".
    if (output_) output_->Close(500);
    output_.reset();
    outputRefused_ = false;
    config_ = config;
    Recording::Config recording = DefaultRecordingConfig();
    if (!config_.recordings.directory.empty()) {
        recording.dir = config_.recordings.directory;
        ConfigureProcessRecording(recording);
    }
    recordingsDir_ = recording.dir;
    StartHistory();
    ApplyAlarms();
}

#ifndef _WIN32
std::string WindowFeeds::HistoryPath() const {
    return recordingsDir_.empty() ? std::string() : recordingsDir_ + "/" + kHistoryFileName;
}

void WindowFeeds::StartHistory() {
    const std::string path = HistoryPath();
    if (history_ && historyPath_ == path) return;
    if (history_) history_->Close(1000);
    history_.reset();
    historyPath_ = path;
    if (path.empty()) return;
    HistorySettings hs;
    hs.path = path;
    hs.recordingsDir = recordingsDir_;
    hs.log = LogToStderr;
    history_ = std::make_unique<HistoryOutput>(hs);
}
#else
std::string WindowFeeds::HistoryPath() const { return std::string(); }
void WindowFeeds::StartHistory() {}
#endif

void WindowFeeds::ApplyAlarms() {
    // alarmsApplied_ lets a removal through: when the last alarm is switched off, Any() is false
    // but the flag is still true, so the engine gets the empty settings once. After that the flag
    // is false and further calls return early.
    const AlarmSettings settings = AlarmSettingsFrom(config_);
    // Without alarms the engine is left as it always was.
    if (!settings.Any() && !alarmsApplied_) return;
    Engine::Instance().SetAlarms(settings, config_.alarms.command);
    alarmsApplied_ = settings.Any();
}

std::string WindowFeeds::AlarmsFilePath() { return DefaultConfigPaths().front(); }

bool WindowFeeds::SaveAlarms(const AlarmConfigPart& part, std::string& error) {
    const std::string path = AlarmsFilePath();
    // The file as it is now, not as it was at start: changes made to it by
    // hand meanwhile stay.
    std::string base;
    std::string from = path;
    std::string reason;
    if (!ReadSmallFile(path, base, reason) && errno == ENOENT) {
        from = loadedPath_ == path ? std::string() : loadedPath_;  // /etc's, or none
        if (!from.empty() && !ReadSmallFile(from, base, reason)) {
            error = "Nie udało się odczytać pliku konfiguracji\n" + from + "\n" + reason;
            return false;
        }
    } else if (!reason.empty()) {
        error = "Nie udało się odczytać pliku konfiguracji\n" + path + "\n" + reason;
        return false;
    }
    CelsivaConfig current;
    std::string parseError;
    if (!ParseConfigText(base, from, current, parseError)) {
        error = "Plik konfiguracji ma błąd, alarmy nie zostały zapisane; popraw go najpierw:\n" + parseError;
        return false;
    }
    // A new file made from another keeps at least its restrictions (and one
    // with a password in it is the owner's alone).
    int sourceMode = -1;
    struct stat st {};
    if (from != path && !from.empty() && ::stat(from.c_str(), &st) == 0) sourceMode = static_cast<int>(st.st_mode & 0777);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!WriteFileReplacing(path, WithAlarmPart(base, part), reason, NewConfigFileModeAtMost(current, sourceMode))) {
        error = "Nie udało się zapisać pliku konfiguracji\n" + path + "\n" + reason;
        return false;
    }
    config_.alarms = part.alarms;
    for (int i = 0; i < 8; ++i) config_.sensorAlarms[i] = part.sensors[i];
    ApplyAlarms();
    return true;
}

void WindowFeeds::OnLinkUp(const std::string& devicePath) {
    // Comes before the broker test, so retention also works when nothing is published.
    ApplyRetentionNow();
    if (config_.mqtt.host.empty()) return;
    if (!output_ && !outputRefused_) {
        output_ = MakeWindowOutput(config_, devicePath, recordingsDir_, LogToStderr);
        // A null result is remembered, so later link-ups do not ask, and log, again. An output
        // once made is reused, and devicePath matters only at its making.
        outputRefused_ = !output_;
    }
    if (output_) output_->OnLinkUp();
}

void WindowFeeds::OnReading(const Reading& reading, const RecordPosition& recorded) {
#ifndef _WIN32
    if (history_) history_->OnReading(reading, recorded);
#endif
    if (output_) output_->OnReading(reading, recorded);
}

void WindowFeeds::OnLineUp() {
    // Unlike a link-up, the adapter's return neither runs retention nor creates an output.
    if (output_) output_->OnLinkUp();
}

void WindowFeeds::OnLinkDown() {
    if (output_) output_->OnLinkDown();
}

void WindowFeeds::OnReadingsDone() {
    if (retention_.Due(SteadyMs())) ApplyRetentionNow();
}

void WindowFeeds::Close(int timeoutMs) {
    if (output_) output_->Close(timeoutMs);
#ifndef _WIN32
    if (history_) history_->Close(timeoutMs);
    history_.reset();
    historyPath_.clear();
#endif
}

void WindowFeeds::ApplyRetentionNow() {
    const std::int64_t now = SteadyMs();
#ifndef _WIN32
    // The tiers have a bound of their own ([history] keep_days; 0: for ever).
    if (history_ && config_.history.keepDays > 0)
        history_->ForgetTiersBefore(HistoryNowMs() - static_cast<std::int64_t>(config_.history.keepDays) * 86400000);
#endif
    std::string running;
    if (Recording* recording = Engine::Instance().CurrentRecording()) {
        const std::vector<std::string> files = recording->Files();
        if (!files.empty()) running = files.back();
    }
    // The default keeps everything: then the directory is not even read.
    const RetentionResult r = retention_.Run(now, recordingsDir_, running, config_.recordings);
    for (const std::string& name : r.deleted) LogToStderr("celsiva: retencja: usunięto " + name);
#ifndef _WIN32
    // Their raw readings leave the history with them; its tiers keep them.
    if (history_ && !r.deleted.empty()) history_->ForgetFiles(r.deleted);
#endif
    for (const std::string& error : r.errors) LogToStderr("celsiva: retencja: " + error);
}
