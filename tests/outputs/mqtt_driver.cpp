// Holds an MQTT output and feeds it a reading every 20 ms until killed:
//   outputs_mqtt_driver <port> <device>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/sensor_value.h"
#include "outputs/output_mqtt.h"

// Feeds the output from a loop that has no exit, so once started the program ends only by a
// signal: `out` is never closed in an orderly way, and the broker is left to publish the Last
// Will.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <device>\n", argv[0]);
        return 2;
    }
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = std::atoi(argv[1]);
    s.device = argv[2];
    s.retryMinMs = 200;
    s.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    MqttOutput out(s);
    out.OnLinkUp();
    for (int n = 0;; ++n) {
        Reading r;
        r.cells = {"N:" + std::to_string(n), "Time:00:00:00", "T1=+20.5C", "T2=+20.5C", "T3=+20.5C",
                   "T4=+20.5C", "T5=+20.5C", "T6=+20.5C", "T7=+20.5C", "T8=+20.5C"};
        // Wall-clock nanoseconds since 1970, taken anew for each reading, so successive messages
        // carry advancing times although the temperatures stay the same.
        r.receivedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        DecodeTemperatures(r);
        out.OnReading(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
