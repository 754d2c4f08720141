/*
 * Sends service state and watchdog pings to the socket named in the environment. The constructor
 * takes the settings once, and the short message calls all go through Send, which opens its socket
 * on first use and keeps it. KeepAlive and MsUntilKeepAlive share the time of the last ping, so a
 * loop can sleep for the one and then call the other.
 */
#include "logger/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

std::uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 500000 ns give 2000500.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

SystemdNotifier::SystemdNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket != nullptr && (socket[0] == '/' || socket[0] == '@') && socket[1] != '\0')
        address_ = socket;
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    if (usec != nullptr) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(usec, &end, 10);
        const bool forUs = pid == nullptr || std::strtol(pid, nullptr, 10) == static_cast<long>(getpid());
        // The whole text must be a number; otherwise the interval stays 0, which means no
        // watchdog.
        if (end != usec && *end == '\0' && forUs) watchdogUsec_ = value;
    }
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

SystemdNotifier::~SystemdNotifier() {
    if (fd_ >= 0) close(fd_);
}

bool SystemdNotifier::Send(const std::string& state) {
    if (address_.empty()) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (address_.size() >= sizeof addr.sun_path) {
        error_ = "NOTIFY_SOCKET jest za długi";
        return false;
    }
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') addr.sun_path[0] = '\0';
    // An abstract name is delimited by its length alone, while a path also counts its closing
    // zero: "@ab" adds 3 to the offset, "/ab" adds 4.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                                    (address_[0] == '@' ? 0 : 1));
    if (fd_ < 0) fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = std::string("nie można utworzyć gniazda dla systemd: ") + std::strerror(errno);
        return false;
    }
    ssize_t sent;
    do {
        sent = sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                      length);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(state.size())) {
        error_ = "nie można powiadomić systemd pod " + address_ + ": " + (sent < 0 ? std::strerror(errno) : "wysłano niepełny komunikat");
        return false;
    }
    return true;
}

bool SystemdNotifier::Ready(const std::string& status) { return Send("READY=1\nSTATUS=" + status); }

bool SystemdNotifier::Status(const std::string& status) { return Send("STATUS=" + status); }

bool SystemdNotifier::Reloading() { return Send("RELOADING=1"); }

bool SystemdNotifier::Stopping() { return Send("STOPPING=1"); }

bool SystemdNotifier::KeepAlive(std::uint64_t nowUs) {
    if (watchdogUsec_ == 0) return true;
    if (keptAlive_ && nowUs - lastKeepAliveUs_ < watchdogUsec_ / 2) return true;
    keptAlive_ = true;
    // Noted before sending, so a failed ping is not repeated until another half interval has
    // passed.
    lastKeepAliveUs_ = nowUs;
    return Send("WATCHDOG=1");
}

int SystemdNotifier::MsUntilKeepAlive(std::uint64_t nowUs) const {
    if (watchdogUsec_ == 0) return -1;
    if (!keptAlive_) return 0;
    const std::uint64_t due = lastKeepAliveUs_ + watchdogUsec_ / 2;
    // Rounded up, so that 1 µs left gives 1 ms; rounding down would give 0 and make the loop spin
    // until the ping is due.
    return nowUs >= due ? 0 : static_cast<int>((due - nowUs + 999) / 1000);
}
