// The history store's writer: takes each recorded reading (with the host's
// time of receipt) from the engine's thread into a queue, and on a thread of
// its own adds them to the store in batched transactions. At start it first
// opens the store (setting aside one that is damaged or of another version)
// and catches up from the recordings.
//
// The recording never waits for it: a store that is locked by a reader (a
// user's sqlite3 left open) is waited for briefly and tried again; a full
// disk keeps the readings queued (within maxQueued, beyond that the oldest
// are given up and caught up from the recordings once there is room), with
// one log line when it starts and one when the store is written again.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/history_store.h"
#include "outputs/history_catchup.h"
#include "outputs/output.h"

struct HistorySettings {
    std::string path;           // the store's file
    std::string recordingsDir;  // its recordings, for the catch-up
    std::string thermometer = kDefaultThermometer;
    int batchMs = 1000;           // readings are in the store at most about this long after they came
    int retryMs = 1000;           // after a write that failed
    int busyTimeoutMs = 1000;     // how long a write waits for a reader's lock
    // Readings held while the store cannot be written (about 3 MB); the
    // older ones are caught up from the recordings afterwards.
    std::size_t maxQueued = 16384;
    std::int64_t maxPageCount = 0;     // > 0: the store's size limit in pages (tests: a disk that fills)
    std::function<void(const std::string&)> log;
};

struct HistoryStats {
    std::uint64_t written = 0;   // readings added by the live path
    std::uint64_t caughtUp = 0;  // readings added from the recordings
    std::uint64_t forgotten = 0;  // raw readings deleted with their files
    std::uint64_t tierRowsForgotten = 0;  // tier buckets deleted by their own retention
    std::uint64_t dropped = 0;   // given up from the queue (to be caught up)
    std::uint64_t busyRetries = 0;
    std::uint64_t failedWrites = 0;
    std::uint64_t failedOpens = 0;
    std::size_t queued = 0;
    bool ready = false;  // opened and caught up at least once
};

class HistoryOutput : public Output {
public:
    explicit HistoryOutput(HistorySettings settings);
    ~HistoryOutput() override;  // Close without a limit
    HistoryOutput(const HistoryOutput&) = delete;
    HistoryOutput& operator=(const HistoryOutput&) = delete;

    void OnReading(const Reading& reading, const RecordPosition& position) override;
    void OnLinkUp() override {}
    void OnLinkDown() override {}

    // Writes what is queued (as far as the store lets it within timeoutMs)
    // and ends the thread; < 0: no limit. True when the thread has ended.
    bool Close(int timeoutMs) override;
    // Until everything queued is in the store (tests). True when it is.
    bool WaitWritten(int timeoutMs);
    HistoryStats Stats() const;
    // Recording files that retention deleted: their raw readings go too
    // (the tiers stay). Returns at once; the writer's thread does it.
    void ForgetFiles(const std::vector<std::string>& files);
    // The tiers' buckets that ended at or before utcMs go (the raw readings
    // stay). Returns at once; the writer's thread does it between batches.
    void ForgetTiersBefore(std::int64_t utcMs);
    // A new limit in pages for the store's size (0: none); tests free a full disk with it.
    void SetMaxPageCount(std::int64_t pages);

private:
    void Run();
    // A batch this big is written at once.
    std::size_t BatchFull() const { return std::max<std::size_t>(settings_.maxQueued / 2, 1); }
    bool OpenStore(HistoryStore& store);
    HistoryWrite CatchUp(HistoryStore& store);

    HistorySettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<HistoryReading> queue_;
    std::vector<std::string> forget_;  // files whose raw readings are to go
    std::int64_t forgetTiersBefore_ = 0;  // > 0: tier buckets ended by then are to go
    std::map<std::string, std::uint32_t> liveMax_;  // highest place seen live, per file
    HistoryStats stats_;
    std::int64_t maxPageCount_ = 0;
    bool pagesChanged_ = false;
    bool writing_ = false;  // the thread holds readings taken from the queue
    bool stop_ = false;
    bool finished_ = false;
    bool needCatchUp_ = true;
    std::uint64_t popped_ = 0;  // readings ever taken off the queue's front
    std::string lastError_;     // of the last catch-up
    bool openFailing_ = false;  // the writer thread's own: the store could not be opened
    std::thread thread_;
};
