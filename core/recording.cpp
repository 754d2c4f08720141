#include "core/recording.h"

#include <pthread.h>
#ifndef _WIN32
#include <sys/file.h>
#endif

#include "platform/c_runtime.h"
#include "core/measurement_fields.h"
#include "platform/places.h"
#include "platform/posix_files.h"
#include "core/recording_order.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <time.h>

namespace {

const char kFileRemoved[] = "plik nagrania został usunięty";
const char kFileReplaced[] = "w miejscu pliku nagrania jest dowiązanie lub plik innego rodzaju";
// A writer this long in one pass (a write or sync that hangs) no longer comes
// for new readings soon enough to give up its oldest in their place.
const std::int64_t kStuckMs = 1000;
// Written and not yet synced, this much is synced at once, not when its time
// is up: what the writer holds until a sync confirms it then stays about this
// size however fast readings come, rather than growing with their pace.
const std::size_t kSyncEveryBytes = 1u << 20;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ErrnoText(int err) { return std::strerror(err); }

// mkdir -p; 0 or the errno of the step that failed. A step that exists as a
// directory is passed however mkdir refuses it (a drive's root on Windows).
int MakeDirs(const std::string& path) {
    if (path.empty()) return ENOENT;
    for (std::size_t end = 1;; ++end) {
        if (end < path.size() && !IsPathSeparator(path[end])) continue;
        const std::string part = path.substr(0, end);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            struct stat st {};
            if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err;
        }
        if (end >= path.size()) break;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// A new file's name must survive a power cut as well as its bytes.
void SyncDirectory(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The ledger behind PlaceInRecording and RecordingFilePending, by path.
struct LedgerFile {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> givenUp;  // first place, count; in order
    bool pending = true;
};
std::mutex g_ledgerMutex;
std::map<std::string, LedgerFile> g_ledger;

void LedgerPlan(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_ledgerMutex);
    g_ledger[path].pending = true;
}

void LedgerDone(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_ledgerMutex);
    const auto it = g_ledger.find(path);
    if (it == g_ledger.end()) return;
    it->second.pending = false;
    if (it->second.givenUp.empty()) g_ledger.erase(it);
}

void LedgerGivenUp(const std::string& path, std::uint32_t first, std::uint32_t count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> lock(g_ledgerMutex);
    auto& g = g_ledger[path].givenUp;
    if (!g.empty() && g.back().first + g.back().second == first)
        g.back().second += count;
    else
        g.emplace_back(first, count);
}

}  // namespace

#ifndef _WIN32
namespace {
// The directories this process writes, with their lock's descriptor and how
// many hold it (a recording, the logger).
struct DirLock {
    int fd;
    int holds;
};
std::mutex g_lockMutex;
std::map<std::string, DirLock> g_locks;
}  // namespace
#endif

bool LockRecordingsDirectory(const std::string& dir, std::string& reason) {
#ifdef _WIN32
    (void)dir;
    (void)reason;
    return true;
#else
    std::lock_guard<std::mutex> lock(g_lockMutex);
    const auto it = g_locks.find(dir);
    if (it != g_locks.end()) {
        ++it->second.holds;
        return true;
    }
    const std::string path = dir + "/.celsiva-lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = path + ": " + ErrnoText(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char text[32] = {};
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        close(fd);
        if (err != EWOULDBLOCK) {
            reason = path + ": " + ErrnoText(err);
            return false;
        }
        const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        reason = std::string("katalog jest już używany przez inny program Celsiva") +
                 (pid > 0 ? " (PID " + std::to_string(pid) + ")" : std::string()) +
                 "; każdy nagrywający program potrzebuje własnego katalogu";
        return false;
    }
    const std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds without the number; the other writer's message only lacks it.
    }
    g_locks[dir] = DirLock{fd, 1};
    return true;
#endif
}

void UnlockRecordingsDirectory(const std::string& dir) {
#ifdef _WIN32
    (void)dir;
#else
    std::lock_guard<std::mutex> lock(g_lockMutex);
    const auto it = g_locks.find(dir);
    if (it == g_locks.end() || --it->second.holds > 0) return;
    close(it->second.fd);  // the flock goes with the descriptor
    g_locks.erase(it);
#endif
}

RecordPosition PlaceInRecording(const std::string& dir, const RecordPosition& told) {
    if (!told.Known()) return told;
    std::lock_guard<std::mutex> lock(g_ledgerMutex);
    if (g_ledger.empty()) return told;
    const auto it = g_ledger.find(dir + "/" + told.file);
    if (it == g_ledger.end()) return told;
    RecordPosition at = told;
    for (const auto& [first, count] : it->second.givenUp) {
        if (first >= told.index) break;
        at.index -= std::min(count, told.index - first);
    }
    return at;
}

