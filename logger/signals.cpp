/*
 * Turns chosen signals into data read from a descriptor: the constructor blocks them and opens a
 * signalfd, Take drains it, and the destructor undoes both. A negative fd_ marks a failed setup,
 * in which Take returns nothing.
 */
#include "logger/signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SignalWatch::SignalWatch(std::initializer_list<int> signals) {
    sigemptyset(&blocked_);
    for (int s : signals) sigaddset(&blocked_, s);
    const int err = pthread_sigmask(SIG_BLOCK, &blocked_, &original_);
    if (err != 0) {
        error_ = std::string("nie można zablokować sygnałów: ") + std::strerror(err);
        return;
    }
    fd_ = signalfd(-1, &blocked_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::string("nie można obserwować sygnałów: ") + std::strerror(errno);
        // Undone here because the destructor returns early when there is no descriptor.
        pthread_sigmask(SIG_SETMASK, &original_, nullptr);
    }
}

SignalWatch::~SignalWatch() {
    if (fd_ < 0) return;
    close(fd_);
    pthread_sigmask(SIG_SETMASK, &original_, nullptr);
}

std::vector<int> SignalWatch::Take() {
    std::vector<int> out;
    if (fd_ < 0) return out;
    signalfd_siginfo info[8];
    for (;;) {
        const ssize_t n = read(fd_, info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so EAGAIN is the usual way out once it is drained.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i)
            out.push_back(static_cast<int>(info[i].ssi_signo));
    }
    return out;
}

void SignalWatch::RestoreInChild() const { sigprocmask(SIG_SETMASK, &original_, nullptr); }
