#include "logger/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A line as LogLine makes it; own: one of the writer's (never dropped or held back).
void LogLineAs(LogLevel level, const std::string& text, bool own);

// Lines wait for the writer thread in a queue of at most this many lines
// and bytes; beyond that they are dropped and counted, and the count is
// logged once the queue has room again. A reader that stops reading (a full
// pipe, a terminal held with Ctrl-S) so never holds up the recording.
constexpr std::size_t kQueueLines = 1024;
constexpr std::size_t kQueueBytes = 256u << 10;
// Lines that say the same thing again (alike once their numbers are set
// aside): this many per key in a window, the rest counted and told at its end.
constexpr int kRepeatBurst = 5;
constexpr std::int64_t kRepeatWindowMs = 10000;
constexpr std::size_t kRepeatKeys = 256;
// At exit the queue gets this long to reach the log (a reader that is there
// takes it at once; one that is stuck must not eat into SIGTERM's 2 s).
constexpr int kFlushAtExitMs = 100;

// Where lines go; a log file opened here is closed once no queued line needs it.
struct Sink {
    Sink(int f, bool o) : fd(f), own(o) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    int fd;
    bool own;
    ~Sink() {
        if (own) close(fd);
    }
};

std::mutex g_mutex;
int g_verbosity = 0;
bool g_priorities = false;
std::shared_ptr<Sink> g_sink = std::make_shared<Sink>(STDERR_FILENO, false);
std::string g_path;       // the log file's name; empty: a descriptor

struct Pending {
    std::shared_ptr<Sink> sink;
    std::string line;
};

struct Repeat {
    std::int64_t windowStartMs = 0;
    int seen = 0;
    std::uint64_t suppressed = 0;
    LogLevel level = LogLevel::kInfo;
    std::string last;
};

// The queue and its writer. Never destroyed: the writer may be stuck in a
// write when the process exits.
struct Queue {
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<Pending> lines;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;  // since the last line that told of it
    std::uint64_t droppedTotal = 0;
    bool writing = false;
    bool exiting = false;
};

Queue& TheQueue() {
    static Queue* const q = new Queue;
    return *q;
}

// Under g_mutex: per key, the state of its window (never destroyed either:
// the writer may look at it while the process exits).
std::map<std::string, Repeat>& g_repeats = *new std::map<std::string, Repeat>;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What leads a plain line on a terminal: the level, where it matters.
const char* PlainLead(LogLevel level) {
    switch (level) {
    case LogLevel::kError: return "błąd: ";
    case LogLevel::kWarning: return "ostrzeżenie: ";
    default: return "";
    }
}

const char* LevelName(LogLevel level) {
    switch (level) {
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kNotice: return "notice";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
    }
    return "";
}

// Goes on after a short write or an interrupted one; on any other failure the rest of the line is
// dropped.
void WriteAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report it
        done += static_cast<std::size_t>(n);
    }
}

int OpenLogFile(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) error = "nie można otworzyć pliku dziennika " + path + ": " + std::strerror(errno);
    return fd;
}

// Under g_mutex. The old log file closes once its queued lines are out.
void UseDescriptor(int fd, bool own, const std::string& path) {
    g_sink = std::make_shared<Sink>(fd, own);
    g_path = path;
}

// What tells a line's kind apart from the same kind with other values:
// every number set aside, except one that ends a name (T3, COM33).
std::string RepeatKey(LogLevel level, const std::string& text) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(level)));
    bool inName = false, inNumber = false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (digit && !inName) {
            if (!inNumber) key += '#';
            inNumber = true;
            continue;
        }
        inNumber = false;
        if (!digit) inName = letter;
        key += c;
    }
    return key;
}

// Under g_mutex: whether the line goes out, or is one repeat too many.
bool Admit(LogLevel level, const std::string& text) {
    // Debug lines were asked for, and info lines are single events (a file
    // removed by the retention): every one. What flaps is a state's lines.
    if (level == LogLevel::kDebug || level == LogLevel::kInfo) return true;
    const std::int64_t now = NowMs();
    const std::string key = RepeatKey(level, text);
    auto it = g_repeats.find(key);
    if (it == g_repeats.end()) {
        if (g_repeats.size() >= kRepeatKeys) {
            // Make room: keys whose window is over and that hold nothing to tell.
            for (auto i = g_repeats.begin(); i != g_repeats.end();)
                i = now - i->second.windowStartMs >= kRepeatWindowMs && i->second.suppressed == 0 ? g_repeats.erase(i)
                                                                                                     : std::next(i);
            if (g_repeats.size() >= kRepeatKeys) return true;
        }
        it = g_repeats.emplace(key, Repeat{now, 0, 0, level, std::string()}).first;
    }
    Repeat& r = it->second;
    if (now - r.windowStartMs >= kRepeatWindowMs && r.suppressed == 0) {
        r.windowStartMs = now;
        r.seen = 0;
    }
    if (r.seen < kRepeatBurst) {
        ++r.seen;
        return true;
    }
    ++r.suppressed;
    r.last = text;
    return false;
}

// The lines that tell how many repeats a window over held back (taken out).
std::vector<std::pair<LogLevel, std::string>> TakeRepeatSummaries() {
    std::vector<std::pair<LogLevel, std::string>> out;
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::int64_t now = NowMs();
    for (auto& [key, r] : g_repeats) {
        if (r.suppressed == 0 || now - r.windowStartMs < kRepeatWindowMs) continue;
        out.emplace_back(r.level, "pominięto " + std::to_string(r.suppressed) + " podobnych wierszy w ciągu " +
                                      std::to_string(kRepeatWindowMs / 1000) + " s; ostatni: " + r.last);
        r.suppressed = 0;
        r.windowStartMs = now;
        r.seen = 1;  // the summary stands for one
    }
    return out;
}

