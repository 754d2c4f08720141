#include "app/window_output.h"

#include "outputs/mqtt_settings_from_config.h"
#include "outputs/output_set.h"

std::unique_ptr<Output> MakeWindowOutput(const CelsivaConfig& config, const std::string& devicePath,
                                         const std::string& recordingsDir,
                                         const std::function<void(const std::string&)>& log) {
    OutputContext context;
    context.kinds = {OutputKind::kMqtt};  // the window's standard output is not a line protocol
    context.recordingsDir = recordingsDir;  // the outbox beyond memory, and across restarts
    context.log = log;
    context.silenceAndAlarms = false;
    auto set = std::make_unique<OutputSet>(context);
    set->Apply(config, DeviceIdFor(config, devicePath), devicePath);
    return set;
}
