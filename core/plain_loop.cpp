#include "core/plain_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

void PlainEngineLoop::ArmSearchTick(int ms) {
    searchArmed_ = true;
    searchDue_ = Clock::now() + std::chrono::milliseconds(ms);
}

void PlainEngineLoop::StartDrainTicks(int ms) {
    draining_ = true;
    drainPeriod_ = std::chrono::milliseconds(std::max(ms, kBackstopDrainMs));
    drainDue_ = Clock::now() + drainPeriod_;
}

void PlainEngineLoop::RunFor(int ms) {
    RunUntil([] { return false; }, ms);
}

bool PlainEngineLoop::RunUntil(const std::function<bool()>& done, int timeoutMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Engine& engine = engine_;
    const int drainFd = engine.DrainWakeFd();
    for (;;) {
        if (done()) return true;
        const Clock::time_point now = Clock::now();
        if (now >= end) return done();
        if (searchArmed_ && now >= searchDue_) {
            searchArmed_ = false;  // one-shot: the tick re-arms it when it needs another
            engine.SearchTick();
            continue;
        }
        if (draining_ && now >= drainDue_) {
            drainDue_ = now + drainPeriod_;
            engine.DrainTick();
            continue;
        }
        Clock::time_point next = end;
        if (searchArmed_) next = std::min(next, searchDue_);
        if (draining_) next = std::min(next, drainDue_);
        // Rounded up, so that a wait never ends just before what it waits for.
        const auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now + std::chrono::microseconds(999)).count();
        pollfd fds[2] = {{drainFd, POLLIN, 0}, {watchedFd_, POLLIN, 0}};
        const int n = ::poll(fds, watchedFd_ >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(waitMs, 0)));
        if (n < 0 && errno != EINTR) return done();
        if (n <= 0) continue;
        if (fds[0].revents != 0) {
            // The drain takes the signal back itself (also one left by a
            // link that has ended); the backstop starts over.
            if (draining_) drainDue_ = Clock::now() + drainPeriod_;
            engine.DrainTick();
        }
        if (watchedFd_ >= 0 && fds[1].revents != 0) return done();
    }
}
