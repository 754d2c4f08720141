#include "app/window_output.h"

// The MQTT client library is not built for Windows: the window records and
// shows its readings as always and says once why none are published.
std::unique_ptr<Output> MakeWindowOutput(const CelsivaConfig& config, const std::string&, const std::string&,
                                         const std::function<void(const std::string&)>& log) {
    log("celsiva: wysyłanie odczytów do MQTT (" + config.mqtt.host +
        ") nie jest dostępne w wersji dla Windows; odczyty są tylko zapisywane");
    return nullptr;
}
