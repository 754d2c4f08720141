// Continuous recording: every reading that comes from the line is appended to
// a file on disk as it arrives, so that a crash, a kill or a power cut loses
// at most the last second of a run.
//
// The files are measurement files (ten cells, each followed by ";", no line
// breaks), so the open tool loads them as they are. One file per link, named
// after the local time it starts (celsiva-YYYYMMDD-HHMMSS.txt, "-2", "-3"...
// when that name exists), and a new one after every readingsPerFile readings,
// so that any recording fits the table whole.
//
// The GUI thread only copies a reading's bytes into a small queue under a
// short lock (Append), and decides there which file and which place in it the
// reading gets, so that it can tell others where the reading is kept (it
// looks on the disk only when a file begins, for a name not yet taken). A
// writer thread, started with the first reading and
// ending after a few idle seconds, appends them to the file (O_APPEND, never
// rewriting earlier bytes) within batchMs and syncs the data to the disk at
// most syncIntervalMs after it was written (sooner once a megabyte waits). A write that fails keeps the
// readings queued and is tried again with the next reading. A reading stays
// in memory until a sync has confirmed it, so that it can be written again
// into a new file should its file be removed. All that is held, written or
// not, stays within maxQueuedBytes (give or take the reading just appended):
// the writer keeps its side within three quarters of it, forgetting the
// oldest copies of written readings first, then giving up the oldest
// unwritten ones, and leaves the rest to the readings that come while it
// writes or syncs. While it hangs in a write or sync for more than a second,
// the readings waiting for it give up their oldest instead.
// The places told stay true unless a file is removed under the recording or
// its name is taken by another program between the look and the file's
// creation (the readings told so far, not yet in it, go to the file that
// replaces it; the places told from then on are in that one), or readings are
// given up unwritten (the later readings of their file then sit that many
// places earlier).
// The failure is reported once per link (onFailure) and logged once per
// episode: one line when writing or syncing starts failing, one when a sync
// confirms the data again.
//
// No toolkit here: the window's side (the message box, the hook in the parser)
// is data/recording_ui.*.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include "core/reading.h"

struct RecordingFailure {
    std::string path;    // the file (or directory) that could not be written
    std::string reason;  // the system's reason
};

struct RecordingStats {
    std::uint64_t readingsAppended = 0;  // handed to Append
    std::uint64_t readingsWritten = 0;  // whole readings appended to files
    std::uint64_t readingsDropped = 0;  // given up unwritten because the queue was full
    std::uint64_t syncs = 0;
    std::size_t queuedReadings = 0;  // appended but not yet written
    std::size_t heldBytes = 0;       // bytes of readings the recording holds in memory, written or not
    bool failing = false;            // writing or syncing failed, and no sync has confirmed the data since
    std::uint64_t longestAppendWaitNs = 0;  // longest wait of Append for the queue's lock
};

class Recording {
public:
    struct Config {
        std::string dir;                       // created (with its parents) when the first file is
        std::uint32_t readingsPerFile = 65535;
        int syncIntervalMs = 500;              // data is on disk at most this long after its write
        int batchMs = 100;                     // while readings come, written at least this often
        int idleExitMs = 3000;                 // the writer thread ends after this long with nothing to do
        std::size_t maxQueuedBytes = 8u << 20;  // all readings held (about 80 000)
        // Called on the writer thread (or the caller's, when the thread cannot
        // start) for the first failure of each link.
        std::function<void(const RecordingFailure&)> onFailure;
        // Every failure and recovery, one line each, for the front end to show
        // (none: not shown; the engine prints nothing itself).
        std::function<void(const std::string&)> log;
    };

    explicit Recording(Config config);
    ~Recording();  // Close without a limit
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // The calls below come from one thread (the GUI thread).

    // A new link: its first reading starts a new file, named after now.
    void StartLink();
    // One whole reading, its cells each followed by ";". Where it goes into
    // *at when given (the file's name without the directory, and the index).
    void Append(const char* bytes, std::size_t count, RecordPosition* at = nullptr);
    // Writes and syncs whatever is queued and stops the writer thread, waiting
    // at most timeoutMs (< 0: no limit). True when the thread has finished;
    // otherwise it goes on on its own and the object must be kept alive.
    bool Close(int timeoutMs);

    // Waits until everything appended is written and synced, or writing or
    // syncing fails (tests, benchmarks). True when all is on disk.
    bool WaitWritten(int timeoutMs);

    // Files begun so far, oldest first.
    std::vector<std::string> Files() const;
    // CPU time the current writer thread has used, in ms (benchmarks); -1
    // when no writer runs.
    double WriterCpuMs() const;
    RecordingStats Stats() const;
    const Config& Settings() const { return config_; }

private:
    struct Entry {
        std::uint32_t length;
        std::uint32_t link;
        std::uint32_t file;  // index in planned_
        std::uint32_t first;  // the first place it takes in its file
        std::uint32_t rows;   // the places it takes (readings the tag rule finds in it)
    };
    // A file as Append named it, before the writer has made it.
    struct Plan {
        std::string name;
        std::time_t time;
        int suffix;
        std::uint64_t order;  // its number in the order files began (core/recording_order.h)
    };
    static constexpr std::uint32_t kNoFile = UINT32_MAX;

