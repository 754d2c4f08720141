// A thread that hands texts to a slow sink (a pipe, a file) so that the
// engine's thread only queues them. Two kinds: every text in order (a stream
// of lines; beyond maxBytes the oldest waiting ones are given up), or only the
// newest (a file replaced whole each time: older contents are worthless).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "outputs/output.h"

class OutputWorker {
public:
    enum class Kind { EveryText, NewestOnly };
    // sink writes one text; on failure it returns false with the reason. The
    // log gets one line when writing starts failing and one when it works again.
    using Sink = std::function<bool(const std::string& text, std::string& reason)>;

    // minIntervalMs (NewestOnly): at least this long between two writes; the
    // newest text then goes out when the pause is over.
    OutputWorker(std::string name, Kind kind, std::size_t maxBytes, Sink sink,
                 std::function<void(const std::string&)> log, int minIntervalMs = 0);
    ~OutputWorker();  // Close without a limit
    OutputWorker(const OutputWorker&) = delete;
    OutputWorker& operator=(const OutputWorker&) = delete;

    // Never waits for the sink, only for a short lock.
    void Push(std::string text);
    // Waits until everything pushed has been handed to the sink (tests). True
    // when done within timeoutMs (< 0: no limit).
    bool WaitIdle(int timeoutMs);
    // Writes what is queued and ends the thread, waiting at most timeoutMs
    // (< 0: no limit). False when the sink is still busy: the thread goes on
    // and the object must be kept alive.
    bool Close(int timeoutMs);

    std::uint64_t Written() const;
    std::uint64_t Dropped() const;

private:
    void Run();

    const std::string name_;
    const Kind kind_;
    const std::size_t maxBytes_;
    Sink sink_;
    std::function<void(const std::string&)> log_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    const std::chrono::milliseconds minInterval_;
    bool busy_ = false;  // the thread is in the sink
    bool waitingForWork_ = false;  // the thread waits for a text (not in a pause)
    bool stop_ = false;
    bool finished_ = false;
    bool overflowing_ = false;  // texts are being given up, said once
    std::uint64_t written_ = 0;
    std::uint64_t dropped_ = 0;
    std::thread thread_;
};

// An output whose texts go out through a worker of its own.
class WorkerOutput : public Output {
public:
    // Writes what is queued; see OutputWorker::Close.
    bool Close(int timeoutMs) override { return worker_.Close(timeoutMs); }
    bool WaitWritten(int timeoutMs) { return worker_.WaitIdle(timeoutMs); }
    void OnLinkUp() override { Link(true); }
    void OnLinkDown() override { Link(false); }

protected:
    virtual void Link(bool up) = 0;

    WorkerOutput(std::string name, OutputWorker::Kind kind, std::size_t maxBytes, OutputWorker::Sink sink,
                 std::function<void(const std::string&)> log, int minIntervalMs = 0)
        : worker_(std::move(name), kind, maxBytes, std::move(sink), std::move(log), minIntervalMs) {}

    OutputWorker worker_;
};
