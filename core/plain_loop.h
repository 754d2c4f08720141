// The engine's ticks for a program without an event loop (a console logger,
// a test): the program calls RunFor or RunUntil from its own loop, and the
// engine's ticks and observer calls happen inside them, on that thread.
//
// The drain follows the engine's drain descriptor (Engine::DrainWakeFd): it
// runs as soon as the receive thread has something, and the periodic drain
// tick the engine asks for only comes as a backstop, at most once a second.
//
// Several engines (a logger for several thermometers) share one thread: each
// has its loop as its timers, and RunEngineLoops waits on all of them at once.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "core/engine.h"

class PlainEngineLoop : public EngineTimers {
public:
    // The loop of one engine, whose timers it is.
    explicit PlainEngineLoop(Engine& engine) : engine_(engine) {}

    void ArmSearchTick(int ms) override;
    void CancelSearchTick() override { searchArmed_ = false; }
    bool SearchTickPending() const override { return searchArmed_; }
    void StartDrainTicks(int ms) override;
    void StopDrainTicks() override { draining_ = false; }

    // A descriptor of the program's own (signals, say): RunFor and RunUntil
    // return as soon as it is readable, leaving it to the caller. -1: none.
    void WatchFd(int fd) { watchedFd_ = fd; }

    // Runs the ticks that come due within ms, waiting in between.
    void RunFor(int ms);
    // Runs the ticks until done() holds (checked after every tick) or
    // timeoutMs has passed; returns done().
    bool RunUntil(const std::function<bool()>& done, int timeoutMs);

    // Slowest backstop for the drain ticks.
    static constexpr int kBackstopDrainMs = 1000;

private:
    friend bool RunEngineLoops(const std::vector<PlainEngineLoop*>& loops, const std::function<bool()>& done,
                               int timeoutMs, int watchedFd);
    using Clock = std::chrono::steady_clock;
    // Runs one tick that is due; false when none is.
    bool RunDueTick(Clock::time_point now);
    Clock::time_point NextDue(Clock::time_point end) const;
    Engine& engine_;
    bool searchArmed_ = false;
    Clock::time_point searchDue_;
    bool draining_ = false;
    Clock::duration drainPeriod_{};
    Clock::time_point drainDue_;
    int watchedFd_ = -1;
};

// The loops of several engines on this one thread: every tick of each that
// comes due and every drain each engine's descriptor asks for, until done()
// holds (checked after every tick) or timeoutMs has passed, or watchedFd
// (-1: none) is readable; returns done(). One engine that is quiet, gone or
// failing holds up none of the others.
bool RunEngineLoops(const std::vector<PlainEngineLoop*>& loops, const std::function<bool()>& done, int timeoutMs,
                    int watchedFd = -1);
