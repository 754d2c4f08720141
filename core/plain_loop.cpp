#include "core/plain_loop.h"

#include <algorithm>
#include <thread>

void PlainEngineLoop::ArmSearchTick(int ms) {
    searchArmed_ = true;
    searchDue_ = Clock::now() + std::chrono::milliseconds(ms);
}

void PlainEngineLoop::StartDrainTicks(int ms) {
    draining_ = true;
    drainPeriod_ = std::chrono::milliseconds(std::max(ms, 1));
    drainDue_ = Clock::now() + drainPeriod_;
}

void PlainEngineLoop::RunFor(int ms) {
    RunUntil([] { return false; }, ms);
}

bool PlainEngineLoop::RunUntil(const std::function<bool()>& done, int timeoutMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Engine& engine = Engine::Instance();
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
            drainDue_ += drainPeriod_;
            if (drainDue_ < now) drainDue_ = now + drainPeriod_;  // a slow tick does not bring a burst
            engine.DrainTick();
            continue;
        }
        Clock::time_point next = end;
        if (searchArmed_) next = std::min(next, searchDue_);
        if (draining_) next = std::min(next, drainDue_);
        std::this_thread::sleep_until(next);
    }
}
