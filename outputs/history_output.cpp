/*
 * Moves readings from the engine's thread into the history store through a queue guarded by one
 * mutex. OnReading fills the queue and Run, on its own thread, empties it in batches, letting go
 * of the mutex while the store opens, deletes or writes. Before it writes readings, the same loop
 * opens the store, applies the page limit, catches up from the recordings and carries out
 * deletions, in that order. Requests reach it as flags and lists under the mutex; wake_ tells it
 * of new work, and done_ tells those waiting that its state has changed.
 */
#include "outputs/history_output.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/sensor_value.h"

namespace {
constexpr std::size_t kMostPerBatch = 50000;
}

HistoryOutput::HistoryOutput(HistorySettings settings) : settings_(std::move(settings)) {
    maxPageCount_ = settings_.maxPageCount;
    pagesChanged_ = maxPageCount_ > 0;
    thread_ = std::thread([this] { Run(); });
}

HistoryOutput::~HistoryOutput() { Close(-1); }

// Builds the row before it takes the lock and then just queues it, so no database work happens on
// the caller's thread. Readings that come after the writer has ended are discarded.
void HistoryOutput::OnReading(const Reading& reading, const RecordPosition& position) {
    // The store indexes the recordings: a reading no file holds has no place in it.
    if (!position.Known()) return;
    HistoryReading r;
    r.file = position.file;
    r.place = position.index;
    // The store counts in milliseconds, so the rest is cut off: 1700000000123456789 ns becomes
    // 1700000000123. Without a receipt time the current time stands in.
    r.utcMs = reading.receivedNs > 0 ? reading.receivedNs / 1000000 : HistoryNowMs();
    r.number = HistoryReadingNumber(reading.cells[0].data(), reading.cells[0].size());
    for (int k = 1; k <= kHistorySensors; ++k)
        if (reading.temperatures.Has(k)) r.t[static_cast<std::size_t>(k - 1)] = reading.temperatures.celsius[static_cast<std::size_t>(k - 1)];
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        std::uint32_t& seen = liveMax_[r.file];
        seen = std::max(seen, r.place);
        // The writer sleeps without a time limit when the queue is empty, so the first reading has
        // to wake it; the ones after it gather without a notification each.
        wake = queue_.empty();
        queue_.push_back(std::move(r));
        // Half full: the batch is written now, not when its time is up, so
        // that a fast line fills the store live instead of overflowing.
        if (queue_.size() == BatchFull()) wake = true;
        if (queue_.size() > settings_.maxQueued) {
            // The oldest go; the recordings still hold them.
            queue_.pop_front();
            // Run counts its batch from this number, so it must rise with each reading taken off
            // the front; otherwise a finished write would erase readings that came after its
            // batch.
            ++popped_;
            ++stats_.dropped;
            needCatchUp_ = true;
        }
    }
    if (wake) wake_.notify_one();
}

bool HistoryOutput::OpenStore(HistoryStore& store) {
    // The recordings directory is made with the first reading: until then
    // there is nothing to index and nothing wrong (tried again later).
    const std::string::size_type slash = settings_.path.find_last_of('/');
    // For /data/rec/history.sqlite this looks at /data/rec. Any error but a missing directory goes
    // on to Open, which reports it; a path without a directory part skips the check.
    struct stat dir {};
    if (slash != std::string::npos && slash > 0 && stat(settings_.path.substr(0, slash).c_str(), &dir) != 0 &&
        errno == ENOENT) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.failedOpens;
        return false;
    }
    std::string error;
    bool aside = false;
    if (!store.Open(settings_.path, &error, &aside)) {
        // Once until it opens: it is tried again every few seconds.
        if (!openFailing_ && settings_.log) settings_.log("historia: nie można otworzyć bazy: " + error);
        openFailing_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.failedOpens;
        return false;
    }
    if (openFailing_ && settings_.log) settings_.log("historia: baza " + settings_.path + " otwarta");
    openFailing_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (aside) needCatchUp_ = true;
    pagesChanged_ = true;
    return true;
}

