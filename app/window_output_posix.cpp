#include "app/window_output.h"

#include "outputs/mqtt_settings_from_config.h"
#include "outputs/output_mqtt.h"

std::unique_ptr<Output> MakeWindowOutput(const CelsivaConfig& config, const std::string& devicePath,
                                         const std::string& recordingsDir,
                                         const std::function<void(const std::string&)>& log) {
    MqttSettings s = MqttSettingsFrom(config.mqtt, DeviceIdFor(config, devicePath));
    s.recordingsDir = recordingsDir;  // the outbox beyond memory, and across restarts
    s.log = log;
    s.serialNumber = AdapterSerial(devicePath);
    return std::make_unique<MqttOutput>(s);
}

void CloseWindowOutput(Output& output, int timeoutMs) {
    if (auto* mqtt = dynamic_cast<MqttOutput*>(&output)) mqtt->Close(timeoutMs);
}