bool RecordingFilePending(const std::string& dir, const std::string& file) {
    std::lock_guard<std::mutex> lock(g_ledgerMutex);
    const auto it = g_ledger.find(dir + "/" + file);
    return it != g_ledger.end() && it->second.pending;
}

std::string RecordingsDirectory() { return UserDataHome() + "/celsiva/recordings"; }

std::string RecordingFileName(std::time_t t, int suffix) {
    const std::tm local = LocalTime(t);
    char name[64];
    std::strftime(name, sizeof name, "celsiva-%Y%m%d-%H%M%S", &local);
    std::string result = name;
    if (suffix > 1) result += "-" + std::to_string(suffix);
    return result + ".txt";
}

Recording::Recording(Config config) : config_(std::move(config)) {
    if (config_.readingsPerFile == 0) config_.readingsPerFile = 1;
    if (config_.syncIntervalMs < 0) config_.syncIntervalMs = 0;
}

Recording::~Recording() {
    Close(-1);
    // Another program may write the directory once nothing here does.
    if (lockHeld_) UnlockRecordingsDirectory(config_.dir);
}

void Recording::StartLink() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++link_;
    linkStart_ = std::time(nullptr);
}

void Recording::PlanFile(std::time_t t) {
    for (int suffix = 1;; ++suffix) {
        std::string name = RecordingFileName(t, suffix);
        if (plannedNames_.count(name) != 0) continue;
        // Taken by an earlier run (a restart within the same second) or by
        // another program recording here.
        struct stat st {};
        if (suffix < 10000 && lstat((config_.dir + "/" + name).c_str(), &st) == 0) continue;
        if (lastOrder_ == 0) {
            // Numbers go on from the last file begun here, by any run.
            CompactRecordingOrder(config_.dir);
            ReadRecordingOrder(config_.dir, &lastOrder_);
        }
        ++lastOrder_;
        LedgerPlan(config_.dir + "/" + name);
        std::lock_guard<std::mutex> lock(mutex_);
        plannedNames_.insert(name);
        planned_.push_back({name, t, suffix, lastOrder_});
        planFile_ = static_cast<std::uint32_t>(planned_.size() - 1);
        planName_ = std::move(name);
        planCount_ = 0;
        return;
    }
}

void Recording::Append(const char* bytes, std::size_t count, RecordPosition* at) {
    // The first reading of a link begins a file named after the link's start;
    // the per-file limit, after now.
    if (planFile_ == kNoFile || planLink_ != link_) {
        PlanFile(linkStart_ != 0 ? linkStart_ : std::time(nullptr));
        planLink_ = link_;
    } else {
        if (moved_.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(mutex_);
            moved_.store(false);
            if (movedTo_.file == planFile_) {
                planName_ = movedTo_.name;
                planCount_ -= std::min(planCount_, movedTo_.base);
            }
        }
        if (planCount_ >= config_.readingsPerFile) PlanFile(std::time(nullptr));
    }
    // Places count readings as every reader of the file finds them, by the
    // tag rule: bytes that complete two (a stray "T8=" after a ";") take two
    // places, bytes that complete none share the next reading's.
    const int rows = CountCompletedRows(bytes, MeasurementTextLength(bytes, count));
    const std::uint32_t first = planCount_;
    if (at != nullptr) {
        at->file = planName_;
        at->index = planCount_ + static_cast<std::uint32_t>(rows > 0 ? rows - 1 : 0);
        at->order = lastOrder_;
    }
    planCount_ += static_cast<std::uint32_t>(rows);
    bool start = false;
    bool wake = false;
    {
        const auto asked = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked);
        stats_.longestAppendWaitNs = std::max<std::uint64_t>(stats_.longestAppendWaitNs, static_cast<std::uint64_t>(waited.count()));
        // Past the bound the writer gives up the oldest it holds as it takes
        // these, so it is woken (it leaves a quarter of the bound for them, so
        // this is rare). One that cannot come for them (stuck in a write or
        // sync to a hung network disk, or not running) must not let them grow
        // without bound: their oldest are given up here, a quarter more.
        const std::size_t held = inBytes_.size() + writerHeld_ + count;
        bool over = held > config_.maxQueuedBytes;
        if (over && !inEntries_.empty() && (!running_ || (awaySinceMs_ != 0 && NowMs() - awaySinceMs_ >= kStuckMs))) {
            std::size_t drop = 0, n = 0;
            while (n < inEntries_.size() && drop < held - config_.maxQueuedBytes + inBytes_.size() / 4)
                drop += inEntries_[n++].length;
            inBytes_.erase(0, drop);
            NoteGivenUp(inEntries_, 0, n);
            inEntries_.erase(inEntries_.begin(), inEntries_.begin() + static_cast<std::ptrdiff_t>(n));
            stats_.readingsDropped += n;
            over = false;
        }
        inBytes_.append(bytes, count);
        inEntries_.push_back({static_cast<std::uint32_t>(count), link_, planFile_, first, static_cast<std::uint32_t>(rows)});
        ++stats_.readingsAppended;
        idle_ = false;
        if (!running_) {
            running_ = true;
            stop_ = false;
            start = true;
        }
        wake = writerSleeping_ || over;
    }
    if (!start) {
        // A writer that is busy comes back for the reading by itself.
        if (wake) wake_.notify_one();
        return;
    }
    if (thread_.joinable()) thread_.join();  // the previous writer has left its loop
    try {
        thread_ = std::thread(&Recording::WriterLoop, this);
    } catch (const std::system_error& e) {
        std::uint32_t link;
        bool report;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            stats_.failing = true;
            lastAttemptFailed_ = true;
            link = link_;
            report = reportedLink_ != link;
            reportedLink_ = link;
        }
        done_.notify_all();
        LogLine("celsiva: nagranie: nie można uruchomić wątku zapisu (" + std::string(e.what()) +
                "); odczyty czekają w kolejce");
        if (report && config_.onFailure) config_.onFailure({config_.dir, e.what()});
    }
}

