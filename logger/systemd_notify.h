// systemd's notify protocol, written here rather than taken from libsystemd:
// it is one datagram of "KEY=value" lines to the AF_UNIX socket named by
// $NOTIFY_SOCKET (an abstract name when it starts with '@'), a stable,
// documented interface, and the logger then runs and builds without
// systemd's library. Without $NOTIFY_SOCKET (a terminal) every call does
// nothing and reports success.
#pragma once

#include <cstdint>
#include <string>

class SystemdNotifier {
public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, then removes them
    // from the environment so that programs the logger starts (an alarm
    // command) do not talk to systemd in its name.
    SystemdNotifier();
    ~SystemdNotifier();
    SystemdNotifier(const SystemdNotifier&) = delete;
    SystemdNotifier& operator=(const SystemdNotifier&) = delete;

    bool Enabled() const { return !address_.empty(); }

    // One datagram of state lines ("READY=1\nSTATUS=..."). False when it could
    // not be sent (error() says why).
    bool Send(const std::string& state);
    bool Ready(const std::string& status);    // READY=1 with a STATUS= line
    bool Status(const std::string& status);   // STATUS=...
    bool Reloading();                         // RELOADING=1 (send Ready afterwards)
    bool Stopping();                          // STOPPING=1

    // The watchdog: WATCHDOG_USEC when it was set for this process, else 0.
    std::uint64_t WatchdogUsec() const { return watchdogUsec_; }
    // Call from the loop that moves readings, with a monotonic clock in µs:
    // sends WATCHDOG=1 when half the watchdog interval has passed since the
    // last one (the first call always sends). True when nothing failed.
    bool KeepAlive(std::uint64_t nowUs);
    // How long the loop may wait before KeepAlive is due again, in ms (for
    // poll); -1 without a watchdog.
    int MsUntilKeepAlive(std::uint64_t nowUs) const;

    const std::string& error() const { return error_; }

private:
    std::string address_;  // as given, '@' for the abstract namespace
    int fd_ = -1;
    std::uint64_t watchdogUsec_ = 0;
    std::uint64_t lastKeepAliveUs_ = 0;
    bool keptAlive_ = false;
    std::string error_;
};

// A monotonic clock in µs, for KeepAlive.
std::uint64_t MonotonicUs();
