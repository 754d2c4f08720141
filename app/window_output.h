// The output the window hands its readings to, as the configuration asks:
// an MQTT broker where the program is built with MQTT.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "outputs/output.h"

// The output for the configuration's broker (the output set with its MQTT
// output; Close ends it); nullptr (told through log) when this build cannot
// publish.
std::unique_ptr<Output> MakeWindowOutput(const CelsivaConfig& config, const std::string& devicePath,
                                         const std::string& recordingsDir,
                                         const std::function<void(const std::string&)>& log);