bool Recording::Close(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) {
        stop_ = true;
        wake_.notify_all();
        const auto finished = [&] { return !running_; };
        if (timeoutMs < 0) {
            done_.wait(lock, finished);
        } else if (!done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished)) {
            lock.unlock();
            thread_.detach();
            return false;
        }
    }
    stop_ = false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    PlansDoneBelow(kNoFile);
    // Nothing writes now: the directory is free until the next reading.
    if (fd_ < 0 && lockHeld_.exchange(false)) UnlockRecordingsDirectory(config_.dir);
    return true;
}

bool Recording::WaitWritten(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [&] { return (inEntries_.empty() && idle_) || lastAttemptFailed_ || !running_; });
    return inEntries_.empty() && idle_ && !stats_.failing;
}

std::vector<std::string> Recording::Files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
}

double Recording::WriterCpuMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !thread_.joinable()) return -1;
    clockid_t clock{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0) return -1;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

RecordingStats Recording::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordingStats stats = stats_;
    stats.heldBytes = inBytes_.size() + writerHeld_;
    return stats;
}

void Recording::LogLine(const std::string& line) {
    if (config_.log) config_.log(line);
}

void Recording::WriterLoop() {
    std::string scratch;
    std::vector<Entry> scratchEntries;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto woken = [&] { return !inEntries_.empty() || stop_; };
    // Readings past the bound are taken at once, for the oldest to be given up.
    const auto stopped = [&] {
        return stop_ || (!inEntries_.empty() && inBytes_.size() + writerHeld_ > config_.maxQueuedBytes);
    };
    for (;;) {
        if (!woken()) {
            if (unsynced_) {
                // While readings come the writer looks for them every
                // batchMs, unasked: the GUI thread makes no system call to
                // hand one over.
                const std::int64_t wait = std::min<std::int64_t>(syncDueMs_ - NowMs(), config_.batchMs);
                if (wait > 0) wake_.wait_for(lock, std::chrono::milliseconds(wait), stopped);
            } else if (entriesHead_ < entries_.size()) {
                // Writing failed: the next reading is the next attempt.
                writerSleeping_ = true;
                wake_.wait(lock, woken);
                writerSleeping_ = false;
            } else {
                idle_ = true;
                done_.notify_all();
                writerSleeping_ = true;
                const bool came = wake_.wait_for(lock, std::chrono::milliseconds(config_.idleExitMs), woken);
                writerSleeping_ = false;
                if (!came) {
                    // Nothing for a while: no thread and no open file while
                    // no readings come (the file is reopened for the next).
                    awaySinceMs_ = NowMs();
                    lock.unlock();
                    CloseFile();
                    lock.lock();
                    awaySinceMs_ = 0;
                    if (!woken()) {
                        running_ = false;
                        done_.notify_all();
                        return;
                    }
                }
            }
        }
        scratch.clear();
        scratchEntries.clear();
        scratch.swap(inBytes_);
        scratchEntries.swap(inEntries_);
        writerHeld_ += scratch.size();
        const bool stopping = stop_;
        awaySinceMs_ = NowMs();
        lock.unlock();

        if (!scratchEntries.empty()) {
            queued_.append(scratch);
            entries_.insert(entries_.end(), scratchEntries.begin(), scratchEntries.end());
            DropOldest();
        }
        bool written = WriteQueued();
        if (unsynced_ && (stopping || NowMs() >= syncDueMs_ || queuedHead_ - confirmedBytes_ >= kSyncEveryBytes) &&
            SyncFile())
            written = WriteQueued();

        lock.lock();
        awaySinceMs_ = 0;
        writerHeld_ = queued_.size();
        stats_.queuedReadings = inEntries_.size() + (entries_.size() - entriesHead_);
        idle_ = inEntries_.empty() && entriesHead_ == entries_.size() && !unsynced_;
        const bool logDrop = !dropLogged_ && stats_.readingsDropped > droppedBefore_;
        if (logDrop) dropLogged_ = true;
        done_.notify_all();
        if (logDrop) {
            lock.unlock();
            LogLine("celsiva: nagranie: w pamięci ponad " + std::to_string(config_.maxQueuedBytes) +
                    " bajtów; najstarsze niezapisane odczyty są porzucane");
            lock.lock();
        }
        if (stopping) {
            const std::size_t left = entries_.size() - entriesHead_;
            lock.unlock();
            if (!written && left > 0)
                LogLine("celsiva: nagranie: odczyty niezapisane do " + (path_.empty() ? config_.dir : path_) + ": " +
                        std::to_string(left));
            CloseFile();
            // Closed: no plan gets readings from this writer any more.
            PlansDoneBelow(kNoFile);
            lock.lock();
            running_ = false;
            done_.notify_all();
            return;
        }
    }
}

