/*
 * Creates the outputs the configuration asks for and passes each event on to them. Apply describes
 * every kind's settings as one text and compares it with the text the running output was made
 * from, to decide whether to keep, stop or remake it. The link handlers record the last state in
 * link_, which Apply replays to new outputs. ForEach carries the events, fixed outputs first, and
 * Close runs through the same loop with one shared deadline. Nothing here locks, so calls must
 * come from one thread at a time.
 */
#include "outputs/output_set.h"

#include <algorithm>
#include <chrono>

#include "core/device_id.h"
#include "outputs/mqtt_settings_from_config.h"
#include "outputs/output_line_protocol.h"
#include "outputs/output_mqtt.h"
#include "outputs/output_prometheus.h"

namespace {

// A replaced output gets this long for its last messages.
constexpr int kRetireMs = 300;
// What each output gets at Close when the ones before took the time.
constexpr int kLeastCloseMs = 50;

// The alarms the configuration sets, for the discovery: bit 0 the quiet
// alarm, bit k sensor k.
unsigned AlarmSensors(const CelsivaConfig& config) {
    // A quiet alarm plus a low limit on sensor 3 gives 1 + 8 = 9. Sensor k has bit k here but
    // index k - 1 in the configuration.
    unsigned bits = config.alarms.quietSeconds > 0 ? 1u : 0u;
    for (int k = 1; k <= kSensorCount; ++k) {
        const SensorAlarmConfig& a = config.sensorAlarms[k - 1];
        if (a.low || a.high || a.missingReadings > 0) bits |= 1u << k;
    }
    return bits;
}

MqttSettings MqttFor(const CelsivaConfig& config, const std::string& device, const std::string& devicePath,
                     const OutputContext& context) {
    MqttSettings s = MqttSettingsFrom(config.mqtt, device);
    s.recordingsDir = context.recordingsDir;
    s.log = context.log;
    s.serialNumber = AdapterSerial(devicePath);
    s.swVersion = context.swVersion;
    s.originName = context.originName;
    if (context.silenceAndAlarms) {
        // Rounded up to whole seconds, so that readings never expire before the link counts as
        // silent: 2500 ms gives 3, 3000 ms also 3.
        s.expireAfterSeconds = (SilentAfterMs(config.link) + 999) / 1000;
        s.alarmSensors = AlarmSensors(config);
    }
    return s;
}

// What an output of kind is made from, as text: when it changes, the output
// is made again. (The adapter's serial number is left out: a replug keeps
// the outputs.)
std::string SettingsOf(OutputKind kind, const CelsivaConfig& config, const std::string& device) {
    // Keeps neighbouring fields apart: without it host "ab" with client "c" would equal host "a"
    // with client "bc".
    const char sep = '\x1f';
    std::string out = device;
    switch (kind) {
    case OutputKind::kMqtt: {
        // Every configuration value that shapes the output belongs in this text; one left out
        // would change without a restart. It includes the password, so it is for comparing, not
        // for the log.
        const MqttConfig& m = config.mqtt;
        for (const std::string* s : {&m.host, &m.clientId, &m.discoveryPrefix, &m.tlsCa, &m.tlsCert, &m.tlsKey,
                                     &m.username, &m.password})
            out += sep + *s;
        out += sep + std::to_string(m.port) + sep + std::to_string(SilentAfterMs(config.link)) + sep +
               std::to_string(AlarmSensors(config));
        break;
    }
    case OutputKind::kLineProtocol: out += sep + std::string(TimePrecisionName(config.lineProtocol.precision)); break;
    case OutputKind::kPrometheus: out += sep + config.prometheus.textfile; break;
    }
    return out;
}

}  // namespace

const char* OutputKindName(OutputKind kind) {
    switch (kind) {
    case OutputKind::kMqtt: return "mqtt";
    case OutputKind::kLineProtocol: return "line protocol";
    case OutputKind::kPrometheus: break;
    }
    return "prometheus";
}

bool OutputWanted(OutputKind kind, const CelsivaConfig& config) {
    switch (kind) {
    case OutputKind::kMqtt: return !config.mqtt.host.empty();
    case OutputKind::kLineProtocol: return config.lineProtocol.enabled;
    case OutputKind::kPrometheus: break;
    }
    return !config.prometheus.textfile.empty();
}

// Does not ask OutputWanted; the caller does that first, as Apply does.
std::unique_ptr<Output> MakeOutput(OutputKind kind, const CelsivaConfig& config, const std::string& device,
                                   const std::string& devicePath, const OutputContext& context) {
    switch (kind) {
    case OutputKind::kMqtt: {
        const MqttSettings s = MqttFor(config, device, devicePath, context);
        // Calling an empty std::function throws, hence the test.
        if (context.info)
            context.info("mqtt: publikowanie do " + s.host + ":" + std::to_string(s.port) + " jako celsiva/" + device);
        return std::make_unique<MqttOutput>(s);
    }
    case OutputKind::kLineProtocol: {
        LineProtocolSettings s;
        s.device = device;
        s.precision = config.lineProtocol.precision;
        s.log = context.log;
        return std::make_unique<LineProtocolOutput>(context.lineProtocolFd, s);
    }
    case OutputKind::kPrometheus: break;
    }
    PrometheusSettings s;
    s.path = config.prometheus.textfile;
    s.device = device;
    s.log = context.log;
    return std::make_unique<PrometheusOutput>(s);
}

OutputSet::OutputSet(OutputContext context) : context_(std::move(context)) {}

// Close was perhaps already called with the front end's own limit; closed_ prevents a second
// round.
OutputSet::~OutputSet() {
    if (!closed_) Close(2000);
}

