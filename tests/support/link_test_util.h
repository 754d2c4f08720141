// What the link tests (and the link benchmark) share: reading the status text
// and the table's rows, the fields of a reply as the simulator sent it, the
// readings the simulator sent by number, the descriptors a link holds, and
// when each line of a simulator log appeared.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/grid.h>
#include <wx/textctrl.h>

#include "app/shared_state.h"
#include "support/clock.h"
#include "support/sim_process.h"

inline std::string Status() { return g_statusText->GetValue().utf8_string(); }

inline std::vector<std::string> RowCells(int row) {
    std::vector<std::string> cells;
    for (int c = 0; c < g_resultsTable->GetNumberCols(); ++c)
        cells.push_back(g_resultsTable->GetCellValue(row, c).utf8_string());
    return cells;
}

// The ten cells a reply sent with single spaces between its fields becomes.
inline std::vector<std::string> FieldsOf(const std::string& sent) {
    std::vector<std::string> fields;
    std::istringstream in(sent);
    std::string f;
    while (in >> f) fields.push_back(f);
    return fields;
}

// Reading number of a cell or a reply ("N:17 ..." -> 17), -1 when it has none.
inline long ReadingNumber(const std::string& text) {
    return text.compare(0, 2, "N:") == 0 ? std::strtol(text.c_str() + 2, nullptr, 10) : -1;
}

// Reading number of a table row, -1 when its first cell holds none.
inline long RowNumber(int row) { return ReadingNumber(g_resultsTable->GetCellValue(row, 0).utf8_string()); }

// Replies by their reading number.
inline std::map<long, std::string> ByNumber(const std::vector<std::string>& replies) {
    std::map<long, std::string> out;
    for (const std::string& r : replies) out[ReadingNumber(r)] = r;
    return out;
}

// The texts of the simulator's event lines that open with word and a space
// ("reply", "probe-reply"): the replies as they went out, damaged or not.
inline std::vector<std::string> EventTexts(const SimProcess& sim, const std::string& word) {
    std::vector<std::string> out;
    const std::string opening = word + " ";
    for (const std::string& e : sim.Events())
        if (e.compare(0, opening.size(), opening) == 0) out.push_back(e.substr(opening.size()));
    return out;
}

// The device a COMn link (or /proc/self/fd entry) stands for, "" when gone.
inline std::string LinkTarget(const std::string& linkPath) {
    char buf[256];
    const ssize_t n = readlink(linkPath.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// How many descriptors of this process are open on the given device.
inline int DescriptorsOn(const std::string& device) {
    DIR* dir = opendir("/proc/self/fd");
    int count = 0;
    while (dirent* e = readdir(dir)) {
        const std::string target = LinkTarget(std::string("/proc/self/fd/") + e->d_name);
        if (!device.empty() && target == device) ++count;
    }
    closedir(dir);
    return count;
}

// Notes, from a thread of its own, the moment each line of a simulator log
// appeared. The simulator writes a line right after the event (the last byte
// of a reply, a request recognised), so that moment is the event's, within
// the thread's wake-up. The thread sleeps until the file changes.
class LogClock {
public:
    struct Line {
        std::string text;
        double seenMs;  // NowMs()
    };
    explicit LogClock(std::string path) : path_(std::move(path)) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        worker_ = std::thread([this] { Run(); });
    }
    ~LogClock() {
        stop_ = true;
        worker_.join();
        if (fd_ >= 0) close(fd_);
    }
    LogClock(const LogClock&) = delete;
    LogClock& operator=(const LogClock&) = delete;

    std::vector<Line> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void Run() {
        std::string pending;
        long offset = 0;
        bool watching = false;
        while (!stop_) {
            // The file may not exist yet; until it is watched, look often.
            if (!watching && fd_ >= 0) watching = inotify_add_watch(fd_, path_.c_str(), IN_MODIFY) >= 0;
            pollfd pfd{fd_, POLLIN, 0};
            poll(&pfd, fd_ >= 0 ? 1 : 0, watching ? 50 : 2);
            char events[4096];
            while (fd_ >= 0 && read(fd_, events, sizeof events) > 0) {
            }
            const double now = NowMs();
            FILE* f = std::fopen(path_.c_str(), "rb");
            if (f == nullptr) continue;
            std::fseek(f, offset, SEEK_SET);
            char buf[8192];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
                pending.append(buf, n);
                offset += static_cast<long>(n);
            }
            std::fclose(f);
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back({pending.substr(0, nl), now});
                pending.erase(0, nl + 1);
            }
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Line> lines_;
    std::thread worker_;
};