void Recording::NoteGivenUp(const std::vector<Entry>& entries, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const Entry& e = entries[i];
        if (e.file < planned_.size()) LedgerGivenUp(config_.dir + "/" + planned_[e.file].name, e.first, e.rows);
    }
}

void Recording::PlansDoneBelow(std::uint32_t file) {
    std::vector<std::string> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file = std::min<std::uint32_t>(file, static_cast<std::uint32_t>(planned_.size()));
        for (; plansDone_ < file; ++plansDone_) done.push_back(config_.dir + "/" + planned_[plansDone_].name);
    }
    for (const std::string& path : done) LedgerDone(path);
}

void Recording::DropOldest() {
    // This side keeps within three quarters of the bound, the last quarter
    // being for the readings that come while it writes or syncs; down to a
    // half, so that the front of the queue moves once per quarter, not for
    // every reading.
    if (queued_.size() <= config_.maxQueuedBytes / 4 * 3) return;
    const std::size_t keep = config_.maxQueuedBytes / 2;
    // What a sync confirmed needs no copy; nor, past the bound, do the written
    // readings, kept only to write them again should their file be removed.
    std::size_t n = 0, bytes = 0;
    while (n < entriesHead_ && (n < confirmedEntries_ || queued_.size() - bytes > keep)) bytes += entries_[n++].length;
    ForgetFront(n, bytes);
    if (queued_.size() <= keep) return;
    // Then the oldest unwritten readings; a reading begun in the file is
    // kept, so that the file goes on with its rest.
    const std::size_t first = entriesHead_ + (partial_ > 0 ? 1 : 0);
    const std::size_t from = queuedHead_ + (partial_ > 0 ? entries_[entriesHead_].length : 0);
    std::size_t to = from;
    n = first;
    while (n < entries_.size() && queued_.size() - (to - from) > keep) to += entries_[n++].length;
    const std::size_t dropped = n - first;
    if (dropped == 0) return;
    queued_.erase(from, to - from);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        NoteGivenUp(entries_, first, n);
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(first),
                   entries_.begin() + static_cast<std::ptrdiff_t>(n));
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.readingsDropped += dropped;
}

// The first written readings leave the queue (those confirmed and maybe the
// oldest unconfirmed ones after them).
void Recording::ForgetFront(std::size_t entries, std::size_t bytes) {
    if (entries == 0) return;
    queued_.erase(0, bytes);
    queuedHead_ -= bytes;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries));
    entriesHead_ -= entries;
    confirmedEntries_ -= std::min(confirmedEntries_, entries);
    confirmedBytes_ -= std::min(confirmedBytes_, bytes);
}

