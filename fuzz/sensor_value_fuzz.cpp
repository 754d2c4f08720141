// Any cell text through the sensor value rule: no crash, no read past the
// text, and every temperature it yields is finite. The short way for the
// device's own cells, where it answers, answers as the rule does.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sensor_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const std::wstring wide(data, data + size);  // one character per byte, as the table holds them
    for (int sensor = 1; sensor <= kSensorCount; ++sensor) {
        double a = 0, b = 0;
        const bool okA = SensorValue(text, size, sensor, &a);
        const bool okB = SensorValue(wide.data(), wide.size(), sensor, &b);
        if (okA != okB || (okA && a != b)) std::abort();
        if (okA && !std::isfinite(a)) std::abort();
    }
    int sensor = 0;
    double fast = 0;
    if (SingleTagCell(text, size, &sensor, &fast)) {
        std::size_t start[kSensorCount];
        if (FindSensorTags(text, size, start) != 1u << (sensor - 1)) std::abort();
        double rule = 0;
        if (!SensorValue(text, size, sensor, &rule) || rule != fast || std::signbit(rule) != std::signbit(fast))
            std::abort();
    }
    return 0;
}
