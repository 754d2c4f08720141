/*
 * Keeps one engine's search and drain timers as due times and turns them into calls on the thread
 * that runs the loop. The timer methods only set flags and due times; nothing ticks until RunFor
 * or RunUntil enters RunEngineLoops. That function runs what is due, then sleeps in poll until the
 * nearest due time, a drain descriptor, the watched descriptor or the timeout.
 */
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
    // A shorter period is raised to the backstop: 200 becomes 1000 ms, while 5000 stays.
    drainPeriod_ = std::chrono::milliseconds(std::max(ms, kBackstopDrainMs));
    drainDue_ = Clock::now() + drainPeriod_;
}

void PlainEngineLoop::RunFor(int ms) {
    RunUntil([] { return false; }, ms);
}

bool PlainEngineLoop::RunUntil(const std::function<bool()>& done, int timeoutMs) {
    return RunEngineLoops({this}, done, timeoutMs, watchedFd_);
}

bool PlainEngineLoop::RunDueTick(Clock::time_point now) {
    if (searchArmed_ && now >= searchDue_) {
        // Cleared before the call, or an arming made inside the tick would be lost.
        searchArmed_ = false;  // one-shot: the tick re-arms it when it needs another
        engine_.SearchTick();
        return true;
    }
    if (draining_ && now >= drainDue_) {
        drainDue_ = now + drainPeriod_;
        engine_.DrainTick();
        return true;
    }
    return false;
}

PlainEngineLoop::Clock::time_point PlainEngineLoop::NextDue(Clock::time_point end) const {
    Clock::time_point next = end;
    if (searchArmed_) next = std::min(next, searchDue_);
    if (draining_) next = std::min(next, drainDue_);
    return next;
}

bool RunEngineLoops(const std::vector<PlainEngineLoop*>& loops, const std::function<bool()>& done, int timeoutMs,
                    int watchedFd) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<pollfd> fds;
    for (PlainEngineLoop* loop : loops) fds.push_back({loop->engine_.DrainWakeFd(), POLLIN, 0});
    fds.push_back({watchedFd, POLLIN, 0});
    const std::size_t engines = loops.size();
    for (;;) {
        if (done()) return true;
        const Clock::time_point now = Clock::now();
        // A timeout of 0 ends here before any tick has run.
        if (now >= end) return done();
        // One tick at a time, each engine in turn, so that done() is seen
        // after every one.
        bool ticked = false;
        for (PlainEngineLoop* loop : loops)
            if (loop->RunDueTick(now)) {
                ticked = true;
                break;
            }
        if (ticked) continue;
        Clock::time_point next = end;
        for (const PlainEngineLoop* loop : loops) next = loop->NextDue(next);
        // Rounded up, so that a wait never ends just before what it waits for.
        const auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now + std::chrono::microseconds(999)).count();
        for (pollfd& p : fds) p.revents = 0;
        // Without a watched descriptor its entry, the last, stays out of the count.
        const nfds_t count = static_cast<nfds_t>(watchedFd >= 0 ? engines + 1 : engines);
        // 1.2 ms left gives a wait of 2 ms. The floor of 0 matters because poll takes a negative
        // timeout as no limit.
        const int n = ::poll(fds.data(), count, static_cast<int>(std::max<long long>(waitMs, 0)));
        // An interrupted wait goes round again, so a done() that looks at a signal handler's flag
        // sees it at once.
        if (n < 0 && errno != EINTR) return done();
        if (n <= 0) continue;
        for (std::size_t i = 0; i < engines; ++i) {
            if (fds[i].revents == 0) continue;
            PlainEngineLoop& loop = *loops[i];
            // The drain takes the signal back itself (also one left by a
            // link that has ended); the backstop starts over.
            if (loop.draining_) loop.drainDue_ = Clock::now() + loop.drainPeriod_;
            loop.engine_.DrainTick();
        }
        // Looked at last, so engines signalled in the same wait are drained before the return.
        if (watchedFd >= 0 && fds[engines].revents != 0) return done();
    }
}
