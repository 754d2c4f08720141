// The MQTT output's settings from the configuration file's [mqtt] section,
// for both front ends. Empty (0) values keep the output's own defaults.

#pragma once

#include <string>

#include "core/config.h"
#include "core/device_id.h"
#include "outputs/output_mqtt.h"
#include "outputs/reading_text.h"

// The device's name in topics, tags and labels: [link] name, else [mqtt]
// device, else DefaultDeviceName of the linked port (devicePath), sanitised.
inline std::string DeviceIdFor(const CelsivaConfig& config, const std::string& devicePath) {
    if (!config.link.name.empty()) return SanitizeDeviceId(config.link.name);
    if (!config.mqtt.device.empty()) return SanitizeDeviceId(config.mqtt.device);
    return SanitizeDeviceId(DefaultDeviceName(devicePath, HostName()));
}

inline MqttSettings MqttSettingsFrom(const MqttConfig& c, const std::string& device) {
    MqttSettings s;
    s.host = c.host;
    if (c.port > 0) s.port = c.port;
    // The host in the client id: two hosts with a thermometer of the same
    // name would otherwise throw each other off the broker.
    s.clientId = c.clientId.empty() ? SanitizeDeviceId("celsiva-" + HostName() + "-" + device) : c.clientId;
    s.device = device;
    if (!c.discoveryPrefix.empty()) s.discoveryPrefix = c.discoveryPrefix;
    s.caFile = c.tlsCa;
    s.certFile = c.tlsCert;
    s.keyFile = c.tlsKey;
    s.username = c.username;
    s.password = c.password;
    return s;
}
