#include "support/clock.h"

#include <chrono>

double NowMs() {
    // steady_clock is CLOCK_MONOTONIC on Linux, the clock the simulator's and
    // the logger's own stamps are compared with.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

#ifndef _WIN32
double CpuMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
#endif
