// A datagram socket bound where NOTIFY_SOCKET says, as systemd's service
// manager binds it: the logger's tests read what it was told.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

class NotifyListener {
public:
    // A path, or "@name" for an abstract socket.
    explicit NotifyListener(const std::string& address) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (address.empty() || address.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, address.data(), address.size());
        if (address[0] == '@') addr.sun_path[0] = '\0';
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    ~NotifyListener() { close(fd_); }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;
    bool Bound() const { return bound_; }

    // The next message, or "" when none comes within timeoutMs.
    std::string Next(int timeoutMs = 2000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return "";
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};
