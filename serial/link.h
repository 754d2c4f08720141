// One link as its driving thread sees it: starting and ending it, the pause
// protocol, queued requests and taking what the receive thread has
// collected. The link owns its buffers and lends them to the receive threads
// it starts; several links run side by side in one process, each with its own
// receive thread. Every call is made on the link's driving thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "serial/link_buffers.h"

class MyThread_UART_Rx;

class Link {
public:
    Link();
    // Ends a link that runs; a receive thread still in a slow call keeps the
    // buffers until it has ended.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Starts the link on the given port (on devicePath instead of COMn's
    // device when given): resets both byte buffers and starts the receive
    // thread, marking the link active before the thread runs. False, with
    // nothing left running, when the thread could not be created.
    bool Start(std::uint8_t port, std::uint32_t baud, const std::string& devicePath = std::string());

    // Clears the link-active flag and retires the current receive thread: it
    // closes its port and ends at the end of its current pass. True when a
    // link was active.
    bool End();

    // Waits at most timeoutMs until no receive thread of this link holds a
    // port any more and every one has ended. True when none is left.
    bool WaitForThreads(int timeoutMs) const;

    bool Active() const { return b_->linkActive.load(); }
    // Receive threads of this link that have not ended yet.
    int ThreadsAlive() const { return b_->threadsAlive.load(); }

    // Pause protocol for the driving thread's work on the receive ring (and
    // on what the front end keeps in step with it) while the link runs.
    // Pause returns true once the receive thread has stopped between two
    // passes; the caller must then call Resume when done. It returns false
    // when the link is not active, or when the thread did not reach a pass
    // boundary within a bounded wait; the ring must not be touched then.
    bool Pause();
    void Resume();
    // The receive thread is held in a pause (between Pause and Resume).
    bool HeldPaused() const { return pausedThread_ != nullptr; }

    // Queues a request for the receive thread, which sends it at once;
    // dropped while an earlier one still waits to go out, or before any
    // link was started.
    void QueueRequest(const unsigned char* bytes, std::size_t count);

    // Moves what the receive thread has collected to the end of out and
    // empties the ring. False when nothing new came.
    bool TakeReceived(std::string& out);
    // Drops whatever the ring holds (an earlier link's bytes).
    void DropReceived();

    // The line is gone (adapter unplugged) and not yet open again.
    bool LineDown() const { return b_->lineDown.load(); }

    // A descriptor that turns readable when a drain is wanted, made on the
    // first call; ClearDrainWanted takes the signal back.
    int DrainWakeFd();
    void ClearDrainWanted();

    // Longest time, in microseconds, that the driving thread has waited on a
    // receive thread (pause or ring) since the last reset.
    std::uint64_t LongestWaitUs() const { return longestWaitUs_; }
    void ResetLongestWait() { longestWaitUs_ = 0; }

    // The buffers and the latest receive thread, for tests and benchmarks.
    LinkBuffers& Buffers() { return *b_; }
    MyThread_UART_Rx* RxThread() const { return b_->rxThread.load(); }

private:
    // System threads of this link's receive threads still running (ended ones are forgotten).
    std::size_t SystemThreadsLeft() const;
    void NoteWait(std::uint64_t startUs);

    const std::shared_ptr<LinkBuffers> b_;
    MyThread_UART_Rx* pausedThread_ = nullptr;  // held by Pause
    unsigned pausedEpoch_ = 0;                  // the link it belongs to
    std::uint64_t longestWaitUs_ = 0;
};
