#include "app/window_feeds.h"

#include <cstdio>
#include <ctime>

#include "core/engine.h"
#include "core/retention.h"
#include "data/recording_ui.h"
#include "outputs/mqtt_settings_from_config.h"
#include "outputs/output_mqtt.h"

namespace {

constexpr long long kRetentionEveryS = 24 * 3600;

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
        LogToStderr("celsiva: " + load.error + "; the configuration file is not used");
        return;
    }
    Use(config);
}

void WindowFeeds::Use(const CelsivaConfig& config) {
    // Another broker (or none) from now on: the old one hears "offline".
    Close(500);
    output_.reset();
    config_ = config;
    Recording::Config recording = DefaultRecordingConfig();
    if (!config_.recordings.directory.empty()) {
        recording.dir = config_.recordings.directory;
        ConfigureProcessRecording(recording);
    }
    recordingsDir_ = recording.dir;
}

void WindowFeeds::OnLinkUp(const std::string& devicePath) {
    ApplyRetentionNow();
    if (config_.mqtt.host.empty()) return;
    if (!output_) {
        MqttSettings s = MqttSettingsFrom(config_.mqtt, DeviceIdFor(config_, devicePath));
        s.recordingsDir = recordingsDir_;  // the outbox beyond memory, and across restarts
        s.log = LogToStderr;
        output_ = std::make_unique<MqttOutput>(s);
    }
    output_->OnLinkUp();
}

void WindowFeeds::OnReading(const Reading& reading, const RecordPosition& recorded) {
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
    if (auto* mqtt = dynamic_cast<MqttOutput*>(output_.get())) mqtt->Close(timeoutMs);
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
    for (const std::string& name : r.deleted) LogToStderr("celsiva: retention: deleted " + name);
    for (const std::string& error : r.errors) LogToStderr("celsiva: retention: " + error);
}