void Writer() {
    Queue& q = TheQueue();
    std::int64_t nextSummaryMs = NowMs() + 1000;
    for (;;) {
        std::vector<Pending> batch;
        std::uint64_t dropped = 0;
        bool exiting = false;
        {
            std::unique_lock<std::mutex> lock(q.mutex);
            q.wake.wait_for(lock, std::chrono::seconds(1), [&] { return !q.lines.empty(); });
            // One write for the lines bound for the same place, up to 64 KiB.
            std::size_t size = 0;
            while (!q.lines.empty() && size < (64u << 10) &&
                   (batch.empty() || q.lines.front().sink == batch.front().sink)) {
                size += q.lines.front().line.size();
                q.bytes -= q.lines.front().line.size();
                batch.push_back(std::move(q.lines.front()));
                q.lines.pop_front();
            }
            q.writing = !batch.empty();
            exiting = q.exiting;
            if (q.dropped > 0 && q.lines.size() < kQueueLines / 2 && !exiting) {
                dropped = q.dropped;
                q.dropped = 0;
            }
        }
        if (!batch.empty()) {
            std::string all;
            for (const Pending& p : batch) all += p.line;
            WriteAll(batch.front().sink->fd, all);
            batch.clear();  // a log file let go of closes here, outside the lock
        }
        // The lines that tell of dropped and repeated ones are queued before
        // the writer counts as idle, so that a flush waits for them too.
        if (dropped > 0)
            LogLineAs(LogLevel::kWarning, "dziennik nie nadążał: pominięto " + std::to_string(dropped) + " wierszy", true);
        if (!exiting && NowMs() >= nextSummaryMs) {
            nextSummaryMs = NowMs() + 1000;
            for (const auto& [level, text] : TakeRepeatSummaries()) LogLineAs(level, text, true);
        }
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            q.writing = false;
            if (q.lines.empty()) q.idle.notify_all();
        }
    }
}

void FlushAtExit() {
    LogFlush(kFlushAtExitMs);
    std::lock_guard<std::mutex> lock(TheQueue().mutex);
    TheQueue().exiting = true;
}

// Under g_mutex (so that lines keep their order): into the queue, or counted.
void Enqueue(std::string line, bool own) {
    Queue& q = TheQueue();
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread(Writer).detach();
        std::atexit(FlushAtExit);
    });
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        // The writer's own lines (what was dropped, what repeated) are never
        // dropped themselves: they are few, and the counts would be lost.
        if (!own && (q.lines.size() >= kQueueLines || q.bytes + line.size() > kQueueBytes)) {
            ++q.dropped;
            ++q.droppedTotal;
            return;
        }
        q.bytes += line.size();
        q.lines.push_back(Pending{g_sink, std::move(line)});
    }
    q.wake.notify_one();
}

}  // namespace

bool LogFlush(int timeoutMs) {
    Queue& q = TheQueue();
    std::unique_lock<std::mutex> lock(q.mutex);
    return q.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return q.lines.empty() && !q.writing; });
}

std::uint64_t LogDropped() {
    std::lock_guard<std::mutex> lock(TheQueue().mutex);
    return TheQueue().droppedTotal;
}

void LogSetVerbosity(int verbosity) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_verbosity = verbosity;
}

bool LogEnabled(LogLevel level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // With verbosity 0 the limit is 6, so kDebug, 7, needs at least one -v.
    return static_cast<int>(level) <= static_cast<int>(LogLevel::kInfo) + g_verbosity;
}

void LogSetPriorities(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_priorities = on;
}

bool StderrIsJournal() {
    const char* const stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long dev = std::strtoull(stream, &end, 10);
    if (errno != 0 || end == stream || *end != ':') return false;
    const char* const inoText = end + 1;
    const unsigned long long ino = std::strtoull(inoText, &end, 10);
    if (errno != 0 || end == inoText || *end != '\0') return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void LogLine(LogLevel level, const std::string& text) { LogLineAs(level, text, false); }

namespace {

void LogLineAs(LogLevel level, const std::string& text, bool own) {
    std::string clean = text;
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    std::lock_guard<std::mutex> lock(g_mutex);
    if (static_cast<int>(level) > static_cast<int>(LogLevel::kInfo) + g_verbosity) return;
    if (!own && !Admit(level, clean)) return;
    std::string line;
    if (g_path.empty()) {
        line = g_priorities ? "<" + std::to_string(static_cast<int>(level)) + ">" + clean + "\n"
                            : PlainLead(level) + clean + "\n";
    } else {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        line = std::string(stamp) + " " + LevelName(level) + ": " + clean + "\n";
    }
    Enqueue(std::move(line), own);
}

}  // namespace

bool LogOpenFile(const std::string& path, std::string& error) {
    const int fd = OpenLogFile(path, error);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    UseDescriptor(fd, true, path);
    return true;
}

bool LogReopen(std::string& error) {
    std::string path;
    {
        // Copies the name and lets the lock go, so a slow open does not hold up other threads.
        std::lock_guard<std::mutex> lock(g_mutex);
        path = g_path;
    }
    if (path.empty()) return true;
    const int fd = OpenLogFile(path, error);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    UseDescriptor(fd, true, path);
    return true;
}

void LogToDescriptor(int fd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    UseDescriptor(fd, false, std::string());
}