bool Recording::WriteQueued() {
    bool ok = true;
    std::uint64_t written = 0;
    while (entriesHead_ < entries_.size()) {
        const Entry front = entries_[entriesHead_];
        if (front.file != kNoFile && front.file > plansDone_) PlansDoneBelow(front.file);
        if (partial_ == 0 && !path_.empty() && front.file != file_) {
            CloseFile();
            path_.clear();
            created_ = false;
        }
        if (!EnsureFile(front)) {
            writeFailed_ = true;
            ok = false;
            break;
        }
        // One write for the rest of the front reading and the readings after it
        // that go to the same file.
        std::size_t bytes = front.length - partial_;
        for (std::size_t j = entriesHead_ + 1; j < entries_.size() && entries_[j].file == file_; ++j)
            bytes += entries_[j].length;
        const char* p = queued_.data() + queuedHead_ + partial_;
        ssize_t n;
        do {
            n = write(fd_, p, bytes);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            writeFailed_ = true;  // before the sync on closing, which confirms only what was written
            Fail(path_, ErrnoText(err), front.link);
            CloseFile();  // reopened for the next attempt, the rest of a begun reading goes on there
            ok = false;
            break;
        }
        if (!unsynced_) {
            unsynced_ = true;
            syncDueMs_ = NowMs() + config_.syncIntervalMs;
        }
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0) {
            const Entry& e = entries_[entriesHead_];
            const std::size_t rest = e.length - partial_;
            if (left < rest) {
                partial_ += left;
                break;
            }
            left -= rest;
            queuedHead_ += e.length;
            partial_ = 0;
            ++entriesHead_;
            ++fileWritten_;
            ++written;
        }
    }
    if (written > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.readingsWritten += written;
        if (ok) lastAttemptFailed_ = false;
    }
    if (ok && written > 0) writeFailed_ = false;
    Compact();
    return ok;
}

void Recording::Compact() {
    if (confirmedEntries_ == 0) return;
    // Moving what follows is cheap unless much is still queued behind it.
    if (queued_.size() - confirmedBytes_ > (64u << 10) && confirmedBytes_ < (1u << 20)) return;
    ForgetFront(confirmedEntries_, confirmedBytes_);
}

bool Recording::EnsureFile(const Entry& front) {
    if (fd_ >= 0) return true;
    const std::uint32_t link = front.link;
    // One writer to a directory: taken again after a Close gave it back.
    if (created_ && !HoldDirectoryLock(link)) return false;
    if (created_) {
        // Never through a link: a name replaced by one is not this recording.
        const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        struct stat st {};
        const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (regular) {
            fd_ = fd;
            return true;
        }
        // A link, a FIFO without a reader, a device: another thing under the name.
        const int err = fd >= 0 || errno == ELOOP || errno == ENXIO ? ELOOP : errno;
        if (fd >= 0) close(fd);
        if (err != ENOENT && err != ELOOP) {
            Fail(path_, ErrnoText(err), link);
            return false;
        }
        // Removed (or replaced) while closed: what it held is gone; the
        // readings from here on go to a new file.
        Fail(path_, err == ENOENT ? kFileRemoved : kFileReplaced, link);
        path_.clear();
        created_ = false;
        partial_ = 0;
    }
    if (path_.empty()) {
        file_ = front.file;
        fileLink_ = link;
        partial_ = 0;
        ownName_ = front.file != begunFile_;
        // A plan's file removed: its readings from the first not kept there
        // on go to a new one.
        fileBase_ = ownName_ ? 0 : fileBase_ + fileWritten_;
        fileWritten_ = 0;
        if (ownName_) {
            std::lock_guard<std::mutex> lock(mutex_);
            nameTime_ = planned_[front.file].time;
            suffix_ = planned_[front.file].suffix;
        } else {
            // Its file was removed: the rest goes to a new one, named after now.
            nameTime_ = std::time(nullptr);
            suffix_ = 1;
        }
        path_ = config_.dir + "/" + RecordingFileName(nameTime_, suffix_);
    }
    return CreateFile();
}

bool Recording::HoldDirectoryLock(std::uint32_t link) {
    if (lockHeld_) return true;
    std::string reason;
    if (!LockRecordingsDirectory(config_.dir, reason)) {
        Fail(config_.dir, reason, link);
        return false;
    }
    lockHeld_ = true;
    return true;
}