// Must be called with the mutex released: liveLimit and stop, called back from the catch-up, take
// it themselves and it is not recursive. Success clears needCatchUp_ and marks the store ready; a
// failure leaves the flag set, so that Run tries again.
HistoryWrite HistoryOutput::CatchUp(HistoryStore& store) {
    HistoryCatchUp how;
    how.liveLimit = [this](const std::string& file, bool* live) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto seen = liveMax_.find(file);
        *live = seen != liveMax_.end();
        if (!*live) return UINT32_MAX;
        // Up to the first reading still queued: those keep their own times.
        std::uint32_t limit = seen->second + 1;
        // With 20 the highest place seen and 18 to 20 still queued, the limit falls from 21 to 18
        // and the recording supplies places up to 17. With nothing queued it stays 21.
        for (const HistoryReading& r : queue_)
            if (r.file == file) limit = std::min(limit, r.place);
        return limit;
    };
    how.stop = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    };
    const HistoryCatchUpResult r = CatchUpHistory(store, settings_.thermometer, settings_.recordingsDir, how);
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.caughtUp += r.readingsAdded;
    if (r.ok) {
        needCatchUp_ = false;
        stats_.ready = true;
        if (r.readingsAdded > 0 && settings_.log)
            settings_.log("historia: uzupełniono z nagrań, odczytów: " + std::to_string(r.readingsAdded));
        if (!r.error.empty() && settings_.log) settings_.log("historia: uzupełnianie z nagrań: " + r.error);
    }
    lastError_ = r.error;
    return r.write;
}

// The mutex is held except in waits and in the unlocked stretches around store work, so the flags
// can be read and changed between those. After a failed step the loop starts again from the top,
// where the store may first have to be reopened.
void HistoryOutput::Run() {
    HistoryStore::Options options;
    options.busyTimeoutMs = settings_.busyTimeoutMs;
    options.log = settings_.log;
    HistoryStore store(options);
    bool failing = false;
    std::vector<HistoryReading> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up the mutex while it waits. A stop or a new page limit ends it early, the latter
    // because it may make room for the write that failed; new readings do not.
    const auto pause = [&](int ms) {
        wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_ || pagesChanged_; });
    };
    // A write that failed: busy waits and tries again; any other starts an
    // episode of one log line.
    const auto failed = [&](HistoryWrite w, const std::string& error) {
        if (w == HistoryWrite::kBusy) {
            ++stats_.busyRetries;
        } else {
            ++stats_.failedWrites;
            if (!failing && settings_.log)
                settings_.log("historia: nie można zapisać do bazy: " + error +
                              "; nagrywanie trwa dalej, indeks uzupełni się później");
            failing = true;
            if (w == HistoryWrite::kDamaged) {
                // Set aside and rebuilt on the next turn.
                store.Close();
                needCatchUp_ = true;
            }
        }
        done_.notify_all();
    };
    const auto succeeded = [&] {
        if (failing) {
            failing = false;
            if (settings_.log) settings_.log("historia: baza " + settings_.path + " znów zapisywana");
        }
        done_.notify_all();
    };
    while (true) {
        if (!store.IsOpen()) {
            lock.unlock();
            const bool opened = OpenStore(store);
            lock.lock();
            if (!opened) {
                // Without a store nothing queued can be written, so a stop ends the thread here
                // and leaves the queue as it is.
                if (stop_) break;
                pause(settings_.retryMs * 10);
                continue;
            }
        }
        if (pagesChanged_) {
            pagesChanged_ = false;
            const std::int64_t pages = maxPageCount_;
            lock.unlock();
            store.SetMaxPageCount(pages);
            lock.lock();
        }
        // Skipped when stopping, as it may take long; needCatchUp_ starts out true, so the next
        // start does it.
        if (needCatchUp_ && !stop_) {
            lock.unlock();
            const HistoryWrite w = CatchUp(store);
            lock.lock();
            if (w != HistoryWrite::kOk) {
                failed(w, lastError_);
                pause(settings_.retryMs);
                continue;
            }
            succeeded();
        }
        if (!forget_.empty()) {
            std::vector<std::string> files;
            // Takes the whole list at once, so that files named while the lock is off collect in
            // an empty one. writing_ stands for them meanwhile; without it WaitWritten would see
            // an empty list and take the deletion as done.
            files.swap(forget_);
            writing_ = true;
            lock.unlock();
            std::string error;
            std::size_t removed = 0;
            const HistoryWrite w = store.ForgetFiles(settings_.thermometer, files, &error, &removed);
            lock.lock();
            writing_ = false;
            if (w != HistoryWrite::kOk) {
                forget_.insert(forget_.end(), files.begin(), files.end());
                failed(w, error);
                if (stop_) break;
                pause(settings_.retryMs);
                continue;
            }
            stats_.forgotten += removed;
            succeeded();
        }
        // Not on the way out: the next start applies retention again.
        if (forgetTiersBefore_ > 0 && !stop_) {
            const std::int64_t before = forgetTiersBefore_;
            writing_ = true;
            lock.unlock();
            std::string error;
            std::size_t removed = 0;
            const HistoryWrite w = store.ForgetTiersBefore(before, &error, &removed);
            lock.lock();
            writing_ = false;
            stats_.tierRowsForgotten += removed;
            if (w != HistoryWrite::kOk) {
                failed(w, error);
                if (stop_) break;
                pause(settings_.retryMs);
                continue;
            }
            if (removed > 0 && settings_.log)
                settings_.log("historia: usunięto przedziały starsze niż okres przechowywania: " + std::to_string(removed));
            // A later request that came meanwhile stays for the next turn.
            if (forgetTiersBefore_ == before) forgetTiersBefore_ = 0;
            succeeded();
        }
        // A stop ends the loop here once the queue is empty, so what was queued before it is still
        // written while writes succeed.
        if (queue_.empty()) {
            if (stop_) break;
            wake_.wait(lock, [&] {
                return stop_ || !queue_.empty() || pagesChanged_ || needCatchUp_ || !forget_.empty() ||
                       forgetTiersBefore_ > 0;
            });
            if (queue_.empty()) continue;
            // A batch: whatever comes within batchMs of the first.
            if (!stop_)
                wake_.wait_for(lock, std::chrono::milliseconds(settings_.batchMs),
                               [&] { return stop_ || queue_.size() >= BatchFull(); });
        }
        const std::size_t n = std::min(queue_.size(), kMostPerBatch);
        // Copied, not moved: the readings stay queued until the store has taken them, and a failed
        // write is repeated from the queue.
        batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        const std::uint64_t first = popped_;
        writing_ = true;
        lock.unlock();
        std::string error;
        std::size_t added = 0;
        const HistoryWrite w = store.Add(settings_.thermometer, batch, &error, &added);
        lock.lock();
        writing_ = false;
        if (w == HistoryWrite::kOk) {
            // Readings given up from the front meanwhile were part of it.
            const std::uint64_t end = first + n;
            // With first 100 and n 50 the batch ends at 150. If OnReading dropped 10 readings
            // during the write, popped_ is 110 and 40 are left to erase; if it dropped 50 or more,
            // none are.
            const std::size_t gone = static_cast<std::size_t>(
                std::min<std::uint64_t>(end > popped_ ? end - popped_ : 0, queue_.size()));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(gone));
            popped_ += gone;
            stats_.written += added;
            succeeded();
            continue;
        }
        failed(w, error);
        if (stop_) break;  // the recordings hold the rest; the next start catches up
        pause(settings_.retryMs);
    }
    finished_ = true;
    stats_.queued = queue_.size();
    done_.notify_all();
}

