/*
 * Keeps the newest temperatures, reading count, link state and alarm states, and renders them as
 * one Prometheus text. Each event changes state_ and then calls Publish, which formats the whole
 * text on the caller's thread and queues it. The worker's thread later passes it to ReplaceFile,
 * seeing only the finished string and its own copy of the path. That is why state_ has no lock,
 * and why events must not arrive from two threads at once.
 */
#include "outputs/output_prometheus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// Works byte by byte and still keeps UTF-8 intact, as no byte of a multi-byte character equals one
// of the three escaped ones. a"b becomes a\"b.
void AppendPrometheusLabel(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
}

namespace {

void AppendFamily(std::string& out, const char* name, const char* type, const char* help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// deviceLabel must already be escaped. extraLabels is empty or starts with its own comma. The line
// ends in a space, ready for the value the caller appends.
void AppendSeries(std::string& out, const char* name, const std::string& deviceLabel, const char* extraLabels) {
    out.append(name).append("{device=\"").append(deviceLabel).append("\"").append(extraLabels).append("} ");
}

}  // namespace

std::string FormatPrometheus(const PrometheusState& state, std::string_view device) {
    return FormatPrometheus(std::vector<PrometheusDevice>{{&state, device}});
}

std::string FormatPrometheus(const std::vector<PrometheusDevice>& devices) {
    // Escaped once per device and then looked up by index, so labels must stay parallel to
    // devices.
    std::vector<std::string> labels;
    for (const PrometheusDevice& d : devices) {
        labels.emplace_back();
        AppendPrometheusLabel(labels.back(), d.device);
    }
    std::string out;
    out.reserve(1500 * devices.size());
    AppendFamily(out, "celsiva_temperature_celsius", "gauge", "Temperatura każdego czujnika w ostatnim odczycie.");
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const PrometheusState& state = *devices[i].state;
        for (int k = 1; k <= kSensorCount; ++k) {
            if (!state.last.Has(k)) continue;
            // Builds ,sensor="t3" for k = 3. One character holds the number, so this works only up
            // to sensor 9.
            const char sensor[] = {',', 's', 'e', 'n', 's', 'o', 'r', '=', '"', 't', static_cast<char>('0' + k), '"', 0};
            AppendSeries(out, "celsiva_temperature_celsius", labels[i], sensor);
            AppendNumber(out, state.last.celsius[static_cast<std::size_t>(k - 1)]);
            out.push_back('\n');
        }
    }
    AppendFamily(out, "celsiva_last_reading_timestamp_seconds", "gauge",
                 "Czas hosta, w którym odebrano ostatni odczyt, w sekundach od epoki Uniksa.");
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const PrometheusState& state = *devices[i].state;
        if (state.lastReceivedNs == 0) continue;
        AppendSeries(out, "celsiva_last_reading_timestamp_seconds", labels[i], "");
        char buf[32];
        const std::int64_t ns = state.lastReceivedNs;
        // Integer arithmetic, cut to milliseconds: 1700000000005999999 ns gives 1700000000.005.
        // The %03 keeps the zeros, without which 5 ms would read as .5.
        std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ns / 1000000000),
                      static_cast<long long>(ns % 1000000000 / 1000000));
        out.append(buf).push_back('\n');
    }
    AppendFamily(out, "celsiva_readings_total", "counter", "Odczyty odebrane od uruchomienia programu.");
    for (std::size_t i = 0; i < devices.size(); ++i) {
        AppendSeries(out, "celsiva_readings_total", labels[i], "");
        out.append(std::to_string(devices[i].state->readings)).push_back('\n');
    }
    AppendFamily(out, "celsiva_link_up", "gauge", "1, gdy łącze z termometrem działa, inaczej 0.");
    for (std::size_t i = 0; i < devices.size(); ++i) {
        AppendSeries(out, "celsiva_link_up", labels[i], "");
        out.append(devices[i].state->linkUp ? "1\n" : "0\n");
    }
    // Set once the header is out, so the family appears once for all devices, and not at all while
    // no alarm has ever started.
    bool family = false;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const PrometheusState& state = *devices[d].state;
        for (int i = 0; i <= kSensorCount; ++i)
            for (int kind = 0; kind < 4; ++kind) {
                if (state.alarms[i][kind] == 0) continue;
                if (!family)
                    AppendFamily(out, "celsiva_alarm_active", "gauge",
                                 "1, gdy trwa alarm czujnika (lub alarm ciszy na łączu), inaczej 0.");
                family = true;
                const std::string more = ",sensor=\"" + (i == 0 ? std::string("link") : "t" + std::to_string(i)) +
                                         "\",kind=\"" + AlarmKindName(static_cast<AlarmKind>(kind)) + "\"";
                AppendSeries(out, "celsiva_alarm_active", labels[d], more.c_str());
                // An ended alarm stays as a 0 series instead of vanishing, so its end can be seen
                // in the metrics.
                out.append(state.alarms[i][kind] == 2 ? "1\n" : "0\n");
            }
    }
    return out;
}

// On failure path keeps its old contents, the temporary file is removed and reason says what went
// wrong. For /a/b.prom the temporary name starts with /a/.b.prom. and stays in /a/, since rename
// cannot cross file systems.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& reason) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A dot name that does not end in .prom: the collector never reads it.
    std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
    // Writes the chosen name back into temp, which the later rename and unlink rely on.
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        reason = dir + ": " + std::strerror(errno);
        return false;
    }
    // mkostemp creates the file readable by its owner only; the collector may run as another user.
    fchmod(fd, 0644);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno and would loop forever if retried, so it is reported as
        // a full disk. The reason is built before close and unlink, which may change errno.
        if (n <= 0) {
            reason = temp + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // close can still report a failed write, so rename runs only after it succeeds.
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        reason = path + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// The sink captures a copy of the path, not settings_: the base with its worker is built before
// settings_ and destroyed after it.
PrometheusOutput::PrometheusOutput(PrometheusSettings settings)
    : WorkerOutput("prometheus " + settings.path, OutputWorker::Kind::NewestOnly, 0,
                   [path = settings.path](const std::string& text, std::string& reason) {
                       return ReplaceFile(path, text, reason);
                   },
                   settings.log, settings.minIntervalMs),
      settings_(std::move(settings)) {
    Publish();
}

void PrometheusOutput::Publish() { worker_.Push(FormatPrometheus(state_, settings_.device)); }

// The temperatures are replaced as a whole, so a sensor missing from this reading loses its series
// instead of keeping an old value.
void PrometheusOutput::OnReading(const Reading& reading, const RecordPosition&) {
    state_.last = reading.temperatures;
    state_.lastReceivedNs = reading.receivedNs;
    ++state_.readings;
    Publish();
}

// Sensor 0 is the link. Other numbers outside the table are dropped before they can index past it.
void PrometheusOutput::OnAlarm(const AlarmEvent& event) {
    if (event.sensor < 0 || event.sensor > kSensorCount) return;
    state_.alarms[event.sensor][static_cast<int>(event.kind)] = event.active ? 2 : 1;
    Publish();
}

void PrometheusOutput::Link(bool up) {
    state_.linkUp = up;
    // Temperatures of a link that is down are not current: no series rather
    // than a flat line.
    if (!up) state_.last = Temperatures{};
    Publish();
}

// The final text must be queued before the base's Close, which writes what is waiting and ends the
// thread. The reading count, last timestamp and alarm states stay in the file.
bool PrometheusOutput::Close(int timeoutMs) {
    state_.linkUp = false;
    state_.last = Temperatures{};
    Publish();
    return WorkerOutput::Close(timeoutMs);
}
