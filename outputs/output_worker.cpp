/*
 * Carries texts from the threads that push them to a sink that runs on one worker thread. Push
 * queues a text and trims the queue, Run hands texts from the front to the sink, and WaitIdle and
 * Close wait for what Run reports through idle_. One mutex guards the queue, the flags and the
 * counters; it is released around the sink call, so a slow write doesn't hold up a push.
 */
#include "outputs/output_worker.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <utility>

OutputWorker::OutputWorker(std::string name, Kind kind, std::size_t maxBytes, Sink sink,
                           std::function<void(const std::string&)> log, int minIntervalMs)
    : name_(std::move(name)),
      kind_(kind),
      maxBytes_(maxBytes),
      sink_(std::move(sink)),
      log_(std::move(log)),
      minInterval_(minIntervalMs) {
    // Started in the body, once the other members are ready, because Run uses them at once.
    thread_ = std::thread([this] { Run(); });
}

OutputWorker::~OutputWorker() { Close(-1); }

void OutputWorker::Push(std::string text) {
    std::string overflow;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A text pushed after Close has begun is discarded and not counted in dropped_.
        if (stop_) return;
        wake = waitingForWork_;
        if (kind_ == Kind::NewestOnly) {
            dropped_ += queue_.size();
            queue_.clear();
            queuedBytes_ = 0;
        }
        queuedBytes_ += text.size();
        queue_.push_back(std::move(text));
        std::size_t given = 0;
        // The newest text stays even when it alone exceeds maxBytes_. With a limit of 100 and
        // texts of 60 and 30 bytes waiting, a push of 50 makes 140; giving up the 60 leaves 80.
        while (queuedBytes_ > maxBytes_ && queue_.size() > 1) {
            queuedBytes_ -= queue_.front().size();
            queue_.pop_front();
            ++given;
        }
        dropped_ += given;
        if (given > 0 && !overflowing_) {
            overflowing_ = true;
            overflow = name_ + ": odbiorca nie nadąża; najstarsze czekające wiersze są porzucane";
        }
    }
    // A worker pausing between two writes takes the newest text when its pause
    // is over; waking it would cost a wake-up for nothing.
    if (wake) wake_.notify_one();
    if (!overflow.empty() && log_) log_(overflow);
}

void OutputWorker::Run() {
    // A reader that goes away is a failed write here, not the end of the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    bool failing = false;
    bool wroteOnce = false;
    std::chrono::steady_clock::time_point lastWrite;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        waitingForWork_ = true;
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        waitingForWork_ = false;
        // A stop request alone doesn't end the loop: texts still queued are written first.
        if (queue_.empty()) break;  // stopped with nothing left
        if (minInterval_.count() > 0 && wroteOnce)
            wake_.wait_until(lock, lastWrite + minInterval_, [this] { return stop_; });
        // Taken only after the pause, so a NewestOnly push during it can still replace the text.
        std::string text = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= text.size();
        busy_ = true;
        lock.unlock();
        std::string reason;
        const bool ok = sink_(text, reason);
        lastWrite = std::chrono::steady_clock::now();
        wroteOnce = true;
        // ok equals failing only when the outcome has just changed, so a run of failures gives one
        // line. A failed text is not tried again.
        if (ok == failing && log_) log_(ok ? name_ + ": zapis znów działa" : name_ + ": nie można zapisać: " + reason);
        failing = !ok;
        lock.lock();
        busy_ = false;
        if (ok) ++written_;
        if (queue_.empty()) {
            overflowing_ = false;  // the reader has caught up
            idle_.notify_all();
        }
    }
    finished_ = true;
    idle_.notify_all();
}

bool OutputWorker::WaitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto done = [this] { return finished_ || (queue_.empty() && !busy_); };
    if (timeoutMs < 0) {
        idle_.wait(lock, done);
        return true;
    }
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

bool OutputWorker::Close(int timeoutMs) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_one();
        const auto done = [this] { return finished_; };
        if (timeoutMs < 0) {
            idle_.wait(lock, done);
        } else if (!idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
            // The thread is still joinable here, so a later Close can wait again and join it.
            return false;
        }
    }
    if (thread_.joinable()) thread_.join();
    return true;
}

std::uint64_t OutputWorker::Written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

std::uint64_t OutputWorker::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}
