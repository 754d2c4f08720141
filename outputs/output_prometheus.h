// Prometheus metrics in node_exporter's textfile format, the whole file
// replaced with every reading and every change of the link (a temporary file
// beside it, then a rename, so a reader never sees half of one), at most once
// every minIntervalMs: faster readings are folded into the next replacement,
// which holds the newest values. A scrape comes every few seconds at most,
// and each replacement costs the disk a new file:
//   celsiva_temperature_celsius{device,sensor}   last temperature of each sensor (t1..t8),
//                                               only while the link is up: a down or
//                                               silent link and the logger's exit drop them
//   celsiva_last_reading_timestamp_seconds{device}  kept: staleness shows in it
//   celsiva_readings_total{device}
//   celsiva_link_up{device}
//   celsiva_alarm_active{device,sensor,kind}  1 while the alarm runs, 0 once it ended
//                                            (sensor t1..t8, or link for the quiet alarm);
//                                            a series from its first start on
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "outputs/output.h"
#include "outputs/output_worker.h"
#include "outputs/reading_text.h"

struct PrometheusState {
    Temperatures last;  // a sensor without a temperature in the last reading has no series
    std::int64_t lastReceivedNs = 0;  // 0: no reading yet (no timestamp series)
    std::uint64_t readings = 0;
    bool linkUp = false;
    // [0] the link, [k] sensor k; per AlarmKind: 0 never started, 1 ended, 2 running.
    std::uint8_t alarms[kSensorCount + 1][4] = {};
};

// A label value with '\', '"' and line breaks escaped.
void AppendPrometheusLabel(std::string& out, std::string_view value);
std::string FormatPrometheus(const PrometheusState& state, std::string_view device);
// Several devices in one exposition: each family once, with every device's
// series under it (the format allows a family only once).
struct PrometheusDevice {
    const PrometheusState* state;
    std::string_view device;
};
std::string FormatPrometheus(const std::vector<PrometheusDevice>& devices);

// Replaces path with text: a temporary file in the same directory, then a
// rename (no fsync: the metrics are rebuilt with the next reading anyway).
bool ReplaceFile(const std::string& path, const std::string& text, std::string& reason);

struct PrometheusSettings {
    std::string path;  // e.g. /var/lib/prometheus/node-exporter/celsiva.prom
    std::string device = "celsiva";
    std::function<void(const std::string&)> log;
    int minIntervalMs = 1000;
};

// Writes the file at once (no reading yet, link down), then from a thread of
// its own, so a slow disk never holds up the engine.
class PrometheusOutput : public WorkerOutput {
public:
    explicit PrometheusOutput(PrometheusSettings settings);
    // The file as a stopped logger leaves it (no temperatures, the link
    // down), then what WorkerOutput::Close does.
    bool Close(int timeoutMs) override;
    using Output::OnReading;
    void OnReading(const Reading& reading, const RecordPosition& position) override;

private:
    void Link(bool up) override;
    void OnAlarm(const AlarmEvent& event) override;
    void Publish();

    const PrometheusSettings settings_;
    PrometheusState state_;
};