// On a timeout it returns false with the thread still at work, and a later call, such as the
// destructor's unlimited one, waits again. The join also covers the store, a local of Run that is
// destroyed as the thread ends.
bool HistoryOutput::Close(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    const auto ended = [&] { return finished_; };
    if (timeoutMs < 0) done_.wait(lock, ended);
    else if (!done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended)) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

bool HistoryOutput::WaitWritten(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] {
                              return finished_ ||
                                     (queue_.empty() && !writing_ && !needCatchUp_ && forget_.empty() &&
                                      forgetTiersBefore_ == 0 && stats_.ready);
                          }) &&
           queue_.empty();
}

void HistoryOutput::ForgetFiles(const std::vector<std::string>& files) {
    if (files.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forget_.insert(forget_.end(), files.begin(), files.end());
    }
    wake_.notify_all();
}

// Requests merge into the latest time: 500 followed by 300 leaves 500. Zero means that nothing is
// asked for, so it and negative values are ignored.
void HistoryOutput::ForgetTiersBefore(std::int64_t utcMs) {
    if (utcMs <= 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forgetTiersBefore_ = std::max(forgetTiersBefore_, utcMs);
    }
    wake_.notify_all();
}

// The queue's length is read fresh, because stats_.queued is filled in when the thread ends.
HistoryStats HistoryOutput::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    HistoryStats s = stats_;
    s.queued = queue_.size();
    return s;
}

void HistoryOutput::SetMaxPageCount(std::int64_t pages) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        maxPageCount_ = pages;
        pagesChanged_ = true;
    }
    wake_.notify_all();
}