    // The next file's plan (GUI thread): a name neither planned nor on the disk.
    void PlanFile(std::time_t t);
    void WriterLoop();
    void LogLine(const std::string& line);
    // Writer thread only, without the lock:
    bool WriteQueued();      // false when writing failed (the rest stays queued)
    bool EnsureFile(const Entry& front);
    bool CreateFile();
    // This recording's hold on its directory's lock, taken when it has none;
    // false (told as a failure of link) when another program writes there.
    bool HoldDirectoryLock(std::uint32_t link);
    void CloseFile();
    // Syncs the file and checks that it is still there; true when it was
    // removed and the readings not yet confirmed are to be written again.
    bool SyncFile();
    void Compact();
    void Fail(const std::string& path, const std::string& reason, std::uint32_t link);
    // A sync confirmed everything written, and the last write succeeded.
    void Confirmed();
    void DropOldest();
    // The given-up entries [from, to) of entries (either side's), to the ledger.
    void NoteGivenUp(const std::vector<Entry>& entries, std::size_t from, std::size_t to);
    // The writer reached plan `file`: every plan before it gets no more readings.
    void PlansDoneBelow(std::uint32_t file);
    void ForgetFront(std::size_t entries, std::size_t bytes);

    Config config_;

    // Shared with the GUI thread, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // new input, or a stop
    std::condition_variable done_;  // written or finished
    std::string inBytes_;
    std::vector<Entry> inEntries_;
    std::uint32_t link_ = 0;
    std::time_t linkStart_ = 0;
    std::vector<Plan> planned_;            // every file named so far, by Entry::file
    std::set<std::string> plannedNames_;  // their names (written only by the GUI thread)
    struct Move {
        std::uint32_t file = kNoFile;  // the plan
        std::string name;              // the file its readings from base on go to
        std::uint32_t base = 0;
    } movedTo_;
    bool running_ = false;  // a writer thread is in its loop
    bool stop_ = false;
    bool writerSleeping_ = false;  // the writer waits to be woken (idle, or after a failure)
    bool idle_ = true;  // nothing queued or unsynced on the writer's side
    std::thread thread_;
    std::vector<std::string> files_;
    RecordingStats stats_;
    std::uint32_t reportedLink_ = UINT32_MAX;
    std::atomic<bool> lockHeld_{false};  // this recording holds its directory's lock
    bool lastAttemptFailed_ = false;  // the last write or sync failed: WaitWritten waits no longer
    std::size_t writerHeld_ = 0;  // the size of queued_ (the writer's side of the bound)
    std::int64_t awaySinceMs_ = 0;  // when the writer left the lock for its files; 0: waiting for input

    // The GUI thread's own: the file the next reading goes to.
    std::uint32_t planFile_ = kNoFile;
    std::uint32_t planLink_ = 0;
    std::uint32_t planCount_ = 0;  // readings given to it so far
    std::uint64_t lastOrder_ = 0;  // the number of the last file begun in the directory (0: not read yet)
    std::string planName_;
    // The writer made a plan's file under another name (movedTo_ says which,
    // under mutex_): Append goes on in that one.
    std::atomic<bool> moved_{false};

    // The writer thread's own.
    std::string queued_;
    std::size_t queuedHead_ = 0;  // bytes of queued_ already written or given up
    std::vector<Entry> entries_;
    std::size_t entriesHead_ = 0;
    std::size_t partial_ = 0;  // bytes of the front reading already in the file
    // Readings before these were synced into a file that was still there;
    // the ones from here to the heads are written but not yet confirmed.
    std::size_t confirmedEntries_ = 0;
    std::size_t confirmedBytes_ = 0;
    int fd_ = -1;
    std::string path_;    // the current file; empty: the next reading starts one
    bool created_ = false;
    std::time_t nameTime_ = 0;
    std::uint32_t fileLink_ = 0;
    std::uint32_t file_ = kNoFile;     // the plan path_ serves
    std::uint32_t begunFile_ = kNoFile;  // the last plan a file was made for
    std::uint32_t plansDone_ = 0;        // plans below this get no more readings
    int suffix_ = 1;                   // path_'s "-N" (1: none)
    bool ownName_ = true;              // path_ is the name Append gave its plan
    std::uint32_t fileBase_ = 0;       // the plan's index of path_'s first reading
    std::uint32_t fileWritten_ = 0;    // whole readings written to path_
    bool unsynced_ = false;
    std::int64_t syncDueMs_ = 0;
    bool failing_ = false;      // within an episode of failures (one line each way)
    bool writeFailed_ = false;  // the last attempt to write (or to open the file) failed
    bool dropLogged_ = false;   // the giving up of readings is logged until the queue is empty again
    std::uint64_t droppedBefore_ = 0;  // readingsDropped when that began
};

// What the recordings of this process did with the places they told, for a
// reader of their files in the same process (the MQTT outbox): a reading
// whose file lost readings before it (given up unwritten) is that many places
// earlier. The place of a given-up reading itself is where the next one of
// its file goes.
RecordPosition PlaceInRecording(const std::string& dir, const RecordPosition& told);
// The file (a name in dir) may still get readings from a recording of this
// process: one planned or being written, not yet left for a later one.
bool RecordingFilePending(const std::string& dir, const std::string& file);

// Makes this process the one writer of dir's recordings: an exclusive lock
// (flock) on dir/.celsiva-lock, which holds the writer's process id. Each
// true return is one hold (true at once when this process holds it already);
// the lock goes when every hold is given back. A recording holds it from its
// first file until it is destroyed; the logger for its whole run. False with
// a Polish reason naming the other writer when another process holds it, or
// the system's reason when the lock file cannot be made.
bool LockRecordingsDirectory(const std::string& dir, std::string& reason);
void UnlockRecordingsDirectory(const std::string& dir);

// The directory for recordings: $XDG_DATA_HOME/celsiva/recordings, or
// ~/.local/share/celsiva/recordings when XDG_DATA_HOME is unset or not an
// absolute path.
std::string RecordingsDirectory();

// celsiva-YYYYMMDD-HHMMSS.txt for the local time t; suffix > 1 adds "-suffix".
std::string RecordingFileName(std::time_t t, int suffix);
