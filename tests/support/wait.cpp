#include "support/wait.h"

#include <chrono>
#include <thread>

#include "support/clock.h"

bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs) {
    const double end = NowMs() + timeoutMs;
    for (;;) {
        if (done()) return true;
        // One last look after the deadline: a sleep may have ended past it
        // just as the condition came true.
        if (NowMs() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}
