// Signals as input the logger's loop polls: SIGTERM and SIGINT (stop),
// SIGHUP (reload). They are blocked and read from a signalfd, so nothing runs
// in a signal handler and the loop sees them in order, between readings.
//
// A signal sent to the process goes to any thread that does not block it, so
// make the SignalWatch on the main thread before any other thread starts:
// threads started later inherit the blocked set. A program started from the
// logger inherits it too (across exec): call RestoreInChild() between fork
// and exec, or use posix_spawnattr_setsigmask with OriginalMask().
#pragma once

#include <signal.h>

#include <initializer_list>
#include <string>
#include <vector>

class SignalWatch {
public:
    explicit SignalWatch(std::initializer_list<int> signals = {SIGTERM, SIGINT, SIGHUP});
    ~SignalWatch();  // closes the descriptor and unblocks the signals again
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool Ok() const { return fd_ >= 0; }
    const std::string& Error() const { return error_; }

    // Readable (POLLIN) while a signal waits.
    int Fd() const { return fd_; }
    // The signals that arrived, oldest first; empty when none. Never waits.
    // (Two of the same kind that arrive before a Take may count as one.)
    std::vector<int> Take();

    // The signal mask from before; async-signal-safe, for a child between fork and exec.
    void RestoreInChild() const;
    const sigset_t& OriginalMask() const { return original_; }

private:
    int fd_ = -1;
    sigset_t blocked_{};
    sigset_t original_{};
    std::string error_;
};
