// The MQTT output's settings from the configuration file's [mqtt] section,
// for both front ends. Empty (0) values keep the output's own defaults.
#pragma once

#include <string>

#include "core/config.h"
#include "outputs/output_mqtt.h"

inline MqttSettings MqttSettingsFrom(const MqttConfig& c, const std::string& device) {
    MqttSettings s;
    s.host = c.host;
    if (c.port > 0) s.port = c.port;
    s.clientId = c.clientId;
    s.device = device;
    if (!c.discoveryPrefix.empty()) s.discoveryPrefix = c.discoveryPrefix;
    s.caFile = c.tlsCa;
    s.certFile = c.tlsCert;
    s.keyFile = c.tlsKey;
    s.username = c.username;
    s.password = c.password;
    return s;
}