// Null is ignored. The link's state is not replayed here as it is in Apply, so an output added
// late knows nothing of it until the next change.
void OutputSet::Add(std::unique_ptr<Output> output) {
    if (output) fixed_.push_back(std::move(output));
}

// Blocks the caller for up to kRetireMs. The result of Close is not needed, as the output is kept
// either way: destroying one whose sink is still busy would wait without a limit.
void OutputSet::Retire(std::unique_ptr<Output> output) {
    output->Close(kRetireMs);
    retired_.push_back(std::move(output));
}

std::vector<OutputKind> OutputSet::Apply(const CelsivaConfig& config, const std::string& device,
                                         const std::string& devicePath) {
    // Compared before deviceId_ is overwritten, and told only when device outputs are running
    // under the old id.
    if (!device_.empty() && device != deviceId_ && context_.info)
        context_.info("wyjścia: urządzenie " + device + " zamiast " + deviceId_);
    deviceId_ = device;
    std::vector<OutputKind> touched;
    for (const OutputKind kind : context_.kinds) {
        const bool wanted = OutputWanted(kind, config);
        const std::string settings = SettingsOf(kind, config, device);
        auto it = std::find_if(device_.begin(), device_.end(), [&](const Running& r) { return r.kind == kind; });
        bool changed = false;
        // The old output closes before its successor is made. With the same Prometheus file and a
        // new device id, the farewell text (link down) thus goes out ahead of the successor's
        // first one, unless the sink is still busy after kRetireMs.
        if (it != device_.end() && (!wanted || it->settings != settings)) {
            Retire(std::move(it->output));
            device_.erase(it);
            // erase invalidated the iterator; end() also sends a wanted kind on to be made again
            // below.
            it = device_.end();
            changed = true;
        }
        // Either switched off or still running with equal settings. Only a kind that was just
        // stopped is reported; a remade one is added once, further down.
        if (!wanted || it != device_.end()) {
            if (changed) touched.push_back(kind);
            continue;
        }
        std::unique_ptr<Output> output = MakeOutput(kind, config, device, devicePath, context_);
        // It hears the link's state as the others have it.
        switch (link_) {
        case Link::kUp: output->OnLinkUp(); break;
        case Link::kDown: output->OnLinkDown(); break;
        case Link::kSilent: output->OnLinkSilent(); break;
        case Link::kUnplugged: output->OnUnplugged(); break;
        case Link::kNone: break;
        }
        // Only the link's state was replayed: past readings and alarms are not, so a remade
        // Prometheus output counts its readings from 0 again.
        device_.push_back(Running{kind, settings, std::move(output)});
        touched.push_back(kind);
    }
    // In the order of the kinds, whatever the order they were made in.
    std::stable_sort(device_.begin(), device_.end(), [&](const Running& a, const Running& b) {
        // The rank is the position in context_.kinds. When MQTT alone is remade it lands behind
        // the others, and this moves it back to its place.
        const auto rank = [&](OutputKind k) { return std::find(context_.kinds.begin(), context_.kinds.end(), k); };
        return rank(a.kind) < rank(b.kind);
    });
    return touched;
}

bool OutputSet::Runs(OutputKind kind) const {
    return std::any_of(device_.begin(), device_.end(), [&](const Running& r) { return r.kind == kind; });
}

// f must not add or remove outputs, as both lists are being iterated. Retired outputs are no
// longer reached.
template <typename F>
void OutputSet::ForEach(F f) {
    for (auto& output : fixed_) f(*output);
    for (Running& r : device_) f(*r.output);
}

void OutputSet::OnReading(const Reading& reading, const RecordPosition& position) {
    ForEach([&](Output& o) { o.OnReading(reading, position); });
}

void OutputSet::OnLinkUp() {
    link_ = Link::kUp;
    ForEach([](Output& o) { o.OnLinkUp(); });
}

void OutputSet::OnLinkDown() {
    link_ = Link::kDown;
    ForEach([](Output& o) { o.OnLinkDown(); });
}

void OutputSet::OnLinkSilent() {
    link_ = Link::kSilent;
    ForEach([](Output& o) { o.OnLinkSilent(); });
}

void OutputSet::OnUnplugged() {
    link_ = Link::kUnplugged;
    ForEach([](Output& o) { o.OnUnplugged(); });
}

void OutputSet::OnAlarm(const AlarmEvent& event) {
    ForEach([&](Output& o) { o.OnAlarm(event); });
}

void OutputSet::OnRecordingFile(const std::string& path) {
    ForEach([&](Output& o) { o.OnRecordingFile(path); });
}

// Device outputs are left out: their id is fixed when they are made, and Apply makes them anew for
// another one.
void OutputSet::OnDevice(const std::string& device) {
    for (auto& output : fixed_) output->OnDevice(device);
}

bool OutputSet::Close(int timeoutMs) {
    closed_ = true;
    using Clock = std::chrono::steady_clock;
    // One deadline for all outputs together; a negative timeout means no limit and leaves it
    // unused.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    bool all = true;
    ForEach([&](Output& o) {
        // Each gets what is left, and a little even when nothing is.
        int left = -1;
        // With Close(2000) and 1990 ms gone, the next output gets max(50, 10) = 50 ms, so the
        // total can run slightly over. With Close(20) the minimum is 20, not 50.
        if (timeoutMs >= 0)
            left = static_cast<int>(std::max<long long>(
                std::min(timeoutMs, kLeastCloseMs),
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
        // o.Close stands left of && so that it runs even after an earlier output failed to stop in
        // time.
        all = o.Close(left) && all;
    });
    return all;
}
