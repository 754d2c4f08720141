/*
 * Monotonic millisecond clock and a sleep that signals cannot cut short, both stateless.
 */
#include "serial/os_layer.h"

#include <cerrno>
#include <ctime>

std::uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5250; the cast wraps after about 49.7 days.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

void SleepMs(std::uint32_t ms) {
    // Split because nanosleep rejects a full second in tv_nsec: 1500 ms becomes 1 s and 500000000
    // ns.
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}