bool Recording::CreateFile() {
    const int dirErr = MakeDirs(config_.dir);
    if (dirErr != 0) {
        Fail(config_.dir, ErrnoText(dirErr), fileLink_);
        return false;
    }
    // One writer to a directory: another's files are not this one's to add to.
    if (!HoldDirectoryLock(fileLink_)) return false;
    for (int suffix = suffix_; suffix < suffix_ + 10000; ++suffix) {
        const std::string name = RecordingFileName(nameTime_, suffix);
        if (!ownName_ || suffix != suffix_) {
            // Never a name Append has given to another file.
            std::lock_guard<std::mutex> lock(mutex_);
            if (plannedNames_.count(name) != 0) continue;
        }
        const std::string path = config_.dir + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            // Its number in the order files began, before any reading goes
            // in: a file the order does not know would sort before all others.
            std::uint64_t order = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (file_ < planned_.size()) order = planned_[file_].order;
            }
            std::string reason;
            if (order != 0 && !NoteRecordingOrder(config_.dir, name, order, reason)) {
                close(fd);
                unlink(path.c_str());
                const std::size_t colon = reason.rfind(": ");
                Fail(config_.dir + "/" + kRecordingOrderFile, colon != std::string::npos ? reason.substr(colon + 2) : reason,
                     fileLink_);
                return false;
            }
            // Not where Append said: its next reading begins a file of its own.
            const bool moved = !ownName_ || suffix != suffix_;
            fd_ = fd;
            path_ = path;
            suffix_ = suffix;
            ownName_ = true;
            created_ = true;
            begunFile_ = file_;
            SyncDirectory(config_.dir);
            std::lock_guard<std::mutex> lock(mutex_);
            files_.push_back(path);
            if (moved) {
                movedTo_ = {file_, name, fileBase_};
                moved_.store(true);
            }
            return true;
        }
        if (errno != EEXIST) {
            Fail(path, ErrnoText(errno), fileLink_);
            return false;
        }
    }
    Fail(path_, ErrnoText(EEXIST), fileLink_);
    return false;
}

void Recording::CloseFile() {
    if (fd_ < 0) return;
    SyncFile();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool Recording::SyncFile() {
    if (fd_ < 0 || !unsynced_) return false;
    unsynced_ = false;
    const bool synced = fdatasync(fd_) == 0;
    if (!synced) {
        Fail(path_, ErrnoText(errno), fileLink_);
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.syncs;
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0 && st.st_nlink == 0) {
        // Removed while open: go on in a new file rather than into nothing,
        // and give it what went into the removed one since the last look.
        Fail(path_, kFileRemoved, fileLink_);
        close(fd_);
        fd_ = -1;
        path_.clear();
        created_ = false;
        partial_ = 0;
        const std::size_t again = entriesHead_ - confirmedEntries_;
        fileWritten_ -= static_cast<std::uint32_t>(std::min<std::size_t>(again, fileWritten_));
        entriesHead_ = confirmedEntries_;
        queuedHead_ = confirmedBytes_;
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.readingsWritten -= again;
        return true;
    }
    if (synced) {
        confirmedEntries_ = entriesHead_;
        confirmedBytes_ = queuedHead_;
        if (!writeFailed_) Confirmed();
    }
    return false;
}

void Recording::Fail(const std::string& path, const std::string& reason, std::uint32_t link) {
    // Readings of a newer link wait behind the failing one: that link is
    // told as well.
    if (entriesHead_ < entries_.size()) link = std::max(link, entries_.back().link);
    if (!failing_) LogLine("celsiva: nagranie: nie można zapisać " + path + ": " + reason + " (pomiary trwają dalej)");
    failing_ = true;
    bool report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.failing = true;
        lastAttemptFailed_ = true;
        report = reportedLink_ != link;
        if (report) reportedLink_ = link;
    }
    done_.notify_all();
    if (report && config_.onFailure) config_.onFailure({path, reason});
}

void Recording::Confirmed() {
    std::uint64_t dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.failing = false;
        dropped = stats_.readingsDropped - droppedBefore_;
        if (inEntries_.empty() && entriesHead_ == entries_.size()) {
            droppedBefore_ = stats_.readingsDropped;
            dropLogged_ = false;
        }
    }
    if (!failing_) return;
    failing_ = false;
    LogLine("celsiva: nagranie: zapis znów działa: " + path_ +
            (dropped > 0 ? " (porzucone odczyty: " + std::to_string(dropped) + ")" : ""));
}
