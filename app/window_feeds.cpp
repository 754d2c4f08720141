#include "app/window_feeds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/engine.h"
#include "core/retention.h"
#include "data/measurement_file.h"
#include "data/recording_ui.h"
#include "app/window_output.h"
#ifndef _WIN32
#include "outputs/history_catchup.h"
#include "outputs/history_output.h"
#endif

namespace {

constexpr long long kRetentionEveryS = 24 * 3600;

// A configuration file's text (they are small); false with the reason, and
// errno set, when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& text, std::string& reason) {
    text.clear();
    reason.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        const int err = errno;
        reason = std::strerror(err);
        errno = err;
        return false;
    }
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= (1u << 20)) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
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

}  // namespace

WindowFeeds& WindowFeeds::Get() {
    static WindowFeeds* const feeds = new WindowFeeds;  // the output's thread may outlive exit-time destructors
    return *feeds;
}

void WindowFeeds::Load() {
    CelsivaConfig config;
    const ConfigLoad load = LoadConfig("", config);
    for (const std::string& w : load.warnings) LogToStderr("celsiva: " + w);
    if (!load.ok) {
        LogToStderr("celsiva: " + load.error + "; plik konfiguracji nie jest używany");
        return;
    }
    loadedPath_ = load.path;
    Use(config);
}

void WindowFeeds::Use(const CelsivaConfig& config) {
    // Another broker (or none) from now on: the old one hears "offline".
    if (output_) CloseWindowOutput(*output_, 500);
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
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!WriteFileReplacing(path, WithAlarmPart(base, part), reason)) {
        error = "Nie udało się zapisać pliku konfiguracji\n" + path + "\n" + reason;
        return false;
    }
    config_.alarms = part.alarms;
    for (int i = 0; i < 8; ++i) config_.sensorAlarms[i] = part.sensors[i];
    ApplyAlarms();
    return true;
}

void WindowFeeds::OnLinkUp(const std::string& devicePath) {
    ApplyRetentionNow();
    if (config_.mqtt.host.empty()) return;
    if (!output_ && !outputRefused_) {
        output_ = MakeWindowOutput(config_, devicePath, recordingsDir_, LogToStderr);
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
    if (output_) output_->OnLinkUp();
}

void WindowFeeds::OnLinkDown() {
    if (output_) output_->OnLinkDown();
}

void WindowFeeds::OnReadingsDone() {
    if (std::time(nullptr) - lastRetentionS_ >= kRetentionEveryS) ApplyRetentionNow();
}

void WindowFeeds::Close(int timeoutMs) {
    if (output_) CloseWindowOutput(*output_, timeoutMs);
#ifndef _WIN32
    if (history_) history_->Close(timeoutMs);
    history_.reset();
    historyPath_.clear();
#endif
}

void WindowFeeds::ApplyRetentionNow() {
    lastRetentionS_ = std::time(nullptr);
    if (config_.recordings.keepDays == 0 && config_.recordings.keepMb == 0) return;  // the default keeps everything
    std::string running;
    if (Recording* recording = Engine::Instance().CurrentRecording()) {
        const std::vector<std::string> files = recording->Files();
        if (!files.empty()) running = files.back();
    }
    const RetentionResult r = ApplyRetention(recordingsDir_, running, lastRetentionS_, config_.recordings);
    for (const std::string& name : r.deleted) LogToStderr("celsiva: retencja: usunięto " + name);
#ifndef _WIN32
    // Their raw readings leave the history with them; its tiers keep them.
    if (history_ && !r.deleted.empty()) history_->ForgetFiles(r.deleted);
#endif
    for (const std::string& error : r.errors) LogToStderr("celsiva: retencja: " + error);
}
