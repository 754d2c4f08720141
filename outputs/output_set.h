// The outputs a front end runs, made in one place from the configuration
// and handed every reading, link state and alarm in one loop, as a set is
// itself an Output. The device outputs (MQTT, line protocol, Prometheus
// textfile) come from one factory and follow the configuration and the
// device id (Apply); others that live from the start (the history, the web
// view) are added once and hear the same events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "outputs/output.h"

// The outputs the factory makes, by the configuration's sections.
enum class OutputKind { kMqtt, kLineProtocol, kPrometheus };
// Their names in the log: "mqtt", "line protocol", "prometheus".
const char* OutputKindName(OutputKind kind);

// What the device outputs need beyond the configuration.
struct OutputContext {
    std::vector<OutputKind> kinds{OutputKind::kMqtt, OutputKind::kLineProtocol, OutputKind::kPrometheus};
    std::string recordingsDir;        // the MQTT outbox beyond memory, and across restarts
    std::string originName = "celsiva";  // the program in Home Assistant's device block
    std::string swVersion;
    int lineProtocolFd = 1;           // where the line protocol is written
    // The front end hands silence and alarms on (the window does neither):
    // Home Assistant is told to expire old readings and shown the alarms.
    bool silenceAndAlarms = true;
    // The outputs' own lines (warnings, connections), and the set's news
    // (an output started, another device id).
    std::function<void(const std::string&)> log;
    std::function<void(const std::string&)> info;
};

// Whether config switches kind on.
bool OutputWanted(OutputKind kind, const CelsivaConfig& config);
// The factory: kind for this device id (devicePath: the linked port, for the
// adapter's serial number; empty before a link).
std::unique_ptr<Output> MakeOutput(OutputKind kind, const CelsivaConfig& config, const std::string& device,
                                   const std::string& devicePath, const OutputContext& context);

class OutputSet : public Output {
public:
    explicit OutputSet(OutputContext context);
    ~OutputSet() override;  // Close(2000) when not closed
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // An output that lives from the start, whatever the device (it hears
    // every event before the device outputs, in the order added).
    void Add(std::unique_ptr<Output> output);

    // The device outputs config asks for under this device id: those running
    // with other settings (or another device id) are closed and made again,
    // those no longer asked for are closed, the rest are kept. New ones hear
    // the link's state as the others have it. Returns the kinds started or
    // stopped, in the order of context.kinds.
    std::vector<OutputKind> Apply(const CelsivaConfig& config, const std::string& device,
                                  const std::string& devicePath);
    bool Runs(OutputKind kind) const;
    bool Empty() const { return fixed_.empty() && device_.empty(); }
    const std::string& Device() const { return deviceId_; }

    // Output: to every output, fixed ones first.
    using Output::OnReading;
    void OnReading(const Reading& reading, const RecordPosition& position) override;
    void OnLinkUp() override;
    void OnLinkDown() override;
    void OnLinkSilent() override;
    void OnUnplugged() override;
    void OnAlarm(const AlarmEvent& event) override;
    void OnRecordingFile(const std::string& path) override;
    void OnDevice(const std::string& device) override;
    // Every output, all within timeoutMs together; true when all stopped.
    bool Close(int timeoutMs) override;

private:
    enum class Link { kNone, kUp, kDown, kSilent, kUnplugged };
    struct Running {
        OutputKind kind;
        std::string settings;  // what it was made from (restarts when it differs)
        std::unique_ptr<Output> output;
    };
    void Retire(std::unique_ptr<Output> output);
    template <typename F>
    void ForEach(F f);

    OutputContext context_;
    std::vector<std::unique_ptr<Output>> fixed_;
    std::vector<Running> device_;
    // Closed ones a writer may still hold (a reader that stopped reading):
    // kept alive until the set ends.
    std::vector<std::unique_ptr<Output>> retired_;
    std::string deviceId_;
    Link link_ = Link::kNone;
    bool closed_ = false;
};
